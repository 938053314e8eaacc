/*
 * Implements the lock and condition by treating their pointer members, in place, as Windows' own
 * objects.
 */
#include "platform/sync.h"

#include <windows.h>

#include <algorithm>

namespace platform {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRWLOCK is one pointer");
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*), "a CONDITION_VARIABLE is one pointer");

SRWLOCK* srw(void** p) { return reinterpret_cast<SRWLOCK*>(p); }
CONDITION_VARIABLE* condition(void** p) { return reinterpret_cast<CONDITION_VARIABLE*>(p); }

}  // namespace

void SlimMutex::lock() { AcquireSRWLockExclusive(srw(&lock_)); }
void SlimMutex::unlock() { ReleaseSRWLockExclusive(srw(&lock_)); }

void SlimCondition::WaitUntil(SlimMutex& mu, std::chrono::steady_clock::time_point until) {
  const auto now = std::chrono::steady_clock::now();
  // Past the deadline, mu is not released at all.
  if (now >= until) return;
  // Rounded up, so 0.4 ms left waits 1 ms instead of making the caller's loop spin on 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  // The cap keeps a long wait within a DWORD; waking after 60 s is harmless because callers loop.
  SleepConditionVariableSRW(condition(&cv_), srw(&mu.lock_), static_cast<DWORD>(std::min<long long>(left, 60000)), 0);
}

void SlimCondition::NotifyAll() { WakeAllConditionVariable(condition(&cv_)); }

}  // namespace platform
