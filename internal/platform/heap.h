#ifndef GLEANWRIGHT_PLATFORM_HEAP_H_
#define GLEANWRIGHT_PLATFORM_HEAP_H_

// Where C++ allocations go. On Windows the platform library replaces operator
// new and operator delete (heap_windows.cpp): each thread allocates from one of
// several private heaps, so that threads allocating at once seldom wait for
// each other's heap lock, and any thread may free any block. Elsewhere the C
// library's allocator is used, with its arenas capped (heap_posix.cpp).

namespace platform {

// Windows: turns on the low-fragmentation front end of the process heap and
// of the C runtime's heap, which the C library's allocations (libcurl's among
// them) still go to: without it each of those heaps serialises on one lock.
// With glibc: caps the allocator's arenas at sixteen. By default it makes up to
// eight per core as threads contend, and a thousand workers allocating page
// bodies of hundreds of kilobytes each leave every arena holding its own
// free memory (half the peak memory of a run at 256 workers). Once at start,
// before the threads that allocate.
void UseLowFragmentationHeaps();

#ifdef _WIN32
// Whether p, a pointer that operator new returned and that is not yet freed,
// is a live block of those heaps. For tests.
bool IsHeapBlock(const void* p);
#endif

}  // namespace platform

#endif  // GLEANWRIGHT_PLATFORM_HEAP_H_
