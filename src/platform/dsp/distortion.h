// Distortion: a soft clipper whose added harmonics are shaped by a band.
//
//   x -> low-pass -+-> [4x: drive, soft clip] --(-)--> band-pass --(+)--> gain
//                  |                             |                 |
//                  +-> [4x: same filters, dry] --+-----------------+
//
//   gain                   dB, -60..0, level after the distortion
//   edge                   %, 0..100; drive rises from -6 dB to +36 dB
//   postEQCenterFrequency  Hz, 100..8000, centre of the band in which the
//                          clipper's harmonics are added (0 dB at its peak, so
//                          a narrow band keeps its level instead of ringing)
//   postEQBandwidth        Hz, 100..8000, width of that band (-3 dB points)
//   preLowpassCutoff       Hz, 100..8000
//
// The dry signal goes through the same oversampling filters as the clipped
// one, so the two stay in step and their difference is what the clipper
// added; the sound keeps its body at the set gain whatever the band.
//
// The clipper is the smooth algebraic sigmoid u / sqrt(1 + u^2), scaled so a
// full-scale peak stays at full scale, and evaluated at four times the rate
// with first-order antiderivative anti-aliasing: together they keep the
// aliases of a full-scale 5 kHz tone at 44.1 kHz more than 35 dB under its
// harmonics even at full edge.
#pragma once

#include "platform/dsp/biquad.h"
#include "platform/dsp/effect.h"
#include "platform/dsp/oversampler.h"
#include "platform/dsp/smoother.h"

namespace velmora::dsp {

class Distortion {
 public:
  void prepare(double sampleRate, int maxBlock, int numChannels);  // [main thread]
  void setParams(const ds::DistortionParams& params);              // [audio thread]
  void process(const Block& block);                                // [audio thread]
  void reset();                                                    // [audio thread]

  // Drive in dB for an edge in %.
  static float driveDb(float edgePercent) { return -6.0f + 0.42f * edgePercent; }

 private:
  static constexpr int kChunkFrames = 32;  // coefficient updates while values glide
  static constexpr int kPassFrames = Oversampler4x::kMaxFrames;

  // Antiderivative anti-aliased soft clip on the oversampler's lanes. With
  // F(u) = sqrt(1 + u^2), the average of the clipper between two samples,
  // (F(u1) - F(u0)) / (u1 - u0), is (u1 + u0) / (F(u1) + F(u0)): no
  // ill-conditioned division when u1 is close to u0.
  struct SoftClip {
    float drive = 1.0f, outScale = 1.0f;
    Float4 lastU{}, lastF{1.0f, 1.0f, 1.0f, 1.0f};  // lanes 1 and 3: the latest sample
    void operator()(Float4& a, Float4& b) {
      const Float4 ua = a * drive, ub = b * drive;
      const Float4 fa = sqrt4(1.0f + ua * ua), fb = sqrt4(1.0f + ub * ub);
      // The sample before each lane: {L t-1, L t, R t-1, R t}.
      const Float4 ua0 = __builtin_shufflevector(lastU, ua, 1, 4, 3, 6);
      const Float4 fa0 = __builtin_shufflevector(lastF, fa, 1, 4, 3, 6);
      const Float4 ub0 = __builtin_shufflevector(ua, ub, 1, 4, 3, 6);
      const Float4 fb0 = __builtin_shufflevector(fa, fb, 1, 4, 3, 6);
      a = (ua + ua0) / (fa + fa0) * outScale;
      b = (ub + ub0) / (fb + fb0) * outScale;
      lastU = ub;
      lastF = fb;
    }
  };

  bool moving() const;
  void updateCoeffs(int numFrames);
  void run(const Block& block, int start, int numFrames);

  double sampleRate_ = 44100.0;
  bool hasParams_ = false;
  LinearSmoother gainDb_, driveDb_;
  MultiplicativeSmoother lowpassHz_, centerHz_, bandwidthHz_;
  float gain_ = 1.0f;  // linear, at the end of the last chunk
  BiquadCoeffs lowpass_, bandpass_;
  StereoBiquadState lowpassState_, bandpassState_;
  Oversampler4x oversampler_;
  SoftClip clip_;
};

}  // namespace velmora::dsp
