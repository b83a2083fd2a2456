// Distortion: a soft clipper whose added harmonics are shaped by a band.
//
//   x -> low-pass -+-> [4x: curve minus its linear part] -> band-pass --(+)--> gain
//                  |                                                   |
//                  +-> delay matched to the 4x filters ----------------+
//
//   gain                   dB, -60..0, level after the distortion
//   edge                   %, 0..100; drive rises from -6 dB to +36 dB,
//                          as the square root of edge
//   postEQCenterFrequency  Hz, 100..8000, centre of the band in which the
//                          clipper's harmonics are added (0 dB at its peak, so
//                          a narrow band keeps its level instead of ringing)
//   postEQBandwidth        Hz, 100..8000, width of that band (-3 dB points)
//   preLowpassCutoff       Hz, 100..8000
//
// The curve has unit slope at the origin at every edge and leaves the
// straight line only as the fifth power, so a sound too quiet to be clipped
// passes at the set gain whatever the edge and the band: the band gets the
// curve minus the straight line, which for it is nothing. distortion.cpp
// says how the curve, its top end and the anti-aliasing were chosen.
#pragma once

#include <algorithm>
#include <cmath>

#include "platform/dsp/biquad.h"
#include "platform/dsp/effect.h"
#include "platform/dsp/oversampler.h"
#include "platform/dsp/smoother.h"

namespace velmora::dsp {

struct DistortionParams {
  float gain;                   // dB after the shaper
  float edge;                   // %, intensity
  float postEQCenterFrequency;  // Hz
  float postEQBandwidth;        // Hz
  float preLowpassCutoff;       // Hz
  static constexpr FxKind kind = FxKind::Distortion;
};
inline constexpr const char* GUID_DSFX_STANDARD_DISTORTION = "GUID_DSFX_STANDARD_DISTORTION";
inline constexpr const char* IID_DirectSoundFXDistortion = "IID_DirectSoundFXDistortion";

class Distortion : public EffectBase<Distortion, DistortionParams> {
 public:
  void process(const Block& block);  // [audio thread]
  void reset();                      // [audio thread]

  // The 4x filters, up and down, delay the sound by this many frames at low
  // frequencies (an all-pass; the dry part is delayed to match).
  static constexpr double kLatencyFrames = 3.56;

  // Drive in dB for an edge in %: faster at first, so that the harmonic
  // distortion of a -6 dBFS tone grows with edge about evenly (the curve
  // stays straight up to its knee, so it needs more drive for the same
  // distortion than a plain sigmoid).
  static float driveDb(float edgePercent) {
    return -6.0f + 42.0f * std::sqrt(std::clamp(edgePercent, 0.0f, 100.0f) / 100.0f);
  }

 private:
  friend EffectBase;
  void setUp(double sampleRate, int maxBlock, int numChannels);  // [main thread] from prepare()
  void setTargets(const DistortionParams& params);

  static constexpr int kChunkFrames = 32;  // coefficient updates while values glide
  static constexpr int kPassFrames = Oversampler4x::kMaxFrames;

  // The curve T(x) = c(u) / d + b c(u)^5, u = d x (drive d), with
  // c(u) = u / F and F = sqrt(1 + u^2), on the oversampler's lanes with
  // first-order antiderivative anti-aliasing, minus its linear part: what
  // the clipper adds. The antiderivatives of c and c^5 are F and
  // F + 2 / F - 1 / (3 F^3), so the average of T between two samples is
  //   (x0 + x1) / (F0 + F1) * (1 + b d R),
  //   R = (1 - 1 / P)^2 + (F1 - F0)^2 / (3 P^3),  P = F0 F1,
  // with no ill-conditioned division when x1 is close to x0. Its linear part
  // is the average of x, (x0 + x1) / 2, taken off in the same step.
  struct Shaper {
    float drive = 1.0f, bd = 0.0f;                  // d, and b times d
    Float4 lastX{}, lastF{1.0f, 1.0f, 1.0f, 1.0f};  // lanes 1 and 3: the latest sample
    Float4 added(Float4 x, Float4 x0, Float4 f, Float4 f0) const {
      const Float4 p = f * f0, sum = f + f0, diff = f - f0;
      const Float4 p3 = 3.0f * p * p * p;
      const Float4 pm = p - 1.0f;
      const Float4 r = 3.0f * p * pm * pm + diff * diff;  // 3 P^3 R
      return (x + x0) * ((p3 + bd * r) / (p3 * sum) - 0.5f);
    }
    void operator()(Float4& xa, Float4& xb) {
      const Float4 ua = xa * drive, ub = xb * drive;
      const Float4 fa = sqrt4(1.0f + ua * ua), fb = sqrt4(1.0f + ub * ub);
      // The sample before each lane: {L t-1, L t, R t-1, R t}.
      const Float4 xa0 = __builtin_shufflevector(lastX, xa, 1, 4, 3, 6);
      const Float4 fa0 = __builtin_shufflevector(lastF, fa, 1, 4, 3, 6);
      const Float4 xb0 = __builtin_shufflevector(xa, xb, 1, 4, 3, 6);
      const Float4 fb0 = __builtin_shufflevector(fa, fb, 1, 4, 3, 6);
      lastX = xb;
      lastF = fb;
      xa = added(xa, xa0, fa, fa0);
      xb = added(xb, xb0, fb, fb0);
    }
  };

  bool moving() const;
  void updateCoeffs(int numFrames);
  void shapeFor(float driveDb);  // sets the shaper for a drive in dB
  void run(const Block& block, int start, int numFrames);

  double sampleRate_ = 44100.0;
  DbGainRamp gain_;
  LinearSmoother driveDb_;
  MultiplicativeSmoother lowpassHz_, centerHz_, bandwidthHz_;
  BiquadCoeffs lowpass_, bandpass_;
  StereoBiquadDf1 lowpassState_, bandpassState_;  // the short recursion: cheaper here
  Oversampler4x oversampler_;
  Shaper shaper_;
  float shaperDriveDb_ = -1000.0f;  // the drive the shaper was set up for
  // The dry sound, delayed as the 4x filters delay what passes them: whole
  // frames, then a first-order all-pass for the fraction.
  static constexpr int kDryDelay = 3;
  Double2 dryDelay_[kDryDelay]{};
  Double2 dryAllpassIn_{}, dryAllpassOut_{};
};

inline constexpr FieldDescription kDistortionFields[] = {
    VELMORA_F32(DistortionParams, gain, "dB", -60, 0, -18),
    VELMORA_F32(DistortionParams, edge, "%", 0, 100, 15),
    VELMORA_F32_THIRD(DistortionParams, postEQCenterFrequency, "Hz", 100, 8000, 2400),
    VELMORA_F32_THIRD(DistortionParams, postEQBandwidth, "Hz", 100, 8000, 2400),
    VELMORA_F32_THIRD(DistortionParams, preLowpassCutoff, "Hz", 100, 8000, 8000),
};

// The 4x filters' delay at low frequencies, in frames of the base rate (the same at every rate).
constexpr double distortionLatencyFrames(double, const void*) { return Distortion::kLatencyFrames; }

inline constexpr EffectDescription kDistortionDescription{FxKind::Distortion,
                                                          "distortion",
                                                          "Distortion",
                                                          GUID_DSFX_STANDARD_DISTORTION,
                                                          IID_DirectSoundFXDistortion,
                                                          sizeof(DistortionParams),
                                                          kDistortionFields,
                                                          &makeAs<Distortion, DistortionParams>,
                                                          &distortionLatencyFrames};

}  // namespace velmora::dsp
