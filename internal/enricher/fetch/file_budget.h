#ifndef GLEANWRIGHT_ENRICHER_FETCH_FILE_BUDGET_H_
#define GLEANWRIGHT_ENRICHER_FETCH_FILE_BUDGET_H_

// The process's limit on open files and what a batch may spend of it. Every
// worker needs a few descriptors at once (its connection, a second one while
// a connect races IPv6 against IPv4, the resolver's), and the shared client
// keeps idle connections open, so a large worker count under a small limit
// would fail fetches for want of a local descriptor, not for the sites.
//
// Functions here are safe to call from any thread.

namespace enricher {

struct FileBudget {
  long limit = 0;          // the soft limit; 0 when there is none to respect
  int idleConnections = 0; // idle connections the shared client may keep
  int maxWorkers = 0;      // workers that fit beside them; at least 1
};

// The budget under the soft limit now in force (platform::RaiseOpenFileLimit
// raises it at program start).
FileBudget CurrentFileBudget();

// The budget under a given limit (0: none).
FileBudget FileBudgetFor(long limit);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_FILE_BUDGET_H_
