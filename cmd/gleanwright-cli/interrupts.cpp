/*
 * Turns interrupts, a closed standard output and failed threads into one orderly stop of the
 * current run or merge. main registers what can be stopped, and whichever event comes first
 * records its cause under interruptMu. Exit status and failure text are read back from that record
 * once the work has ended. A further interrupt no longer waits for the work and ends the process.
 */
#include "interrupts.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "cli.h"
#include "enricher/crawl/engine.h"
#include "enricher/run/output.h"
#include "runlog.h"

namespace gwcli {
namespace {

std::mutex interruptMu;
std::shared_ptr<enricher::Controller> interruptTarget;     // guarded by interruptMu
int stoppedBy = 0;  // the first interrupt's signal number; guarded by interruptMu
std::shared_ptr<enricher::RunExporter> interruptExporter;  // guarded by interruptMu
// Starts without a stop state, so stop_possible() is false until a merge is registered;
// OnInterrupt relies on this to see whether there is one.
std::stop_source interruptMerge{std::nostopstate};          // guarded by interruptMu
// Atomic because it is read outside the mutex.
std::atomic<bool> quietMode{false};
const char* threadFailure = nullptr;  // guarded by interruptMu
bool threadOutOfMemory = false;       // guarded by interruptMu

}  // namespace

InterruptHandling::InterruptHandling() { InstallInterrupts(); }
InterruptHandling::~InterruptHandling() { EndInterrupts(); }

void SetInterruptTarget(std::shared_ptr<enricher::Controller> run,
                        std::shared_ptr<enricher::RunExporter> exporter) {
  std::lock_guard<std::mutex> lock(interruptMu);
  interruptTarget = std::move(run);
  interruptExporter = std::move(exporter);
  // Covers a thread that failed before the run was registered, when StopForThreadFailure had no
  // target to stop.
  if (threadFailure != nullptr && interruptTarget) interruptTarget->Stop();
}

void StopForThreadFailure(const char* what, bool outOfMemory) {
  std::shared_ptr<enricher::Controller> target;
  {
    std::lock_guard<std::mutex> lock(interruptMu);
    if (threadFailure != nullptr) return;
    threadFailure = what;
    threadOutOfMemory = outOfMemory;
    // The copy keeps the controller alive after the lock is released, and copying a shared_ptr
    // allocates nothing.
    target = interruptTarget;
  }
  if (target) target->Stop();
}

const char* ThreadFailure(bool* outOfMemory) {
  std::lock_guard<std::mutex> lock(interruptMu);
  *outOfMemory = threadOutOfMemory;
  return threadFailure;
}

void SetInterruptMerge(std::stop_source merge) {
  std::lock_guard<std::mutex> lock(interruptMu);
  interruptMerge = std::move(merge);
}

void SetInterruptQuiet(bool quiet) { quietMode = quiet; }

void OnInterrupt(int signalNumber) {
  std::shared_ptr<enricher::Controller> target;
  std::stop_source merge;
  {
    std::lock_guard<std::mutex> lock(interruptMu);
    // True for a second interrupt and when there is nothing to stop. A closed standard output also
    // sets stoppedBy, so the first Ctrl+C after it quits at once.
    if (stoppedBy != 0 || (!interruptTarget && !interruptMerge.stop_possible())) {
      // Quitting at once may cut an export short: leave no temporary file.
      // (A merge's unfinished folder stays: the next merge removes it.)
      if (interruptExporter) interruptExporter->RemoveTempFiles();
      // Skips destructors and exit handlers, which could wait on threads still at work. SIGINT
      // gives 130.
      std::_Exit(128 + signalNumber);
    }
    stoppedBy = signalNumber;
    target = interruptTarget;
    merge = interruptMerge;
  }
  // With no run, the check above guarantees a merge that can be stopped.
  if (!target) {
    merge.request_stop();
    runLog("INFO", "Merge stop requested by user");
    if (!quietMode) {
      std::fputs("\nStopping: the merge ends and removes what it wrote (interrupt again to quit at once)\n",
                 stderr);
    }
    return;
  }
  // Called without the lock, so that a second interrupt can get in while this stop is under way.
  target->Stop();
  runLog("INFO", "Stop requested by user");
  if (!quietMode) {
    std::fputs("\nStopping: crawls in progress end, then the exports are written "
               "(interrupt again to quit at once)\n", stderr);
  }
}

void StopForClosedStdout() {
  std::shared_ptr<enricher::Controller> target;
  {
    std::lock_guard<std::mutex> lock(interruptMu);
    // An interrupt that came first keeps its own exit status.
    if (stoppedBy != 0 || !interruptTarget) return;
    stoppedBy = kSignalPipe;
    target = interruptTarget;
  }
  target->Stop();
  runLog("INFO", "Stopped: standard output was closed");
  if (!quietMode) {
    std::fputs("\nStopping: standard output was closed; crawls in progress end, then the exports are "
               "written\n", stderr);
  }
}

int InterruptExitStatus() {
  std::lock_guard<std::mutex> lock(interruptMu);
  // A closed standard output gives 128 + 13 = 141.
  return stoppedBy == 0 ? 0 : 128 + stoppedBy;
}

}  // namespace gwcli
