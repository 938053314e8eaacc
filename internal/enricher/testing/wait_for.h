#ifndef GLEANWRIGHT_ENRICHER_TESTING_WAIT_FOR_H_
#define GLEANWRIGHT_ENRICHER_TESTING_WAIT_FOR_H_

// Waiting for a started program in a test (POSIX; header only, as it fails
// the test, and the benchmarks link the other testing sources without gtest).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

namespace enricher::testing {

// Waits up to patience for pid to end and returns its exit status (-signal
// when a signal ended it); when it outlives that, kills it and fails the
// test with "<what> did not end in time".
inline int WaitFor(pid_t pid, std::chrono::milliseconds patience, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      ADD_FAILURE() << what << " did not end in time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_WAIT_FOR_H_
