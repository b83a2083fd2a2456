/*
 * Puts counting versions of the allocation operators and, unless sanitized, of the malloc family
 * and two pthread mutex calls in front of the real ones. A thread-local flag, set by Armed,
 * decides whether a call adds to the process-wide totals; a test takes counts() before and after
 * an armed scope and subtracts. The operators go to the raw functions rather than to the replaced
 * malloc and free, so that one new or delete is not counted twice.
 */
#include "support/counting.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#if !VELMORA_SANITIZED
// glibc's own allocator entry points, under the replaced malloc family below.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}
#endif

namespace {

#if VELMORA_SANITIZED
void* rawMalloc(std::size_t n) { return std::malloc(n); }
void rawFree(void* p) { std::free(p); }
#else
void* rawMalloc(std::size_t n) { return __libc_malloc(n); }
void rawFree(void* p) { __libc_free(p); }
#endif

thread_local bool tArmed = false;
std::atomic<long> gAllocations{0}, gFrees{0}, gLocks{0};

// Called before the memory is requested, so a request that then fails is counted too.
void countAllocation() {
  if (tArmed) gAllocations.fetch_add(1, std::memory_order_relaxed);
}
// Freeing null releases nothing and is left out, which keeps frees comparable with allocations.
void countFree(void* p) {
  if (tArmed && p) gFrees.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t n) {
  countAllocation();
  if (void* p = rawMalloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* allocateAligned(std::size_t n, std::align_val_t a) {
  countAllocation();
  const std::size_t align = static_cast<std::size_t>(a);
  // aligned_alloc is not replaced in this program, so the count above is the only one for this
  // block. The size is rounded up to a multiple of the alignment: 40 bytes at 32 become 64.
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  countAllocation();
  return rawMalloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  countAllocation();
  return rawMalloc(n ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void operator delete(void* p) noexcept {
  countFree(p);
  rawFree(p);
}
void operator delete[](void* p) noexcept {
  countFree(p);
  rawFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
  countFree(p);
  rawFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  countFree(p);
  rawFree(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  countFree(p);
  rawFree(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  countFree(p);
  rawFree(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  countFree(p);
  rawFree(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  countFree(p);
  rawFree(p);
}

#if !VELMORA_SANITIZED
// C code (libsamplerate, SDL, the C library, a loaded plugin) allocates
// with malloc: count that too.
extern "C" {
void* malloc(std::size_t n) {
  countAllocation();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  countAllocation();
  return __libc_calloc(n, size);
}
// A realloc counts as one allocation and no free, even when the block moves or p is null.
void* realloc(void* p, std::size_t n) {
  countAllocation();
  return __libc_realloc(p, n);
}
void free(void* p) {
  countFree(p);
  __libc_free(p);
}

using LockFn = int (*)(pthread_mutex_t*);
std::atomic<LockFn> gRealLock{nullptr}, gRealTryLock{nullptr};

// RTLD_NEXT finds the definition after this one, which is the real function; a plain call by name
// would come back here. Two threads may both find the slot empty, but they look up the same name
// and store the same pointer.
LockFn realFn(std::atomic<LockFn>& slot, const char* name) {
  LockFn fn = slot.load(std::memory_order_acquire);
  if (!fn) {
    fn = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, name));
    slot.store(fn, std::memory_order_release);
  }
  return fn;
}

int pthread_mutex_lock(pthread_mutex_t* m) {
  if (tArmed) gLocks.fetch_add(1, std::memory_order_relaxed);
  return realFn(gRealLock, "pthread_mutex_lock")(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
  // The attempt is counted, whether or not the mutex is obtained.
  if (tArmed) gLocks.fetch_add(1, std::memory_order_relaxed);
  return realFn(gRealTryLock, "pthread_mutex_trylock")(m);
}
}  // extern "C"
#endif

namespace velmora::test {

// The three totals are read one after another, so they belong together only while no armed thread
// is running.
Counts counts() { return {gAllocations.load(), gFrees.load(), gLocks.load()}; }

Counts operator-(const Counts& a, const Counts& b) {
  return {a.allocations - b.allocations, a.frees - b.frees, a.locks - b.locks};
}

// This is a flag and not a depth: the end of an inner Armed disarms the thread even if an outer
// one is alive, so scopes must not be nested.
Armed::Armed() { tArmed = true; }
Armed::~Armed() { tArmed = false; }

void expectTheCountersCount() {
  if (VELMORA_SANITIZED) GTEST_SKIP() << "a sanitizer owns the allocator and the locks";
  const Counts before = counts();
  std::mutex m;
  {
    // Declared first and so destroyed last: the delete of p still falls in the armed scope. The
    // int and raw give two allocations and two frees. The guard gives one lock, as unlocking is
    // not counted.
    Armed armed;
    auto p = std::make_unique<int>(7);
    void* raw = std::malloc(16);
    std::free(raw);
    std::lock_guard lock(m);
  }
  const Counts counted = counts() - before;
  EXPECT_EQ(counted.allocations, 2);
  EXPECT_EQ(counted.frees, 2);
  EXPECT_EQ(counted.locks, 1);
}

}  // namespace velmora::test
