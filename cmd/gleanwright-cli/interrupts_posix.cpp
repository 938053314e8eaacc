// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by one thread with
// sigwait, so the handling runs as ordinary code rather than in a handler.
// EndInterrupts ends that thread by sending SIGTERM to it alone.

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "interrupts.h"

namespace gwcli {
namespace {

std::thread interruptThread;
std::atomic<bool> interruptsEnding{false};

}  // namespace

void InstallInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed stdout shows as a failed write, which stops the run in order
  // (StopForClosedStdout) so that its exports are still written.
  std::signal(SIGPIPE, SIG_IGN);
  interruptThread = std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (interruptsEnding) return;
      OnInterrupt(sig);
    }
  });
}

void EndInterrupts() {
  interruptsEnding = true;
  pthread_kill(interruptThread.native_handle(), SIGTERM);
  interruptThread.join();
}

}  // namespace gwcli
