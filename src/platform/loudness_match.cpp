/*
 * Measures loudness and true peak of a dry and a wet signal, and works out the gain that brings
 * the dry one to the wet one's loudness. Each update() takes the new frames from the tap, feeds
 * both sides through take(), and on some calls refreshes the figures and moves gainDb_ towards the
 * short-term difference, which dryGain() returns as a factor. setTap() has to come first, as
 * update() does nothing without a tap.
 */
#include "platform/loudness_match.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/dsp/denormals.h"
#include "platform/dsp/simd.h"

namespace velmora::ds {
namespace {

double toDb(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -HUGE_VAL; }

ebur128_state* meter(void* state) { return static_cast<ebur128_state*>(state); }

// A missing state or a failed measurement reads as minus infinity, which update() treats as
// silence.
double loudnessOf(ebur128_state* state, int (*measure)(ebur128_state*, double*)) {
  double lufs = -HUGE_VAL;
  if (!state || measure(state, &lufs) != EBUR128_SUCCESS) return -HUGE_VAL;
  return lufs;
}

}  // namespace

// ---- true peak ------------------------------------------------------------------------

// A windowed sinc (Blackman) at the original rate's half band, 48 taps, cut
// into four phases of 12, each scaled to pass a constant unchanged.
TruePeakMeter::TruePeakMeter() {
  constexpr int n = kPhases * kTaps;
  constexpr double centre = (n - 1) / 2.0;
  for (int p = 0; p < kPhases; ++p) {
    double sum = 0;
    std::array<double, kTaps> phase{};
    for (int k = 0; k < kTaps; ++k) {
      // Phase p takes every fourth tap of the long filter: phase 1 gets 1, 5, 9 and so on up to
      // 45.
      const int i = p + kPhases * k;
      const double t = (i - centre) / kPhases;
      const double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
      const double u = (i + 0.5) / n;
      const double window = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * u) + 0.08 * std::cos(4 * std::numbers::pi * u);
      phase[static_cast<std::size_t>(k)] = sinc * window;
      sum += sinc * window;
    }
    // Stored newest-last, to meet the history window in order.
    for (int k = 0; k < kTaps; ++k)
      coefficients_[static_cast<std::size_t>(kTaps - 1 - k)][static_cast<std::size_t>(p)] =
          static_cast<float>(phase[static_cast<std::size_t>(k)] / sum);
  }
}

void TruePeakMeter::reset() {
  for (auto& h : history_) h.fill(0.0f);
  peak_ = 0;
}

// Per channel, the frames after the last call's final kTaps - 1 in one
// line, so that every output is one run of kTaps vector steps.
void TruePeakMeter::add(const float* stereo, int frames) {
  using dsp::Float4;
  // One vector per tap with a phase in each lane, so one multiplication by a sample serves all
  // four outputs.
  Float4 coefficients[kTaps];
  for (int k = 0; k < kTaps; ++k)
    for (int p = 0; p < kPhases; ++p) coefficients[k][p] = coefficients_[static_cast<std::size_t>(k)][static_cast<std::size_t>(p)];
  // Output i reads line_[i] to line_[i + kTaps - 1], the last being frame i itself, so frame 0
  // needs kTaps - 1 older samples in front.
  line_.resize(static_cast<std::size_t>(frames + kTaps - 1));
  Float4 top = {0, 0, 0, 0};
  for (int c = 0; c < 2; ++c) {
    std::array<float, kTaps - 1>& history = history_[static_cast<std::size_t>(c)];
    std::copy(history.begin(), history.end(), line_.begin());
    for (int i = 0; i < frames; ++i) line_[static_cast<std::size_t>(kTaps - 1 + i)] = stereo[2 * i + c];
    const float* x = line_.data();
    // Two outputs at a time, each summed in two halves: four independent
    // chains of additions, so the loop waits less on each addition.
    int i = 0;
    // The inner loop takes taps in pairs and so needs kTaps to be even. An odd last frame is left
    // to the loop below: 5 frames run as 0-1, 2-3, then 4.
    for (; i + 1 < frames; i += 2) {
      Float4 a0 = {0, 0, 0, 0}, a1 = a0, b0 = a0, b1 = a0;  // the four phases at once
      for (int k = 0; k < kTaps; k += 2) {
        a0 += coefficients[k] * x[i + k];
        a1 += coefficients[k + 1] * x[i + k + 1];
        b0 += coefficients[k] * x[i + 1 + k];
        b1 += coefficients[k + 1] * x[i + 2 + k];
      }
      const Float4 ya = a0 + a1, yb = b0 + b1;
      top = dsp::max4(top, dsp::max4(dsp::max4(ya, -ya), dsp::max4(yb, -yb)));
    }
    for (; i < frames; ++i) {
      Float4 y = {0, 0, 0, 0};
      for (int k = 0; k < kTaps; ++k) y += coefficients[k] * x[i + k];
      top = dsp::max4(top, dsp::max4(y, -y));
    }
    // Taken from the end of line_, not of the input, so a short call keeps part of the old
    // history: after 3 frames, 8 of the 11 samples are old ones.
    std::copy(line_.end() - (kTaps - 1), line_.end(), history.begin());
  }
  peak_ = std::max({peak_, static_cast<double>(top[0]), static_cast<double>(top[1]), static_cast<double>(top[2]),
                    static_cast<double>(top[3])});
}

// ---- loudness and the match -------------------------------------------------------------

LoudnessMatch::LoudnessMatch() = default;

LoudnessMatch::~LoudnessMatch() {
  for (void* state : states_) {
    ebur128_state* s = meter(state);
    if (s) ebur128_destroy(&s);
  }
}

// Starts at the tap's present write position, so earlier frames are not measured, and forgets the
// match, so the next usable figures set the gain in one jump.
void LoudnessMatch::setTap(std::shared_ptr<const AnalyzerTap> tap) {
  tap_ = std::move(tap);
  cursor_ = tap_ ? tap_->written() : 0;
  matched_ = false;
  gainDb_ = 0;
  restart();
}

// Begins the measurement afresh but leaves gainDb_, matched_ and the cursor alone, so the gain
// glides on from where it was. The histogram mode keeps the integrated loudness in fixed memory
// however long it runs.
void LoudnessMatch::restart() {
  for (void*& state : states_) {
    ebur128_state* s = meter(state);
    if (s) ebur128_destroy(&s);
    state = nullptr;
    if (tap_)
      state = ebur128_init(2, static_cast<unsigned long>(tap_->rateHz()),
                           EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
  }
  for (TruePeakMeter& meter : peaks_) meter.reset();
  figures_ = {};
  figured_ = false;
}

// Only a change from off to on clears the meters, as their history would otherwise join samples
// from before the gap to new ones.
void LoudnessMatch::measureTruePeak(bool on) {
  if (on && !truePeak_)
    for (TruePeakMeter& meter : peaks_) meter.reset();
  truePeak_ = on;
}

void LoudnessMatch::update(double elapsedS) {
  if (!tap_) return;
  if (readDry_.empty()) {
    readDry_.resize(2 * static_cast<std::size_t>(AnalyzerTap::kRingFrames));
    readWet_.resize(readDry_.size());
  }
  int count = 0;
  const std::int64_t first = tap_->read(cursor_, AnalyzerTap::kRingFrames, readDry_.data(), readWet_.data(), count);
  // Counted from the start that read() reports, so the position stays right should it differ from
  // the old cursor.
  cursor_ = first + count;
  if (count > 0) take(readDry_.data(), readWet_.data(), count);
  sinceFiguresS_ += elapsedS;
  framesSinceFigures_ += count;
  // Until the first match every update computes figures; afterwards only each kFiguresEvery-th
  // does, while the metering above still runs every time.
  if (++updates_ % kFiguresEvery != 0 && matched_) return;
  if (framesSinceFigures_ == 0 && figured_) return;  // nothing new: figures and gain hold, and cost nothing
  // The gain step must cover all the time since the last figures: three updates of 0.02 s make one
  // step of 0.06 s.
  elapsedS = sinceFiguresS_;
  sinceFiguresS_ = 0;
  framesSinceFigures_ = 0;
  figured_ = true;
  for (int side = 0; side < 2; ++side) {
    ebur128_state* state = meter(states_[static_cast<std::size_t>(side)]);
    Figures& f = figures_[static_cast<std::size_t>(side)];
    {
      f.momentaryLufs = loudnessOf(state, ebur128_loudness_momentary);
      f.shortTermLufs = loudnessOf(state, ebur128_loudness_shortterm);
      f.integratedLufs = loudnessOf(state, ebur128_loudness_global);
    }
    f.truePeakDbtp = truePeak_ ? toDb(peaks_[static_cast<std::size_t>(side)].peak()) : -HUGE_VAL;
  }

  const double dry = figures_[Dry].shortTermLufs;
  const double wet = figures_[Wet].shortTermLufs;
  // Written as negated comparisons so that a NaN also holds the gain.
  if (!(dry > kGateLufs) || !(wet > kGateLufs)) return;  // silence: the gain holds
  // Dry at -20 and wet at -14 LUFS ask for +6 dB on the dry side, within the limits.
  const double target = std::clamp(wet - dry, kMaxCutDb, kMaxBoostDb);
  if (!matched_) {
    gainDb_ = target;
    matched_ = true;
    return;
  }
  // The exponential makes the glide independent of how often this runs: after kMatchTimeS about
  // 63% of the gap is closed, unless the slew limit below holds it back.
  const double toward = (target - gainDb_) * (1.0 - std::exp(-elapsedS / kMatchTimeS));
  const double slew = kMatchSlewDbPerS * elapsedS;
  gainDb_ += std::clamp(toward, -slew, slew);
}

void LoudnessMatch::take(const float* dry, const float* wet, int frames) {
  const dsp::ScopedNoDenormals noDenormals;  // the K-weighting filters decay into silence
  // This order must agree with the Dry and Wet indexes update() uses on figures_.
  const float* in[2] = {dry, wet};
  for (int side = 0; side < 2; ++side) {
    if (states_[static_cast<std::size_t>(side)])
      ebur128_add_frames_float(meter(states_[static_cast<std::size_t>(side)]), in[side], static_cast<std::size_t>(frames));
    if (truePeak_) peaks_[static_cast<std::size_t>(side)].add(in[side], frames);
  }
}

// A gain of 0 dB gives 1, and +6 dB about 2.
float LoudnessMatch::dryGain() const { return static_cast<float>(std::pow(10.0, gainDb_ / 20.0)); }

}  // namespace velmora::ds
