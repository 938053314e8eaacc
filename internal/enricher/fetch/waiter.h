#ifndef GLEANWRIGHT_ENRICHER_FETCH_WAITER_H_
#define GLEANWRIGHT_ENRICHER_FETCH_WAITER_H_

// What a worker waits on while an I/O thread runs its transfer, and the
// client's pool of them.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/sync.h"

namespace enricher {

// A lock, a condition, and a registration that wakes the waiter when the
// run's token is stopped. The client keeps them and hands one from fetch to
// fetch, as every new condition and stop registration makes kernel objects
// (winpthreads makes two semaphores per condition variable, libstdc++ one per
// stop callback; under Wine each is a few wineserver round trips) and a
// worker makes several fetches per domain.
//
// One worker waits at a time; any thread may lock it and notify.
class Waiter {
 public:
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

  // Makes a stop of cancel wake this waiter. Call without the lock.
  void watch(const std::stop_token& cancel);

  // With the lock held: waits until ready() (called with the lock held) is
  // true, cancel is stopped, or until passes. Returns ready().
  template <class Ready>
  bool waitUntil(const std::stop_token& cancel, std::chrono::steady_clock::time_point until, Ready ready) {
    for (;;) {
      if (ready()) return true;
      if (cancel.stop_requested()) return false;
      if (std::chrono::steady_clock::now() >= until) return ready();
      cv_.WaitUntil(mu_, until);
    }
  }

  // Wakes the waiting worker; call once what it waits for has changed under the lock.
  void notify() { cv_.NotifyAll(); }

 private:
  struct Wake {
    Waiter* w;
    void operator()() noexcept {
      std::lock_guard<platform::SlimMutex> lock(w->mu_);
      w->notify();
    }
  };
  platform::SlimMutex mu_;
  platform::SlimCondition cv_;
  std::stop_token watched_;
  std::optional<std::stop_callback<Wake>> onStop_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// The client's waiters that no fetch is using. Safe for concurrent use.
class WaiterPool {
 public:
  // An idle waiter, or a new one.
  WaiterPtr take();
  // Keeps w for a later fetch (up to a cap); w must have no waiting worker.
  void giveBack(WaiterPtr w);

 private:
  static constexpr size_t kMaxIdle = 1024;
  platform::SlimMutex mu_;
  std::vector<WaiterPtr> idle_;
};

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_WAITER_H_
