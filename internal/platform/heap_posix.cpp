#include "platform/heap.h"

#include <cstdlib>  // defines __GLIBC__ with the C library's version

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void UseLowFragmentationHeaps() {
#if defined(__GLIBC__)
  // Measured at 1,024 workers on 15 cores: eight arenas cost about 8% more
  // CPU per page than glibc's own choice, sixteen about 4%, for nearly the
  // same saving in memory.
  mallopt(M_ARENA_MAX, 16);
#endif
}

namespace {
// glibc fixes its arena limit the first time two threads contend, which may
// well be before the first client is made: so also at start, before main.
const bool kArenasCapped = (UseLowFragmentationHeaps(), true);
}  // namespace

}  // namespace platform
