// The loudness of a buffer's sound before its effect chain (dry) and after
// it (wet), and the dry gain that plays the dry sound at the wet one's
// loudness, for comparing the two by their colour alone.
//
//   analyzer tap --> dry, wet frames --> K-weighted loudness (ITU-R BS.1770, EBU R128, by libebur128)
//                                        true peak (4x oversampled)
//   wet short-term - dry short-term --> smoothed --> dry gain --> the voice (compareDry, setDryGain)
//
// The loudnesses are momentary (400 ms), short-term (3 s) and integrated
// (gated, since the last restart), in LUFS; the true peak is the highest
// since the last restart, in dBTP. The dry gain follows the difference of
// the short-term loudnesses through a one-pole smoother of kMatchTimeS and a
// slew limit of kMatchSlewDbPerS, so that it glides rather than pumps; it
// holds still while either side is below the gate (silence, a stopped
// sound) and jumps to its first estimate.
//
// [main] Everything here runs on the thread that calls update(); the tap is
// the only thing it shares with the audio thread, and the gain reaches the
// voice through an atomic.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/analyzer_tap.h"

namespace velmora::ds {

// The highest true peak of interleaved stereo frames: each channel four
// times oversampled by a 48-tap polyphase interpolator, as BS.1770's
// true-peak meter describes.
class TruePeakMeter {
 public:
  TruePeakMeter();
  void add(const float* stereo, int frames);
  double peak() const { return peak_; }  // linear; 1 is 0 dBTP
  void reset();

 private:
  static constexpr int kPhases = 4, kTaps = 12;
  // Per tap, the four phases side by side (one vector of the SIMD loop), newest tap last.
  std::array<std::array<float, kPhases>, kTaps> coefficients_{};
  std::array<std::array<float, kTaps - 1>, 2> history_{};  // per channel: the last frames of the last call
  std::vector<float> line_;                                 // [main] one channel: history, then the new frames
  double peak_ = 0;
};

class LoudnessMatch {
 public:
  static constexpr double kGateLufs = -70.0;  // below it a side counts as silent
  static constexpr double kMatchTimeS = 1.0;
  static constexpr double kMatchSlewDbPerS = 6.0;
  static constexpr double kMaxBoostDb = 24.0;
  static constexpr double kMaxCutDb = -60.0;
  static constexpr int kFiguresEvery = 2;

  enum Side { Dry = 0, Wet = 1 };
  struct Figures {
    double momentaryLufs = -HUGE_VAL;
    double shortTermLufs = -HUGE_VAL;
    double integratedLufs = -HUGE_VAL;
    double truePeakDbtp = -HUGE_VAL;  // -inf while the true peak is not measured
  };

  LoudnessMatch();
  ~LoudnessMatch();
  LoudnessMatch(const LoudnessMatch&) = delete;
  LoudnessMatch& operator=(const LoudnessMatch&) = delete;

  // Reads `tap` from its newest frame on (nullptr: nothing); starts anew.
  void setTap(std::shared_ptr<const AnalyzerTap> tap);
  // Starts the integrated loudness and the true peak anew (a new chain).
  void restart();
  // The true peak costs more than the loudness: measured only while wanted.
  void measureTruePeak(bool on);

  // Takes in what the tap got since the last update (call at least every
  // 0.5 s) and, every kFiguresEvery updates, works the figures out and
  // moves the dry gain on by the time since. (A short-term loudness sums
  // the last 3 s anew, so this is the one place that asks for it.)
  void update(double elapsedS);

  // As of the last update.
  const Figures& figures(Side side) const { return figures_[side]; }
  double dryGainDb() const { return gainDb_; }
  float dryGain() const;
  // True once both sides have given a short-term loudness above the gate.
  bool matched() const { return matched_; }

 private:
  void take(const float* dry, const float* wet, int frames);

  std::shared_ptr<const AnalyzerTap> tap_;
  std::int64_t cursor_ = 0;
  std::array<void*, 2> states_{};  // libebur128's, dry and wet
  std::array<TruePeakMeter, 2> peaks_;
  bool truePeak_ = false;
  std::vector<float> readDry_, readWet_;
  std::array<Figures, 2> figures_;
  double gainDb_ = 0;
  bool matched_ = false;
  int updates_ = 0;
  double sinceFiguresS_ = 0;
  std::int64_t framesSinceFigures_ = 0;
  bool figured_ = false;  // the figures have been worked out since the last restart
};

}  // namespace velmora::ds
