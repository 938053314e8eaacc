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
bool interruptSeen = false;                                // guarded by interruptMu
std::shared_ptr<enricher::RunExporter> interruptExporter;  // guarded by interruptMu
std::atomic<bool> quietMode{false};

}  // namespace

InterruptHandling::InterruptHandling() { InstallInterrupts(); }
InterruptHandling::~InterruptHandling() { EndInterrupts(); }

void SetInterruptTarget(std::shared_ptr<enricher::Controller> run,
                        std::shared_ptr<enricher::RunExporter> exporter) {
  std::lock_guard<std::mutex> lock(interruptMu);
  interruptTarget = std::move(run);
  interruptExporter = std::move(exporter);
}

void SetInterruptQuiet(bool quiet) { quietMode = quiet; }

void OnInterrupt() {
  std::shared_ptr<enricher::Controller> target;
  {
    std::lock_guard<std::mutex> lock(interruptMu);
    if (interruptSeen || !interruptTarget) {
      // Quitting at once may cut an export short: leave no temporary file.
      if (interruptExporter) interruptExporter->RemoveTempFiles();
      std::_Exit(kExitInterrupted);
    }
    interruptSeen = true;
    target = interruptTarget;
  }
  target->Stop();
  runLog("INFO", "Stop requested by user");
  if (!quietMode) {
    std::fputs("\nStopping: crawls in progress end, then the exports are written "
               "(interrupt again to quit at once)\n", stderr);
  }
}

}  // namespace gwcli
