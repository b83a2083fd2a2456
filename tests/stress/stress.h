// What the stress programs share: how long to run, a count of the program's
// live heap, the resident size, and the checks every rendered sample must
// pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/support.h"

namespace velmora::test::stress {

// A whole number from the environment (e.g. VELMORA_SOAK_SECONDS), or
// `fallback` when unset or not a positive number.
long envCount(const char* name, long fallback);

// The program's live heap: blocks from operator new not yet deleted (this
// program replaces the global operator new/delete to count them), and the C
// allocator's bytes in use (0 under a sanitizer, which owns the allocator).
struct HeapUse {
  long blocks = 0;
  std::size_t mallocBytes = 0;
};
HeapUse heapUse();

// Resident set size of this process, in KiB.
long rssKiB();

// The first sample of x[0..n) that is not finite or lies outside [-1, 1];
// -1 when every sample is good.
long firstBadSample(const float* x, std::size_t n);

// A sine of `amplitude` (full scale 1) at `hz`, the same on every channel.
Wav sine(int rateHz, int channels, long frames, double hz, double amplitude);

}  // namespace velmora::test::stress
