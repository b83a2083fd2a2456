// Chorus and flanger: one effect, a delay line per channel read at a delay
// that an LFO sweeps, with feedback from the swept tap. They differ only in
// their record and the range of the centre delay:
//
//   Chorus   centre delay 0..20 ms (copies swept around it thicken the sound)
//   Flanger  centre delay 0..4 ms (a moving comb filter; feedback sharpens it)
//
//   x ──(+)──> [ delay line ] ──> tap at d(t) ──┬──> out = x + mix·(tap − x)
//        ^                                       │
//        └──────────── feedback · tap ───────────┘
//
//   d(t) = delay · (1 + depth · lfo(t)),  lfo in −1..1 (triangle or sine)
//
//   wetDryMix  %, 0..100
//   depth      %, 0..100: LFO swing as a share of the delay
//   feedback   %, -99..99
//   frequency  Hz, 0..10; 0 holds the LFO where it is (a static delay)
//   waveform   0 triangle, 1 sine
//   delay      ms, centre delay, 0..kMaxDelayMs
//   phase      0..4: right LFO minus left = -180, -90, 0, 90, 180 degrees
//
// so depth 100 % sweeps from 0 to twice the centre delay. The delay never
// goes below two samples (the loop needs one sample, the 4-point read one
// more). The tap is read with third-order Lagrange interpolation
// (lagrangeWeights in delay_line.h), so the loop is stable for
// |feedback| < 1 at any fixed delay; the loop guard (loopLimit) bounds it
// whatever the moving delay does.
//
// Each block runs in two passes per channel: the LFO, delay and read weights
// of every frame first (no dependency between frames, so it vectorizes), then
// the feedback loop frame by frame.
//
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

// The records of the two: the same fields, each with its own kind.
constexpr std::int32_t DSFX_WAVE_TRIANGLE = 0, DSFX_WAVE_SINE = 1;
constexpr std::int32_t DSFX_PHASE_NEG_180 = 0, DSFX_PHASE_NEG_90 = 1, DSFX_PHASE_ZERO = 2, DSFX_PHASE_90 = 3,
                       DSFX_PHASE_180 = 4;

struct ChorusParams {
  float wetDryMix;        // %
  float depth;            // %, LFO swing as a share of the delay
  float feedback;         // %, -99..99
  float frequency;        // Hz, LFO rate
  std::int32_t waveform;  // DSFX_WAVE_*
  float delay;            // ms, centre delay
  std::int32_t phase;     // DSFX_PHASE_*: right LFO minus left
  static constexpr FxKind kind = FxKind::Chorus;
};

struct FlangerParams {
  float wetDryMix;
  float depth;
  float feedback;
  float frequency;
  std::int32_t waveform;
  float delay;
  std::int32_t phase;
  static constexpr FxKind kind = FxKind::Flanger;
};

inline constexpr const char* GUID_DSFX_STANDARD_CHORUS = "GUID_DSFX_STANDARD_CHORUS";
inline constexpr const char* IID_DirectSoundFXChorus = "IID_DirectSoundFXChorus";
inline constexpr const char* GUID_DSFX_STANDARD_FLANGER = "GUID_DSFX_STANDARD_FLANGER";
inline constexpr const char* IID_DirectSoundFXFlanger = "IID_DirectSoundFXFlanger";

// Record: ChorusParams or FlangerParams (the same fields).
template <class Record>
class ModulatedDelay : public EffectBase<ModulatedDelay<Record>, Record> {
  static_assert(Record::kind == FxKind::Chorus || Record::kind == FxKind::Flanger);

 public:
  // Top of the centre-delay range.
  static constexpr double kMaxDelayMs = Record::kind == FxKind::Chorus ? 20.0 : 4.0;

  void process(const Block& block);  // [audio thread]
  void reset();                      // [audio thread]

 private:
  friend EffectBase<ModulatedDelay, Record>;
  void setUp(double sampleRate, int maxBlock, int numChannels);  // [main thread] from prepare()
  void setTargets(const Record& params);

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
  void settleOffset();

  double sampleRate_ = 48000.0;
  int numChannels_ = 0;
  float minDelay_ = 2.0f, maxDelay_ = 2.0f;  // samples
  std::array<DelayLine, 2> lines_;
  std::vector<ReadChunk> reads_;  // one block of one channel
  // The LFO runs on a grid of kChunk-frame steps counted from reset(), not
  // from a block's start, so that each frame's tap is the same bits whatever
  // the block sizes (the delay's last bit, at hundreds of frames, would
  // otherwise move the tap enough to differ by 1e-5): lfo_ holds the phase at
  // the start of the current step and moves on by whole steps, gridOffset_
  // is how far into that step the next frame lies, and a steady sine carries
  // its (sin, cos) at the step's start per channel from step to step.
  Lfo lfo_;
  int gridOffset_ = 0;                 // frames, 0..kChunk-1
  double sineAnchor_[2][2]{};          // per channel: sin, cos
  bool sineAnchorsValid_ = false;      // false: worked out afresh from the phase
  float frequencyHz_ = -1.0f;
  Rotation rotation_{};
  LinearSmoother mix_, feedback_;  // 0..1, -0.99..0.99
  LinearSmoother delay_, depth_;   // samples, 0..1
  LinearSmoother offset_;          // cycles, right LFO minus left
  LinearSmoother sine_;            // 0 triangle .. 1 sine
};

using Chorus = ModulatedDelay<ChorusParams>;
using Flanger = ModulatedDelay<FlangerParams>;

inline constexpr Choice kModulationWaves[] = {{DSFX_WAVE_TRIANGLE, "triangle"}, {DSFX_WAVE_SINE, "sine"}};
inline constexpr Choice kModulationPhases[] = {
    {DSFX_PHASE_NEG_180, "-180"}, {DSFX_PHASE_NEG_90, "-90"}, {DSFX_PHASE_ZERO, "0"},
    {DSFX_PHASE_90, "90"},        {DSFX_PHASE_180, "180"},
};

// The two tables differ only in their defaults and the top of the centre delay.
template <class Rec>
constexpr std::array<FieldDescription, 7> modulatedDelayFields(double depthDef, double feedbackDef, double frequencyDef,
                                                               std::int32_t waveDef, double maxDelay, double delayDef,
                                                               std::int32_t phaseDef) {
  return {{
      VELMORA_F32(Rec, wetDryMix, "%", 0, 100, 50),
      VELMORA_F32(Rec, depth, "%", 0, 100, depthDef),
      VELMORA_F32(Rec, feedback, "%", -99, 99, feedbackDef),
      VELMORA_F32(Rec, frequency, "Hz", 0, 10, frequencyDef),
      VELMORA_ENUM(Rec, waveform, "", kModulationWaves, waveDef),
      VELMORA_F32(Rec, delay, "ms", 0, maxDelay, delayDef),
      VELMORA_ENUM(Rec, phase, "deg", kModulationPhases, phaseDef),
  }};
}

inline constexpr auto kChorusFields =
    modulatedDelayFields<ChorusParams>(10, 25, 1.1, DSFX_WAVE_SINE, Chorus::kMaxDelayMs, 16, DSFX_PHASE_90);
inline constexpr auto kFlangerFields =
    modulatedDelayFields<FlangerParams>(100, -50, 0.25, DSFX_WAVE_SINE, Flanger::kMaxDelayMs, 2, DSFX_PHASE_ZERO);

inline constexpr EffectDescription kChorusDescription{FxKind::Chorus,
                                                      "chorus",
                                                      "Chorus",
                                                      GUID_DSFX_STANDARD_CHORUS,
                                                      IID_DirectSoundFXChorus,
                                                      sizeof(ChorusParams),
                                                      kChorusFields,
                                                      &makeAs<Chorus, ChorusParams>,
                                                      &noLatency};

inline constexpr EffectDescription kFlangerDescription{FxKind::Flanger,
                                                       "flanger",
                                                       "Flanger",
                                                       GUID_DSFX_STANDARD_FLANGER,
                                                       IID_DirectSoundFXFlanger,
                                                       sizeof(FlangerParams),
                                                       kFlangerFields,
                                                       &makeAs<Flanger, FlangerParams>,
                                                       &noLatency};

}  // namespace velmora::dsp
