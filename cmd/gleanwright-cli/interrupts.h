#ifndef GLEANWRIGHT_CMD_CLI_INTERRUPTS_H_
#define GLEANWRIGHT_CMD_CLI_INTERRUPTS_H_

// Interrupts (Ctrl+C, SIGINT, SIGTERM, the console closing): the first stops
// the run as the desktop's Stop button does; the second, or any interrupt
// before the run exists, ends the process at once with kExitInterrupted.
// The handling runs as ordinary code on a thread of its own, never in a
// signal handler. The functions are safe to call from any thread.

#include <memory>

namespace enricher {
class Controller;
class RunExporter;
}  // namespace enricher

namespace gwcli {

// Interrupts are handled from construction until the object goes out of
// scope at the end of main. Past that point exit() destroys the controller and
// the compiled patterns the log masks with, so no handling may still be
// running: an interrupt that comes later stays blocked, and the process ends
// as it was going to. One object per process.
class InterruptHandling {
 public:
  InterruptHandling();
  ~InterruptHandling();
  InterruptHandling(const InterruptHandling&) = delete;
  InterruptHandling& operator=(const InterruptHandling&) = delete;
};

// The run the first interrupt stops, and the exporter whose temporary files a
// quit at once removes.
void SetInterruptTarget(std::shared_ptr<enricher::Controller> run,
                        std::shared_ptr<enricher::RunExporter> exporter);

// With quiet, an interrupt prints nothing to the terminal.
void SetInterruptQuiet(bool quiet);

// The platform halves (interrupts_posix.cpp, interrupts_windows.cpp) call
// OnInterrupt once per interrupt; the shared part calls their Install and End.
void OnInterrupt();
void InstallInterrupts();
void EndInterrupts();

}  // namespace gwcli

#endif  // GLEANWRIGHT_CMD_CLI_INTERRUPTS_H_
