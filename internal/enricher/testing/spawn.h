#ifndef GLEANWRIGHT_ENRICHER_TESTING_SPAWN_H_
#define GLEANWRIGHT_ENRICHER_TESTING_SPAWN_H_

// Starting another program from a test process whose server threads are
// running. A forked child of a threaded process may call only
// async-signal-safe functions until it executes: a lock that another thread
// held at the fork (the allocator's, for one) stays locked in the child for
// ever. So everything the child needs is prepared first and the program is
// started with posix_spawn, which does nothing else in between.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace enricher::testing {

// One descriptor of the child: the parent's descriptor `from` put at
// `child`, or, when from is negative, the file at path opened read-write
// there (created empty or truncated; "/dev/null" serves any of 0, 1, 2).
struct ChildFd {
  int child;
  int from;
  std::string path;

  static ChildFd Dup(int child, int from) { return {child, from, {}}; }
  static ChildFd File(int child, std::string path) { return {child, -1, std::move(path)}; }
};

// Starts program with argv (argv[0] included) and the caller's environment
// with each "NAME=value" of env added, replacing a variable of that name.
// Descriptors not named in fds are inherited as usual, so pass the parent's
// own pipe ends with O_CLOEXEC. Returns the child's pid, or -1 when the
// program could not be started.
pid_t Spawn(const std::string& program, const std::vector<std::string>& argv,
            const std::vector<std::string>& env, const std::vector<ChildFd>& fds);

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_SPAWN_H_
