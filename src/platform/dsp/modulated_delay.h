// The core shared by chorus and flanger: a delay line per channel, read at a
// delay that an LFO sweeps, with feedback from the swept tap.
//
//   x ──(+)──> [ delay line ] ──> tap at d(t) ──┬──> out = x + mix·(tap − x)
//        ^                                       │
//        └──────────── feedback · tap ───────────┘
//
//   d(t) = delay · (1 + depth · lfo(t)),  lfo in −1..1 (triangle or sine)
//
// so depth 100 % sweeps from 0 to twice the centre delay. The right channel's
// LFO runs `phase` ahead of the left one. The delay never goes below two
// samples (the loop needs one sample, the 4-point read one more).
// The tap is read with third-order Lagrange interpolation, whose gain never
// exceeds 1, so the loop is stable for |feedback| < 1 at any fixed delay; the
// loop guard (loopLimit) bounds it whatever the moving delay does.
//
// Each block runs in two passes per channel: the LFO, delay and read weights
// of every frame first (no dependency between frames, so it vectorizes), then
// the feedback loop frame by frame.
//
// Frequency 0 holds the LFO where it is: a static delay.
// Changes ramp: mix and feedback over 20 ms; delay, depth, phase offset and a
// change of waveform (crossfaded between the two shapes) over 50 ms.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/dsp/delay_line.h"
#include "platform/dsp/effect.h"
#include "platform/dsp/lfo.h"
#include "platform/dsp/smoother.h"

namespace velmora::dsp {

// The fields chorus and flanger share, in user units.
struct ModulatedDelaySettings {
  float wetDryMix;        // %, 0..100
  float depth;            // %, 0..100: LFO swing as a share of the delay
  float feedback;         // %, -99..99
  float frequency;        // Hz, 0..10
  std::int32_t waveform;  // 0 triangle, 1 sine
  float delay;            // ms, centre delay, 0..maxDelayMs
  std::int32_t phase;     // 0..4: right minus left = -180, -90, 0, 90, 180 degrees

  template <class Record>  // ChorusParams or FlangerParams
  static ModulatedDelaySettings from(const Record& r) {
    return {r.wetDryMix, r.depth, r.feedback, r.frequency, r.waveform, r.delay, r.phase};
  }
};

class ModulatedDelay {
 public:
  // maxDelayMs: top of the centre-delay range (20 for chorus, 4 for flanger).
  explicit ModulatedDelay(double maxDelayMs) : maxDelayMs_(maxDelayMs) {}

  // [main thread] Allocates, clears, and holds `defaults` until the first
  // setParams, which then applies at once (no ramp from the defaults).
  void prepare(double sampleRate, int maxBlock, int numChannels, const ModulatedDelaySettings& defaults);
  void setParams(const ModulatedDelaySettings& settings);  // [audio thread]
  void process(const Block& block);                        // [audio thread]
  void reset();                                            // [audio thread]

 private:
  enum class ShapeMode { Triangle, Sine, Blend };
  struct Ramps;
  // The reads of 8 frames, planned ahead: where each 4-point window starts in
  // the line's slots and its weights (oldest sample first).
  static constexpr int kChunk = 8;
  struct alignas(32) ReadChunk {
    std::uint32_t start[kChunk];
    float weight[4][kChunk];
  };
  // A steady sine LFO advanced by rotation: cos/sin of 0..7 frames' worth
  // of phase, and of one chunk's.
  struct Rotation {
    float cosStep[kChunk], sinStep[kChunk];
    double cosChunk, sinChunk;
    void set(double cyclesPerFrame);
  };
  template <ShapeMode Mode>
  void planReads(int channel, int numFrames, const Ramps& ramps);
  template <bool Ramping>
  void runLine(int channel, float* x, int numFrames, const Ramps& ramps);
  void processPart(const Block& block);
  void snapAll();

  double maxDelayMs_;
  double sampleRate_ = 48000.0;
  int numChannels_ = 0;
  float minDelay_ = 2.0f, maxDelay_ = 2.0f;  // samples
  bool snapNext_ = true;
  std::array<DelayLine, 2> lines_;
  std::vector<ReadChunk> reads_;  // one block of one channel
  Lfo lfo_;
  float frequencyHz_ = -1.0f;
  Rotation rotation_{};
  LinearSmoother mix_, feedback_;  // 0..1, -0.99..0.99
  LinearSmoother delay_, depth_;   // samples, 0..1
  LinearSmoother offset_;          // cycles, right LFO minus left
  LinearSmoother sine_;            // 0 triangle .. 1 sine
};

}  // namespace velmora::dsp
