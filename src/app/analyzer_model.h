// What the analyzer shows, worked out from the frames of an analyzer tap:
// for the sound before the chain (dry) and after it (wet), per channel, the
// peak and RMS level in dBFS, a peak hold and a clip mark, and one spectrum
// of each (the two channels' mean), in dB against a full-scale sine.
//
// [main] Everything here runs on the window's thread; the tap is the only
// thing it shares with the audio thread.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/analyzer_tap.h"

namespace velmora::app {

constexpr double kSilenceDb = -120.0;  // what a level of 0 reads as

struct Meter {
  double peakDb = kSilenceDb;  // the latest peak, falling at kPeakFallDbPerS
  double rmsDb = kSilenceDb;   // over about kRmsWindowS
  double holdDb = kSilenceDb;  // the highest peak of the last kHoldS
  bool clipped = false;        // a sample at or beyond full scale in the last kClipShowS
  // Internal state.
  double meanSquare = 0;
  double holdAge = 0;
  double clipAge = 0;
};

class AnalyzerModel {
 public:
  static constexpr int kFftSize = 4096;
  static constexpr double kRmsWindowS = 0.3;
  static constexpr double kPeakFallDbPerS = 24.0;
  static constexpr double kHoldS = 2.0;
  static constexpr double kClipShowS = 3.0;
  static constexpr double kMinHz = 20.0;
  static constexpr int kAnalyseEvery = 3;  // updates per new spectrum: 6.7 a second at the window's 20

  enum Side { Dry = 0, Wet = 1 };

  // Reads from `tap` (nullptr: nothing to read, everything falls to silence).
  void setTap(std::shared_ptr<const ds::AnalyzerTap> tap);
  const ds::AnalyzerTap* tap() const { return tap_.get(); }
  int rateHz() const { return tap_ ? tap_->rateHz() : 48000; }

  // Takes in what the tap got since the last update; `elapsedS` is the time
  // since then, by which levels fall when no sound came.
  void update(double elapsedS);

  const Meter& meter(Side side, int channel) const { return meters_[side][channel]; }
  // Spectrum in dB for bins 0..kFftSize/2; bin k is at k * rateHz() / kFftSize
  // (worked out when asked for).
  const std::vector<double>& spectrumDb(Side side) const;
  // The same as power against a full-scale sine (1 is 0 dB), as kept.
  const std::vector<double>& spectrumPower(Side side) const { return power_[side]; }
  // The frequency of the loudest bin at or above kMinHz.
  double spectrumPeakHz(Side side) const;
  std::int64_t framesSeen() const { return seen_; }
  // Whether the last update changed the spectra (a new analysis, or their fall in silence).
  bool spectrumChanged() const { return spectrumChanged_; }

 private:
  void take(const float* dry, const float* wet, int frames, double frameS);
  void fall(double elapsedS);
  void analyse();

  std::shared_ptr<const ds::AnalyzerTap> tap_;
  std::int64_t cursor_ = 0;
  std::int64_t seen_ = 0;
  std::array<std::array<Meter, 2>, 2> meters_{};
  // The latest kFftSize frames, mono, per side, as a ring.
  std::array<std::vector<float>, 2> history_{std::vector<float>(kFftSize), std::vector<float>(kFftSize)};
  int historyAt_ = 0;
  bool fresh_ = false;
  bool spectrumChanged_ = false;
  int updatesSinceAnalysis_ = 0;
  std::vector<float> readDry_, readWet_;
  std::vector<double> window_;
  std::vector<std::complex<double>> fft_, twiddles_;
  std::array<std::vector<double>, 2> power_;     // smoothed, per bin
  mutable std::array<std::vector<double>, 2> spectrum_;  // the same in dB, when asked for
  mutable std::array<bool, 2> spectrumStale_{true, true};
};

// In-place radix-2 FFT of a power-of-two length; `twiddles` holds
// exp(-2 pi i k / n) for k < n / 2.
void fftInPlace(std::vector<std::complex<double>>& x, const std::vector<std::complex<double>>& twiddles);

}  // namespace velmora::app
