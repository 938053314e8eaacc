#ifndef GLEANWRIGHT_PLATFORM_PROCESS_H_
#define GLEANWRIGHT_PLATFORM_PROCESS_H_

// The process and its surroundings: id, local time, the program's folder, the
// environment, random bytes, the open-file limit and a sleep that a stop ends. Safe to call from
// any thread.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <stop_token>
#include <string>

namespace platform {

int ProcessId();

// Whether a process with id pid exists on this machine now (one that exists
// but may not be signalled counts). An id the system has given to a new
// process since counts too, so a caller that removes what a dead process left
// only ever errs towards keeping it.
bool ProcessRunning(int pid);

// Names the calling thread (at most 15 bytes of ASCII are kept) for the
// system's tools: top -H, a debugger, a core file. Failure is ignored.
void NameThisThread(const char* name);

// The broken-down local time of t.
std::tm LocalTime(std::time_t t);

// The local time now as "YYYY-MM-DD HH:MM:SS"; with millis, ".mmm" follows.
std::string LocalTimestamp(bool millis = false);

// tm formatted by strftime's fmt (at most 63 bytes of output).
std::string FormatTime(const std::tm& tm, const char* fmt);

// The folder of the running executable, UTF-8, without a trailing separator
// except for a drive root ("C:\"); "." when it cannot be found.
std::string ProgramFolder();

// The value of an environment variable (UTF-8), or nothing when it is unset.
std::optional<std::string> GetEnv(const char* name);

// Fills out with n bytes of the system's cryptographic random source. Returns
// false (with out zeroed) when the source fails.
bool RandomBytes(unsigned char* out, size_t n);

// Raises the soft limit on open files to the hard limit where the platform
// has one (elsewhere does nothing). Returns the soft limit now in force, 0 when
// there is none to respect. Call once at program start.
long RaiseOpenFileLimit();

// The soft limit on open files now in force, 0 when there is none to respect.
long OpenFileLimit();

// Waits for d or until token is stopped, whichever comes first. Returns false
// when the wait ended by the stop.
bool SleepFor(std::stop_token token, std::chrono::nanoseconds d);

// ---- Folders of the user ----

// The user's home folder (USERPROFILE on Windows, HOME elsewhere), UTF-8;
// empty when the variable is unset or empty.
std::string HomeFolder();

}  // namespace platform

#endif  // GLEANWRIGHT_PLATFORM_PROCESS_H_
