#ifndef GLEANWRIGHT_PLATFORM_SYNC_H_
#define GLEANWRIGHT_PLATFORM_SYNC_H_

// A lock and a condition for waits of a moment that many threads make at once.
// On Windows they are the system's slim lock and its condition variable, which
// wait without a kernel object, where a contended std::mutex of winpthreads
// waits on an event and each std::condition_variable makes two semaphores
// (under Wine every wait, wake and creation is a wineserver round trip).
// Elsewhere they are std::mutex and std::condition_variable.
//
// Each object is safe for use by any number of threads at once, as a mutex
// and a condition variable are.

#include <chrono>

#ifndef _WIN32
#include <condition_variable>
#include <mutex>
#endif

namespace platform {

class SlimMutex {
 public:
  SlimMutex() = default;
  SlimMutex(const SlimMutex&) = delete;
  SlimMutex& operator=(const SlimMutex&) = delete;

  void lock();
  void unlock();

 private:
  friend class SlimCondition;
#ifdef _WIN32
  void* lock_ = nullptr;  // an SRWLOCK, which is one pointer and starts as null
#else
  std::mutex mu_;
#endif
};

class SlimCondition {
 public:
  SlimCondition() = default;
  SlimCondition(const SlimCondition&) = delete;
  SlimCondition& operator=(const SlimCondition&) = delete;

  // With mu held: releases it, waits until notified or until passes, and
  // takes it again. May also return early without cause; callers wait in a
  // loop over their own condition.
  void WaitUntil(SlimMutex& mu, std::chrono::steady_clock::time_point until);

  // Wakes every thread waiting on this condition.
  void NotifyAll();

 private:
#ifdef _WIN32
  void* cv_ = nullptr;  // a CONDITION_VARIABLE, which is one pointer and starts as null
#else
  std::condition_variable cv_;
#endif
};

}  // namespace platform

#endif  // GLEANWRIGHT_PLATFORM_SYNC_H_
