#include "enricher/fetch/waiter.h"

#include <utility>

namespace enricher {

void Waiter::watch(const std::stop_token& cancel) {
  if (!cancel.stop_possible() || (onStop_ && watched_ == cancel)) return;
  onStop_.reset();  // waits for a wake-up of the old token that is running
  watched_ = cancel;
  onStop_.emplace(cancel, Wake{this});
}

WaiterPtr WaiterPool::take() {
  {
    std::lock_guard<platform::SlimMutex> lock(mu_);
    if (!idle_.empty()) {
      WaiterPtr w = std::move(idle_.back());
      idle_.pop_back();
      return w;
    }
  }
  return std::make_shared<Waiter>();
}

void WaiterPool::giveBack(WaiterPtr w) {
  std::lock_guard<platform::SlimMutex> lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(w));
}

}  // namespace enricher
