#include "platform/heap.h"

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

}  // namespace platform
