#include "platform/heap.h"

#include <cstdlib>  // defines __GLIBC__ with the C library's version

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void UseLowFragmentationHeaps() {
#if defined(__GLIBC__)
  // Eight arenas keep the workers from waiting on each other measurably (CPU
  // per page within the noise at 1,024 workers on 15 cores).
  mallopt(M_ARENA_MAX, 8);
#endif
}

namespace {
// glibc fixes its arena limit the first time two threads contend, which may
// well be before the first client is made: so also at start, before main.
const bool kArenasCapped = (UseLowFragmentationHeaps(), true);
}  // namespace

}  // namespace platform
