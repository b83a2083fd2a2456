// Reverb: a feedback delay network of eight delay lines of mutually prime
// lengths (31..69 ms), mixed by an orthogonal 8x8 Hadamard matrix, with an
// absorption filter in each line (Jot) that sets the decay time.
//
//          +---------------------------------------------------+
//          v                                                   |
//   x -> [+] -> delay m_i -> absorption_i -> tap -> Hadamard --+
//                                             |
//                                             +-> output mix -> wet
//
//   inGain           dB, -96..0, level into the effect
//   reverbMix        dB, -96..0: wet level; 0 is fully wet, and the dry part
//                    takes the rest of the power, so the level stays about
//                    the same
//   reverbTime       ms, 0.001..3000, decay to -60 dB below kCrossoverHz
//   highFreqRTRatio  0.001..0.999, decay time above the crossover as a share
//                    of reverbTime
//
// Absorption of a line of m samples: g_lo at low and g_hi at high frequencies,
// g = 10^(-3 m / (rate * T60)), split by a Butterworth low-pass LP(z):
//   tap  = LP + (g_hi / g_lo) * (1 - LP)     the line's output, tone shaped
//   back = g_lo * tap                         into the matrix
// The tap is a blend of 1 and LP(z), both of gain <= 1, so |tap| <= 1 and,
// with g_lo < 1 and an orthogonal matrix, the loop cannot grow. The output
// reads the shaped taps, so even the first reflections lose their highs, and
// is scaled so that pink noise (equal energy per octave) keeps its level.
//
// The eight lines run side by side in two 4-lane vectors, and share one
// memory in which each time step holds the inputs of all eight lines.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <vector>

#include "platform/dsp/effect.h"
#include "platform/dsp/simd.h"
#include "platform/dsp/smoother.h"

namespace velmora::dsp {

struct WavesReverbParams {
  float inGain;           // dB
  float reverbMix;        // dB: 0 fully wet, lower values drier
  float reverbTime;       // ms, decay to -60 dB
  float highFreqRTRatio;  // high-band decay time as a share of reverbTime
  static constexpr FxKind kind = FxKind::WavesReverb;
};
inline constexpr const char* GUID_DSFX_WAVES_REVERB = "GUID_DSFX_WAVES_REVERB";
inline constexpr const char* IID_DirectSoundFXWavesReverb = "IID_DirectSoundFXWavesReverb";

class FdnReverb : public EffectBase<FdnReverb, WavesReverbParams> {
 public:
  static constexpr int kLines = 8;
  static constexpr double kCrossoverHz = 2500.0;

  // Eight lanes, one per line.
  struct Lines {
    Float4 lo, hi;
  };

  void process(const Block& block);  // [audio thread]
  void reset();                      // [audio thread]

 private:
  friend EffectBase;
  void setUp(double sampleRate, int maxBlock, int numChannels);  // [main thread] from prepare()
  void setTargets(const WavesReverbParams& params);

  static constexpr int kChunkFrames = 32;

  bool moving() const;
  void updateDecay(int numFrames);
  void run(const Block& block, int start, int numFrames);

  double sampleRate_ = 44100.0;
  DbGainRamp inGain_, wet_;  // wet_: the mix
  MultiplicativeSmoother reverbTimeMs_, highFreqRatio_;
  float dry_ = 0.0f;                                      // at the end of the last chunk
  float wetScale_ = 1.0f;                                 // keeps the wet energy near the input's
  std::array<std::complex<double>, 10> octaveLowpass_{};  // crossover at octave centres
  int octaves_ = 0;                                       // below Nyquist
  float b0_ = 1.0f, b1_ = 0.0f, a1_ = 0.0f, a2_ = 0.0f;   // crossover low-pass (b2 == b0)

  // Line memory: slot t holds the eight line inputs written at time t.
  std::vector<Lines> memory_;
  std::size_t mask_ = 0, now_ = 0;
  std::array<int, kLines> delay_{};  // samples, distinct primes
  Lines gainLow_{};                  // g_lo / sqrt(8) (the matrix's own scale)
  Lines highShare_{};                // g_hi / g_lo
  Lines z1_{}, z2_{};                // crossover state
};

inline constexpr FieldDescription kWavesReverbFields[] = {
    VELMORA_F32(WavesReverbParams, inGain, "dB", -96, 0, 0),
    VELMORA_F32(WavesReverbParams, reverbMix, "dB", -96, 0, 0),
    VELMORA_F32(WavesReverbParams, reverbTime, "ms", 0.001, 3000, 1000),
    VELMORA_F32(WavesReverbParams, highFreqRTRatio, "ratio", 0.001, 0.999, 0.001),
};

inline constexpr EffectDescription kWavesReverbDescription{FxKind::WavesReverb,
                                                           "waves",
                                                           "Reverb",
                                                           GUID_DSFX_WAVES_REVERB,
                                                           IID_DirectSoundFXWavesReverb,
                                                           sizeof(WavesReverbParams),
                                                           kWavesReverbFields,
                                                           &makeAs<FdnReverb, WavesReverbParams>,
                                                           &noLatency};

}  // namespace velmora::dsp
