// Counts of allocations, frees and mutex locks on a thread, for the tests
// of code that must do none of them (the audio thread, an LV2 run()).
//
// A test program linked with velmora_test_counting has its global operator
// new/delete replaced by counting versions and, unless sanitized, the
// malloc family and pthread_mutex_lock/trylock too (a sanitizer owns those:
// VELMORA_SANITIZED). They count only on a thread that has armed them, and
// only while it is armed; C code (libsamplerate, SDL, the C library, a
// plugin loaded into the process) is counted as well.
#pragma once

#include "support/sanitized.h"

namespace velmora::test {

struct Counts {
  long allocations = 0, frees = 0, locks = 0;
};

// The totals so far, of every thread while armed.
Counts counts();
Counts operator-(const Counts& a, const Counts& b);

// Arms the counters on this thread for its lifetime.
class Armed {
 public:
  Armed();
  ~Armed();
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

// The check that the counters are in place and count one of each kind: a
// test of each program that relies on them calls it (skipped when sanitized).
void expectTheCountersCount();

}  // namespace velmora::test
