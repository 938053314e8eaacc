/*
 * Builds the slim lock and condition on the standard library's.
 */
#include "platform/sync.h"

namespace platform {

void SlimMutex::lock() { mu_.lock(); }
void SlimMutex::unlock() { mu_.unlock(); }

void SlimCondition::WaitUntil(SlimMutex& mu, std::chrono::steady_clock::time_point until) {
  // Adopts the lock the caller holds; release() leaves it held on return.
  std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
  cv_.wait_until(lk, until);
  lk.release();
}

void SlimCondition::NotifyAll() { cv_.notify_all(); }

}  // namespace platform
