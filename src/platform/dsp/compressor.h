// Compressor: feed-forward, with the gain computed and smoothed in decibels
// (Giannoulis, Massberg and Reiss 2012), stereo-linked, with look-ahead.
//
//   x --------------------------> delay (predelay) --> [x] --> y
//   |                                                   ^
//   +-> max |x| over channels -> dB -> gain computer -> attack/release -> make-up
//
//   gain       dB, -60..60, make-up after the compression
//   attack     ms, 0.01..500, time constant while the reduction grows
//   release    ms, 50..3000, time constant while it shrinks
//   threshold  dB, -60..0 (0 dB = full scale)
//   ratio      n:1, 1..100; above the threshold the output rises 1/n dB per dB
//   predelay   ms, 0..4: the main path is delayed by this much, so the
//              reduction is already in place when a peak arrives
//
// A 2 dB soft knee rounds the corner at the threshold.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "platform/dsp/effect.h"
#include "platform/dsp/smoother.h"

namespace velmora::dsp {

struct CompressorParams {
  float gain;       // dB make-up
  float attack;     // ms
  float release;    // ms
  float threshold;  // dB
  float ratio;      // n:1
  float predelay;   // ms look-ahead
  static constexpr FxKind kind = FxKind::Compressor;
};
inline constexpr const char* GUID_DSFX_STANDARD_COMPRESSOR = "GUID_DSFX_STANDARD_COMPRESSOR";
inline constexpr const char* IID_DirectSoundFXCompressor = "IID_DirectSoundFXCompressor";

class Compressor : public EffectBase<Compressor, CompressorParams> {
 public:
  static constexpr float kKneeDb = 2.0f;
  static constexpr double kMaxPredelayMs = 4.0;

  void process(const Block& block);  // [audio thread]
  void reset();                      // [audio thread]

 private:
  friend EffectBase;
  void setUp(double sampleRate, int maxBlock, int numChannels);  // [main thread] from prepare()
  void setTargets(const CompressorParams& params);

  static constexpr int kChunkFrames = 128;  // a multiple of 4

  void run(const Block& block, int start, int numFrames);
  void writeRing(int ch, const float* x, int n);
  void readRing(int ch, int delay, float* out, int n) const;

  double sampleRate_ = 44100.0;

  // Gain computer, updated once per chunk while the values glide.
  LinearSmoother thresholdDb_, slope_, makeupDb_;  // slope = 1 - 1/ratio
  float threshold_ = -20.0f, slopeNow_ = 0.0f;
  float kneeStart_ = 0.0f;  // linear level under which nothing is reduced

  // Ballistics: y = coeff * y + (1 - coeff) * target, per sample.
  float attackCoeff_ = 0.0f, releaseCoeff_ = 0.0f;
  float reductionDb_ = 0.0f;
  float makeupGainDb_ = 0.0f, makeupGain_ = 1.0f;  // the last make-up converted

  // Look-ahead, in samples: a ring per channel holding at least the longest
  // delay plus a chunk. A change of predelay crossfades over 10 ms from the
  // tap in use to the requested one (one fade at a time).
  std::array<std::vector<float>, 2> ring_;
  std::size_t ringMask_ = 0, ringWrite_ = 0;
  int maxDelay_ = 0;
  int delayNow_ = 0, delayNext_ = 0, fadeTo_ = 0, fadeLength_ = 1, fadeLeft_ = 0;
};

inline constexpr FieldDescription kCompressorFields[] = {
    VELMORA_F32(CompressorParams, gain, "dB", -60, 60, 0),
    VELMORA_F32(CompressorParams, attack, "ms", 0.01, 500, 10),
    VELMORA_F32(CompressorParams, release, "ms", 50, 3000, 200),
    VELMORA_F32(CompressorParams, threshold, "dB", -60, 0, -20),
    VELMORA_F32(CompressorParams, ratio, ":1", 1, 100, 3),
    VELMORA_F32(CompressorParams, predelay, "ms", 0, 4, 4),
};

// The main path runs through the look-ahead: the predelay in whole frames.
double compressorLatencyFrames(double sampleRate, const void* record);

inline constexpr EffectDescription kCompressorDescription{FxKind::Compressor,
                                                          "compressor",
                                                          "Compressor",
                                                          GUID_DSFX_STANDARD_COMPRESSOR,
                                                          IID_DirectSoundFXCompressor,
                                                          sizeof(CompressorParams),
                                                          kCompressorFields,
                                                          &makeAs<Compressor, CompressorParams>,
                                                          &compressorLatencyFrames};

}  // namespace velmora::dsp
