/*
 * Turns tapped dry and wet stereo audio into meter levels and two smoothed spectra. Each update()
 * reads the frames since cursor_; take() folds them into the meters and a mono history ring, and
 * analyse() transforms that ring on some of the updates. When no frames came, fall() lets
 * everything sink by elapsed time instead. Spectra are kept as linear power, and spectrumDb()
 * converts them to decibels only when asked after a change.
 */
#include "app/analyzer_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::app {
namespace {

double toDb(double linear) { return linear > 0 ? std::max(kSilenceDb, 20.0 * std::log10(linear)) : kSilenceDb; }
// Power is amplitude squared, hence 10 and not 20: amplitude 0.5 and power 0.25 both give about
// -6.02 dB. Zero is caught before the logarithm would give minus infinity.
double powerToDb(double power) { return power > 0 ? std::max(kSilenceDb, 10.0 * std::log10(power)) : kSilenceDb; }

constexpr double kSpectrumFallDbPerS = 40.0;
constexpr double kSpectrumKeep = 0.5;  // share of the old power kept at each new analysis

}  // namespace

// The length must be a power of two, and twiddles must hold its first half-circle, exp(-2 pi i k /
// n) for k below n / 2. The result is not divided by n.
void fftInPlace(std::vector<std::complex<double>>& x, const std::vector<std::complex<double>>& twiddles) {
  const std::size_t n = x.size();
  // Bit-reversed order.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    // Adds one to j from the top bit down, carrying to the right: for n = 8, j runs 4, 2, 6, 1, 5,
    // 3, 7.
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    // Swapping only when i < j moves each pair once; a second swap would undo it.
    if (i < j) std::swap(x[i], x[j]);
  }
  // Butterflies, doubling the length each pass.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    // One table serves every pass: for n = 8 and len = 4 the stride is 2, so entries 0 and 2 are
    // used.
    const std::size_t half = len / 2, stride = n / len;
    for (std::size_t start = 0; start < n; start += len) {
      for (std::size_t k = 0; k < half; ++k) {
        const std::complex<double> t = twiddles[k * stride] * x[start + k + half];
        x[start + k + half] = x[start + k] - t;
        x[start + k] += t;
      }
    }
  }
}

void AnalyzerModel::setTap(std::shared_ptr<const ds::AnalyzerTap> tap) {
  tap_ = std::move(tap);
  cursor_ = tap_ ? tap_->written() : 0;  // from now on
  // Without this the next spectra would mix in sound from the previous tap.
  for (auto& h : history_) std::fill(h.begin(), h.end(), 0.0f);
}

void AnalyzerModel::update(double elapsedS) {
  if (window_.empty()) {
    window_.resize(kFftSize);
    // A Hann window over the full period, so its mean is exactly 0.5; the scale in analyse()
    // relies on that.
    for (int i = 0; i < kFftSize; ++i) window_[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / kFftSize);
    twiddles_.resize(kFftSize / 2);
    for (int k = 0; k < kFftSize / 2; ++k) twiddles_[k] = std::polar(1.0, -2 * std::numbers::pi * k / kFftSize);
    fft_.resize(kFftSize);
    for (auto& s : spectrum_) s.assign(kFftSize / 2 + 1, kSilenceDb);
    for (auto& s : power_) s.assign(kFftSize / 2 + 1, 0.0);
    readDry_.resize(2 * static_cast<std::size_t>(ds::AnalyzerTap::kRingFrames));
    readWet_.resize(readDry_.size());
  }
  int count = 0;
  if (tap_) {
    const std::int64_t first =
        tap_->read(cursor_, ds::AnalyzerTap::kRingFrames, readDry_.data(), readWet_.data(), count);
    // Counted from the position read() returned, so the next read follows the last frame received
    // even if that start differs from the old cursor.
    cursor_ = first + count;
  }
  spectrumChanged_ = true;
  if (count > 0) {
    take(readDry_.data(), readWet_.data(), count, 1.0 / rateHz());
    seen_ += count;
    // seen_ already includes count, so equality means these are the first frames, which are
    // analysed without waiting.
    if (++updatesSinceAnalysis_ >= kAnalyseEvery || seen_ == count) {
      analyse();
      updatesSinceAnalysis_ = 0;
    } else {
      spectrumChanged_ = false;
    }
  } else {
    fall(elapsedS);
  }
}

void AnalyzerModel::take(const float* dry, const float* wet, int frames, double frameS) {
  const float* in[2] = {dry, wet};
  // Per-sample share that makes the mean square cover about 63% of a step within kRmsWindowS,
  // whatever the sample rate.
  const double rmsStep = 1.0 - std::exp(-frameS / kRmsWindowS);
  const double spanS = frames * frameS;
  for (int side = 0; side < 2; ++side) {
    for (int c = 0; c < 2; ++c) {
      Meter& m = meters_[side][c];
      double peak = 0, ms = m.meanSquare;
      for (int i = 0; i < frames; ++i) {
        const double x = in[side][2 * i + c];
        peak = std::max(peak, std::fabs(x));
        ms += rmsStep * (x * x - ms);
      }
      m.meanSquare = ms;
      m.rmsDb = powerToDb(ms);
      const double peakDb = toDb(peak);
      // A louder peak shows at once; a quieter one lets the bar sink by the length of the audio
      // read, not by clock time.
      m.peakDb = std::max(peakDb, m.peakDb - kPeakFallDbPerS * spanS);
      m.holdAge += spanS;
      if (peakDb >= m.holdDb || m.holdAge > kHoldS) {
        m.holdDb = std::max(peakDb, m.peakDb);
        m.holdAge = 0;
      }
      m.clipAge += spanS;
      if (peak >= 1.0) m.clipAge = 0;
      m.clipped = peak >= 1.0 || (m.clipped && m.clipAge <= kClipShowS);
    }
    std::vector<float>& h = history_[side];
    int at = historyAt_;
    // Older frames would only be overwritten in the ring, so they are skipped.
    const int start = std::max(0, frames - kFftSize);
    for (int i = start; i < frames; ++i) {
      h[static_cast<std::size_t>(at)] = 0.5f * (in[side][2 * i] + in[side][2 * i + 1]);
      at = (at + 1) % kFftSize;
    }
    // Both sides start writing at the same index, which keeps dry and wet aligned; it moves on
    // only after the second.
    if (side == Wet) historyAt_ = at;
  }
}

void AnalyzerModel::fall(double elapsedS) {
  for (auto& side : meters_) {
    for (Meter& m : side) {
      m.meanSquare *= std::exp(-elapsedS / kRmsWindowS);
      m.rmsDb = powerToDb(m.meanSquare);
      m.peakDb = std::max(kSilenceDb, m.peakDb - kPeakFallDbPerS * elapsedS);
      m.holdAge += elapsedS;
      if (m.holdAge > kHoldS) m.holdDb = m.peakDb;
      m.clipAge += elapsedS;
      m.clipped = m.clipped && m.clipAge <= kClipShowS;
    }
  }
  // Decibels to a power factor: 0.1 s is a 4 dB fall, so about 0.398 of the power stays.
  const double keep = std::pow(10.0, -kSpectrumFallDbPerS * elapsedS / 10.0);
  for (int side = 0; side < 2; ++side) {
    for (double& power : power_[side]) power *= keep;
    spectrumStale_[side] = true;
  }
}

// Both spectra from one complex transform: dry as the real part, wet as the
// imaginary part, separated by the symmetry of real signals' spectra.
void AnalyzerModel::analyse() {
  for (int i = 0; i < kFftSize; ++i) {
    const int at = (historyAt_ + i) % kFftSize;  // oldest first
    fft_[i] = {history_[Dry][at] * window_[i], history_[Wet][at] * window_[i]};
  }
  fftInPlace(fft_, twiddles_);
  // A full-scale sine on a bin reads 0 dB: |X| = amplitude * sum(window) / 2.
  const double scale = 2.0 / (0.5 * kFftSize);
  for (int k = 0; k <= kFftSize / 2; ++k) {
    const std::complex<double> z = fft_[k];
    // The modulo maps bin 0 to itself instead of one past the end.
    const std::complex<double> zr = std::conj(fft_[(kFftSize - k) % kFftSize]);
    const std::complex<double> dry = 0.5 * (z + zr);
    // With z = D + iW and zr = D - iW, the sum leaves 2D and the difference 2iW, which -i/2 turns
    // into W.
    const std::complex<double> wet = std::complex<double>(0, -0.5) * (z - zr);
    const double power[2] = {std::norm(dry * scale), std::norm(wet * scale)};
    for (int side = 0; side < 2; ++side) {
      double& smoothed = power_[side][k];
      smoothed = kSpectrumKeep * smoothed + (1 - kSpectrumKeep) * power[side];
    }
  }
  spectrumStale_ = {true, true};
}

// The reference is to a cache that a later call may refill, so its values do not stay fixed across
// updates.
const std::vector<double>& AnalyzerModel::spectrumDb(Side side) const {
  if (spectrumStale_[side]) {
    spectrum_[side].resize(power_[side].size());
    for (std::size_t k = 0; k < power_[side].size(); ++k) spectrum_[side][k] = powerToDb(power_[side][k]);
    spectrumStale_[side] = false;
  }
  return spectrum_[side];
}

double AnalyzerModel::spectrumPeakHz(Side side) const {
  const std::vector<double>& s = spectrumDb(side);
  if (s.empty()) return 0;
  const double binHz = static_cast<double>(rateHz()) / kFftSize;
  // Starts at bin 1 or higher, so a constant offset never counts as the peak. On equal levels the
  // lowest bin wins, and the answer is a whole multiple of binHz.
  const int first = std::max(1, static_cast<int>(std::ceil(kMinHz / binHz)));
  int best = first;
  for (int k = first; k < static_cast<int>(s.size()); ++k)
    if (s[k] > s[best]) best = k;
  return best * binHz;
}

}  // namespace velmora::app
