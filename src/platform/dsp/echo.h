// Echo: two feedback delay lines, left and right.
//
//   x_L ──(+)──> [ left delay ] ──┬──> y_L        out_L = dry + mix·(y_L − dry)
//          ^                      │
//          └── feedback ·─── y_L (straight) or y_R (pan delay: crossed)
//
// With pan delay on, each line is fed from the other side's output, so an
// echo heard on the left comes back next on the right, and so on.
// A mono block uses the left line only.
//
// What goes into a line is kept within +-8 (+18 dBFS, loopLimit), so even
// feedback 100 % (echoes that never fade) cannot grow without bound.
//
// Changing a delay crossfades from the old tap to the new one (30 ms), so the
// echo pattern changes without a click or a pitch sweep. Mix, feedback and
// the pan-delay routing ramp over 20 ms.
#pragma once

#include <array>

#include "platform/dsp/delay_line.h"
#include "platform/dsp/effect.h"
#include "platform/dsp/smoother.h"

namespace velmora::dsp {

// The record: what the program sets.
struct EchoParams {
  float wetDryMix;        // %, share of the wet signal
  float feedback;         // %, share of the output fed back
  float leftDelay;        // ms
  float rightDelay;       // ms
  std::int32_t panDelay;  // 0/1: echoes alternate sides
  static constexpr FxKind kind = FxKind::Echo;
};
inline constexpr const char* GUID_DSFX_STANDARD_ECHO = "GUID_DSFX_STANDARD_ECHO";
inline constexpr const char* IID_DirectSoundFXEcho = "IID_DirectSoundFXEcho";
constexpr std::int32_t DSFXECHO_PANDELAY_MIN = 0, DSFXECHO_PANDELAY_MAX = 1;

class Echo : public EffectBase<Echo, EchoParams> {
 public:
  void process(const Block& block);  // [audio thread]
  void reset();                      // [audio thread]

 private:
  friend EffectBase;
  void setUp(double sampleRate, int maxBlock, int numChannels);  // [main thread] from prepare()
  void setTargets(const EchoParams& params);

  // The tap of one line, crossfading between two ages when the delay moves.
  struct Tap {
    int age = 0;        // current: delay − 1 (read before the push)
    int nextAge = 0;    // where a crossfade is heading
    int targetAge = 0;  // latest request; picked up when a fade ends
    float fade = 0.0f;  // 0..1 share of nextAge while fading
    bool fading() const { return age != nextAge; }
  };

  template <int Channels, bool Fading>
  void run(const Block& block, Ramp mix, Ramp feedback, Ramp cross);
  void runSteady(const Block& block, int channels);
  void startFades();
  int ageForMs(float delayMs) const;

  double sampleRate_ = 48000.0;
  int numChannels_ = 0;
  int fadeFrames_ = 1;
  std::array<DelayLine, 2> lines_;
  std::array<Tap, 2> taps_;
  // Steady state works in spans no longer than the shortest delay, so that a
  // span's reads are all written before it: then each is a plain copy.
  static constexpr int kSpan = 256;
  float spanTap_[2][kSpan], spanWrite_[2][kSpan];
  LinearSmoother mix_, feedback_, cross_;  // 0..1 each
};

inline constexpr FieldDescription kEchoFields[] = {
    VELMORA_F32(EchoParams, wetDryMix, "%", 0, 100, 50),
    VELMORA_F32(EchoParams, feedback, "%", 0, 100, 50),
    VELMORA_F32(EchoParams, leftDelay, "ms", 1, 2000, 500),
    VELMORA_F32(EchoParams, rightDelay, "ms", 1, 2000, 500),
    VELMORA_TOGGLE(EchoParams, panDelay, 0),
};

inline constexpr EffectDescription kEchoDescription{FxKind::Echo,
                                                    "echo",
                                                    "Echo",
                                                    GUID_DSFX_STANDARD_ECHO,
                                                    IID_DirectSoundFXEcho,
                                                    sizeof(EchoParams),
                                                    kEchoFields,
                                                    &makeAs<Echo, EchoParams>,
                                                    &noLatency};

}  // namespace velmora::dsp
