// Loaded into the runner by the tests (LD_PRELOAD) to run a thread out of
// memory for real: from its GW_FAIL_ALLOC_AFTER-th allocation on (0 unless
// set), every operator new on a thread named GW_FAIL_ALLOC_THREAD throws
// std::bad_alloc, as when the address space is used up. Every other thread,
// and malloc itself, is left alone.

#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

thread_local long allocations = 0;

bool failHere() {
  static const char* const target = std::getenv("GW_FAIL_ALLOC_THREAD");
  static const long after = [] {
    const char* a = std::getenv("GW_FAIL_ALLOC_AFTER");
    return a == nullptr ? 0L : std::atol(a);
  }();
  if (target == nullptr) return false;
  char name[16] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || std::strcmp(name, target) != 0) return false;
  return allocations++ >= after;
}

void* allocate(std::size_t n) {
  if (failHere()) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocateOrNull(std::size_t n) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocateOrNull(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
