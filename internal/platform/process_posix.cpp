/*
 * Answers for the process and its surroundings with Linux and POSIX calls. No state is kept here:
 * each call asks the system afresh, and RaiseOpenFileLimit ends in OpenFileLimit so that it
 * reports the limit really in force.
 */
#include "platform/process.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace platform {

int ProcessId() { return static_cast<int>(getpid()); }

void NameThisThread(const char* name) {
  // Linux refuses a name over 16 bytes, terminator included, so a longer one is cut to 15.
  char cut[16] = {0};
  for (size_t i = 0; i + 1 < sizeof cut && name[i] != '\0'; ++i) cut[i] = name[i];
  pthread_setname_np(pthread_self(), cut);
}

bool ProcessRunning(int pid) {
  // For kill, zero and negative ids mean process groups.
  if (pid <= 0) return false;
  // Signal 0 sends nothing and only checks that the process exists.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

long OpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<long>(std::min<rlim_t>(rl.rlim_cur, LONG_MAX));
}

long RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);  // a refusal leaves the old limit, which is then respected
  }
  return OpenFileLimit();
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string ProgramFolder() {
  std::string buf(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return ".";
  // readlink adds no terminator; its result is the length.
  buf.resize(static_cast<size_t>(n));
  const size_t slash = buf.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : buf.substr(0, slash);
}

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool RandomBytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      // A signal interrupted the call before any bytes came, so it is tried again.
      if (errno == EINTR) continue;
      std::fill(out, out + n, 0);
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// ---- Folders of the user ----

std::string HomeFolder() { return GetEnv("HOME").value_or(std::string()); }

}  // namespace platform
