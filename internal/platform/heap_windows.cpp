// The C++ allocation functions of every Windows program of the project, over
// a set of private heaps rather than the C runtime's one.
//
// A run allocates on every thread at once (page bodies, parsed text, records).
// msvcrt's malloc takes one heap lock for all of them, and the low-fragmentation
// front end that would spread them is not there under Wine (its
// HeapSetInformation is a stub): 64 workers on one lock spent more time
// contending for it than working, and under Wine a contended lock waits in a
// spin loop. Here each thread allocates from one of kHeaps heaps, picked by its
// thread id, so few threads share a lock; a block remembers its heap, so any
// thread may free it.
//
// An object file of the platform library that defines the replaceable
// operator new and operator delete: the linker takes it for every program
// that allocates, ahead of the C++ runtime's own definitions.

#include "platform/heap.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <malloc.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace platform {
namespace {

constexpr unsigned kHeaps = 64;
// Keeps the block that follows at the alignment HeapAlloc gives (16 bytes),
// which is what operator new promises.
constexpr size_t kHeader = 16;
static_assert(kHeader >= sizeof(uint32_t) && kHeader % __STDCPP_DEFAULT_NEW_ALIGNMENT__ == 0);

// Made on first use; never destroyed, since blocks may be freed up to the end
// of the process. Lock-free, as the first allocations happen before main.
void* volatile heaps[kHeaps];

HANDLE heapAt(unsigned i) {
  if (void* h = InterlockedCompareExchangePointer(&heaps[i], nullptr, nullptr)) return h;
  HANDLE made = HeapCreate(0, 0, 0);
  if (made == nullptr) made = GetProcessHeap();
  if (void* won = InterlockedCompareExchangePointer(&heaps[i], made, nullptr)) {
    if (made != GetProcessHeap()) HeapDestroy(made);
    return won;
  }
  return made;
}

void* allocate(size_t n) {
  if (n > SIZE_MAX - kHeader) return nullptr;
  // Thread ids are multiples of four.
  const unsigned i = (GetCurrentThreadId() >> 2) % kHeaps;
  auto* block = static_cast<unsigned char*>(HeapAlloc(heapAt(i), 0, n + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<uint32_t*>(block) = i;
  return block + kHeader;
}

void release(void* p) {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  HeapFree(static_cast<HANDLE>(heaps[*reinterpret_cast<uint32_t*>(block)]), 0, block);
}

void* allocateOrThrow(size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = allocate(n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateOrNull(size_t n) noexcept {
  try {
    return allocateOrThrow(n);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

bool IsHeapBlock(const void* p) {
  if (p == nullptr) return false;
  const auto* block = static_cast<const unsigned char*>(p) - kHeader;
  const uint32_t i = *reinterpret_cast<const uint32_t*>(block);
  return i < kHeaps && heaps[i] != nullptr &&
         HeapValidate(static_cast<HANDLE>(heaps[i]), 0, block) != FALSE;
}

// Under Wine HeapSetInformation does nothing (see above); Windows' own heaps
// take the front end.
void UseLowFragmentationHeaps() {
  ULONG lfh = 2;
  HeapSetInformation(GetProcessHeap(), HeapCompatibilityInformation, &lfh, sizeof lfh);
  auto crt = reinterpret_cast<HANDLE>(_get_heap_handle());
  if (crt != nullptr && crt != GetProcessHeap()) HeapSetInformation(crt, HeapCompatibilityInformation, &lfh, sizeof lfh);
}

}  // namespace platform

void* operator new(size_t n) { return platform::allocateOrThrow(n); }
void* operator new[](size_t n) { return platform::allocateOrThrow(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return platform::allocateOrNull(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return platform::allocateOrNull(n); }
void operator delete(void* p) noexcept { platform::release(p); }
void operator delete[](void* p) noexcept { platform::release(p); }
void operator delete(void* p, size_t) noexcept { platform::release(p); }
void operator delete[](void* p, size_t) noexcept { platform::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { platform::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { platform::release(p); }
