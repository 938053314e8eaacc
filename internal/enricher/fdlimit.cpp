/*
 * Turns the process's soft limit on open files into a split between idle connections and workers.
 * The limit is read afresh on each call and nothing is cached, so a budget taken before
 * RaiseOpenFileLimit reflects the old limit. Zero stands for no limit throughout.
 */
#include "enricher/fdlimit.h"

#include <algorithm>
#include <climits>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace enricher {
namespace {

constexpr int kMaxIdleConnections = 256;
// Standard streams, logs, the I/O thread's own descriptors, the exports.
constexpr long kReserved = 64;
constexpr long kPerWorker = 4;

long softLimit() {
#ifdef _WIN32
  return 0;
#else
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<long>(std::min<rlim_t>(rl.rlim_cur, LONG_MAX));
#endif
}

}  // namespace

long RaiseOpenFileLimit() {
#ifndef _WIN32
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);  // a refusal leaves the old limit, which is then respected
  }
#endif
  return softLimit();
}

FileBudget CurrentFileBudget() { return FileBudgetFor(softLimit()); }

FileBudget FileBudgetFor(long limit) {
  FileBudget b;
  b.limit = limit > 0 ? limit : 0;
  if (b.limit == 0) {
    b.idleConnections = kMaxIdleConnections;
    b.maxWorkers = INT_MAX;
    return b;
  }
  // With a limit of 1024, 960 are usable, 240 go to idle connections and 720 / 4 gives 180
  // workers. At 64 or below both results are still 1.
  const long usable = std::max(0L, b.limit - kReserved);
  b.idleConnections = static_cast<int>(std::clamp(usable / 4, 1L, static_cast<long>(kMaxIdleConnections)));
  b.maxWorkers = static_cast<int>(std::clamp((usable - b.idleConnections) / kPerWorker, 1L,
                                             static_cast<long>(INT_MAX)));
  return b;
}

}  // namespace enricher
