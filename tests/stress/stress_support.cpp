// The counting global operator new/delete of the stress programs, and the
// helpers of stress.h.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "stress.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer through these macros, while Clang answers through __has_feature. That
// query sits in an #if of its own because a compiler without __has_feature could not parse the
// call.
#define VELMORA_STRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VELMORA_STRESS_SANITIZED 1
#endif
#endif
#ifndef VELMORA_STRESS_SANITIZED
#define VELMORA_STRESS_SANITIZED 0
#endif

namespace {

// Relaxed ordering is enough here and below: the number stands alone, and no thread uses it to
// learn that other data is ready.
std::atomic<long> gLiveBlocks{0};

// malloc(0) may return null, which would look like a failure, so an empty request asks for one
// byte. The count rises only once a block exists.
void* allocate(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) {
    gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}

// aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 20 bytes at
// alignment 16 become (20 + 15) / 16 * 16 = 32.
void* allocateAligned(std::size_t n, std::align_val_t a) {
  const std::size_t align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) {
    gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}

// Deleting null is legal and must not lower the count, since no block was counted for it. Blocks
// from malloc and from aligned_alloc both go back through free, so one function serves all the
// delete forms.
void release(void* p) noexcept {
  if (!p) return;
  gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
// The exception has to be caught here: leaving a noexcept function with it would end the program
// instead of giving null.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace velmora::test::stress {

// The whole text must be a number above zero: "60" gives 60, while "60s", "0" and "-5" give the
// fallback.
long envCount(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return (end && *end == '\0' && n > 0) ? n : fallback;
}

HeapUse heapUse() {
  HeapUse use;
  use.blocks = gLiveBlocks.load(std::memory_order_relaxed);
  // This figure comes from glibc, so memory that C code took with malloc can show here although it
  // never reaches gLiveBlocks.
  if (!VELMORA_STRESS_SANITIZED) use.mallocBytes = mallinfo2().uordblks;
  return use;
}

// The second field of statm is the resident size in pages. With 4096-byte pages, 2500 pages make
// 2500 * 4 = 10000 KiB. The result is 0 if the file cannot be opened or parsed.
long rssKiB() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long firstBadSample(const float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!(x[i] >= -1.0f && x[i] <= 1.0f)) return static_cast<long>(i);  // NaN fails both
  return -1;
}

Wav sine(int rateHz, int channels, long frames, double hz, double amplitude) {
  Wav w;
  w.sampleRate = rateHz;
  w.channels = channels;
  w.samples.resize(static_cast<std::size_t>(frames * channels));
  // Samples are interleaved: in stereo, frame 3 of channel 1 lands at 3 * 2 + 1 = 7. The phase is
  // computed from the frame number rather than summed up, so rounding errors do not build up over
  // a long signal.
  for (long i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      w.samples[static_cast<std::size_t>(i * channels + c)] =
          static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rateHz));
  return w;
}

}  // namespace velmora::test::stress
