#ifndef GLEANWRIGHT_CMD_CLI_INTERRUPTS_H_
#define GLEANWRIGHT_CMD_CLI_INTERRUPTS_H_

// Interrupts (Ctrl+C, SIGINT, SIGTERM, SIGHUP, the console closing): the first
// stops the run as the desktop's Stop button does, and the run then exits
// 128 + the signal's number once its exports are written, as a shell reports a
// command that a signal ended; the second, or any interrupt before the run
// exists, ends the process at once with that status.
// The handling runs as ordinary code on a thread of its own, never in a
// signal handler. The functions are safe to call from any thread.

#include <memory>
#include <stop_token>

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

// The merge the first interrupt stops instead of a run: the merge then removes
// its unfinished folder, and the process exits 128 + the signal's number.
void SetInterruptMerge(std::stop_source merge);

// With quiet, an interrupt prints nothing to the terminal.
void SetInterruptQuiet(bool quiet);

// Signal numbers as POSIX counts them, also on Windows, where Ctrl+C and
// Ctrl+Break count as SIGINT and the console closing as SIGHUP.
inline constexpr int kSignalHangUp = 1;
inline constexpr int kSignalInterrupt = 2;
inline constexpr int kSignalPipe = 13;
inline constexpr int kSignalTerminate = 15;

// Stops the run because its standard output was closed (a reader such as
// `head` has gone): the run ends as after Ctrl+C, with the status of SIGPIPE.
void StopForClosedStdout();

// Stops the run because a thread it relies on failed (the journal's writer,
// the progress line, an I/O thread): the run ends as after Ctrl+C, and then
// tells what (static text) and exits as after running out of memory. Only the
// first failure is kept. Allocates nothing, so the failed thread may call it;
// a failure before the run exists stops it as soon as it is set.
void StopForThreadFailure(const char* what, bool outOfMemory);

// The first thread failure's text, or null when no thread failed; with
// *outOfMemory whether memory ran out.
const char* ThreadFailure(bool* outOfMemory);

// The exit status a stopped run ends with: 128 + the number of the signal
// that stopped it, or 0 when nothing stopped it.
int InterruptExitStatus();

// The platform halves (interrupts_posix.cpp, interrupts_windows.cpp) call
// OnInterrupt once per interrupt with its signal number; the shared part
// calls their Install and End.
void OnInterrupt(int signalNumber);
void InstallInterrupts();
void EndInterrupts();

}  // namespace gwcli

#endif  // GLEANWRIGHT_CMD_CLI_INTERRUPTS_H_
