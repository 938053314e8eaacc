/*
 * Splits the open-file limit between idle connections and workers, after a fixed reserve is taken
 * off.
 */
#include "enricher/fetch/file_budget.h"

#include <algorithm>
#include <climits>

#include "platform/process.h"

namespace enricher {
namespace {

constexpr int kMaxIdleConnections = 256;
// Standard streams, logs, the I/O thread's own descriptors, the exports.
constexpr long kReserved = 64;
constexpr long kPerWorker = 4;

}  // namespace

FileBudget CurrentFileBudget() { return FileBudgetFor(platform::OpenFileLimit()); }

FileBudget FileBudgetFor(long limit) {
  FileBudget b;
  b.limit = limit > 0 ? limit : 0;
  if (b.limit == 0) {
    b.idleConnections = kMaxIdleConnections;
    b.maxWorkers = INT_MAX;
    return b;
  }
  // With a limit of 1024, 960 are usable: 240 go to idle connections and (960 - 240) / 4 = 180
  // workers fit. At 64 or below nothing is usable, and the lower clamps still grant one of each.
  const long usable = std::max(0L, b.limit - kReserved);
  b.idleConnections = static_cast<int>(std::clamp(usable / 4, 1L, static_cast<long>(kMaxIdleConnections)));
  b.maxWorkers = static_cast<int>(std::clamp((usable - b.idleConnections) / kPerWorker, 1L,
                                             static_cast<long>(INT_MAX)));
  return b;
}

}  // namespace enricher
