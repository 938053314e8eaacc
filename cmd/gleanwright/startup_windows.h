#ifndef GLEANWRIGHT_CMD_STARTUP_WINDOWS_H_
#define GLEANWRIGHT_CMD_STARTUP_WINDOWS_H_

// The start-up trace and the watchdog of the UI thread.
//
// The trace "startup.log" gets one line per start-up stage with millisecond time
// stamps and thread ids, so a start that hangs or dies before the window shows leaves
// a record. After start-up a watchdog thread checks every 2 seconds that the UI thread
// still pumps messages (each retrieved message calls beat()); when the heartbeat is
// more than 8 seconds old it writes one stall line with a dump of every thread's stack
// to the trace and reports GW-E102 to the error log, once per stall, and notes the
// recovery when the heartbeat is fresh again.
//
// A stall is never fatal. The stall line and the report are written before the dump
// is taken; the dump skips a stack walk or a symbol lookup that faults (and asks for
// no symbol again after one did) and stops looking symbols up after 2 seconds.
//
// Every function here is safe to call from any thread. Only the stack dump calls into
// Win32; the rest is plain C++ and is tested on Linux as well.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace gleanwright {

// Wall-clock time of the last heartbeat in nanoseconds since the Unix epoch; 0 before
// the first beat.
extern std::atomic<int64_t> lastBeat;

// Number of modal file or folder dialogs open now. While it is above zero the watchdog
// beats on the UI thread's behalf: such a dialog's own loop does not reach beat().
extern std::atomic<int32_t> modalDepth;

// Chooses the trace file "startup.log" in the first usable of "<exeDir>/logs" and
// "<dataDir>/logs" (a folder is usable when it can be created and the file opened for
// appending). A file larger than 1 MiB is first renamed to "startup.log.1". When
// neither folder works, tracing is off. Called first thing at start-up; dataDir is
// the program's per-user data folder.
void initStartupLog(const std::string& exeDir, const std::string& dataDir);

// Appends "YYYY-MM-DD HH:MM:SS.mmm pid=N message\n" where the message is the printf
// format filled with the arguments and then masked. Does nothing while tracing is off;
// a line that cannot be written is dropped silently.
#if defined(__MINGW32__)
__attribute__((format(gnu_printf, 1, 2)))
#else
__attribute__((format(printf, 1, 2)))
#endif
void slog(const char* format, ...);

// Makes name the current stage, beats, and traces "stage=<name> tid=<thread id>".
void stage(std::string_view name);

// The current stage; "init" until the first stage() call.
std::string currentStage();

// Stores the current wall-clock time into lastBeat.
void beat();

// Beats once and starts the watchdog thread with the program's constants. The thread
// runs until the process ends. Call once, at the end of start-up.
void startWatchdog();

// The stall time as the trace shows it: rounded to the nearest second (a half rounds
// up), then "9s", "1m0s", "1m5s", "1h0m5s".
std::string formatStallAge(std::chrono::nanoseconds age);

// A textual dump of every thread's stack in this process, cut to limit bytes. On
// Windows each thread shows its id and its frames with module and, where the symbols
// can be had, function names; a thread whose walk faulted shows no frames. Elsewhere
// it lists the thread ids only.
std::string dumpAllThreadStacks(size_t limit);

// The watchdog's logic, separate from its thread so that tests can drive it with their
// own clock and period. Not safe for concurrent use: one thread calls check() or run().
class Watchdog {
 public:
  struct Options {
    std::chrono::nanoseconds period = std::chrono::seconds(2);
    // A heartbeat older than this is a stall; exactly this old is not.
    std::chrono::nanoseconds stallAfter = std::chrono::seconds(8);
    size_t dumpLimit = 65536;
    // Wall clock in nanoseconds since the Unix epoch; the system clock when empty.
    std::function<int64_t()> now;
    // The stack dump taken at the start of a stall; dumpAllThreadStacks when empty.
    std::function<std::string(size_t limit)> dumpStacks;
  };

  explicit Watchdog(Options options);

  // One check: beats while a modal dialog is open; otherwise, on the first check that
  // sees a stale heartbeat, traces the stall line, reports GW-E102 and then appends
  // the stack dump to the line, and on the first check that sees a fresh heartbeat
  // after a stall, traces the recovery.
  void check();

  // Sleeps one period and checks, until stop is requested.
  void run(std::stop_token stop);

  bool stalled() const { return stalled_; }

 private:
  Options options_;
  bool stalled_ = false;
};

}  // namespace gleanwright

#endif  // GLEANWRIGHT_CMD_STARTUP_WINDOWS_H_
