#include "platform/resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <string>

#include "platform/dsp/simd.h"

namespace velmora::ds::engine {
namespace {

using dsp::Float4;

constexpr double kStopbandDb = 120;  // rejection of images and aliases
constexpr double kPassband = 0.91;   // flat band, as a share of the lower Nyquist frequency
constexpr int kMaxTaps = 1024;       // per phase; more (strong downsampling) goes to libsamplerate
constexpr int kInputRoom = 512;      // history frames beyond the taps, filled per copy

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x) {
  const double q = x * x / 4;
  double sum = 1, term = 1;
  for (int k = 1; k < 500 && term > sum * 1e-17; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

// Taps per phase of a Kaiser-windowed sinc whose transition band runs from
// kPassband to 2 - kPassband of the lower Nyquist frequency (Kaiser's length
// estimate), rounded up to a multiple of 8 for the vector loop.
int tapsFor(int inRateHz, int outRateHz) {
  const double lower = std::min(1.0, static_cast<double>(outRateHz) / inRateHz);  // of the input rate
  const double width = (1 - kPassband) * lower;                                   // cycles per input frame
  const double taps = (kStopbandDb - 7.95) / (2.285 * 2 * std::numbers::pi * width);
  return (static_cast<int>(std::ceil(taps)) + 7) / 8 * 8;
}

Float4 load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

Resampler::Resampler() = default;

Resampler::~Resampler() {
  if (state_) src_delete(state_);
}

Status Resampler::prepare(int channels, int inRateHz, int outRateHz, Method method) {
  if (channels < 1 || inRateHz <= 0 || outRateHz <= 0)
    return Status::failure(
        DSERR_BADFORMAT, "cannot convert " + std::to_string(inRateHz) + " Hz to " + std::to_string(outRateHz) + " Hz");
  if (state_) src_delete(state_);  // prepared before: start over
  state_ = nullptr;
  channels_ = channels;
  ratio_ = static_cast<double>(outRateHz) / inRateHz;
  const int common = std::gcd(inRateHz, outRateHz);
  const int up = outRateHz / common, down = inRateHz / common;  // L and M
  const int taps = tapsFor(inRateHz, outRateHz);
  const bool polyphaseFits = channels <= 2 && up <= kMaxPhases && taps <= kMaxTaps;
  if (method == Method::Auto) method = polyphaseFits ? Method::Polyphase : Method::SincFastest;
  if (method == Method::Polyphase && !polyphaseFits)
    return Status::failure(DSERR_BADFORMAT, "no polyphase filter for " + std::to_string(inRateHz) + " Hz to " +
                                                std::to_string(outRateHz) + " Hz");
  method_ = method;

  if (method_ != Method::Polyphase) {
    if (!src_is_valid_ratio(ratio_))
      return Status::failure(DSERR_BADFORMAT, "cannot convert " + std::to_string(inRateHz) + " Hz to " +
                                                  std::to_string(outRateHz) + " Hz");
    int error = 0;
    state_ = src_new(method_ == Method::SincMedium ? SRC_SINC_MEDIUM_QUALITY : SRC_SINC_FASTEST, channels, &error);
    if (!state_) return Status::failure(DSERR_OUTOFMEMORY, std::string("rate converter: ") + src_strerror(error));
    return Status::success();
  }

  phases_ = up;
  stepWhole_ = down / up;
  stepPhase_ = down % up;
  taps_ = taps;
  // Row `phase`, tap j weighs history frame base + j for an output at
  // history time base + taps/2 - 1 + phase/L: distance taps/2 - 1 - j + phase/L.
  const double cutoff = 0.5 * std::min(1.0, ratio_);  // cycles per input frame, mid-transition
  const double half = taps_ / 2.0;
  const double beta = 0.1102 * (kStopbandDb - 8.7);
  const double windowScale = 1 / besselI0(beta);
  coefficients_.assign(static_cast<std::size_t>(phases_) * taps_, 0.0f);
  std::vector<double> row(static_cast<std::size_t>(taps_));
  for (int phase = 0; phase < phases_; ++phase) {
    double sum = 0;
    for (int j = 0; j < taps_; ++j) {
      const double d = half - 1 - j + static_cast<double>(phase) / phases_;
      const double x = 2 * cutoff * d;
      const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double r = d / half;
      const double window = besselI0(beta * std::sqrt(std::max(0.0, 1 - r * r))) * windowScale;
      row[static_cast<std::size_t>(j)] = sinc * window;
      sum += row[static_cast<std::size_t>(j)];
    }
    // Each phase passes a constant exactly: no ripple of the level from one
    // output frame to the next.
    float* to = coefficients_.data() + static_cast<std::ptrdiff_t>(phase) * taps_;
    for (int j = 0; j < taps_; ++j) to[j] = static_cast<float>(row[static_cast<std::size_t>(j)] / sum);
  }
  for (int c = 0; c < channels_; ++c) history_[c].assign(static_cast<std::size_t>(taps_ + kInputRoom), 0.0f);
  reset();
  return Status::success();
}

void Resampler::process(const float* in, long inFrames, float* out, long outFrames, long& usedFrames,
                        long& madeFrames) {
  if (method_ != Method::Polyphase) {
    SRC_DATA data{};
    data.data_in = in;
    data.data_out = out;
    data.input_frames = inFrames;
    data.output_frames = outFrames;
    data.src_ratio = ratio_;
    data.end_of_input = 0;
    // Errors can only come from bad arguments, which the caller rules out; on
    // one, the whole input counts as used, so the caller's loop moves on, and
    // nothing is made: that stretch becomes silence.
    if (src_process(state_, &data) != 0) {
      usedFrames = inFrames;
      madeFrames = 0;
      return;
    }
    usedFrames = data.input_frames_used;
    madeFrames = data.output_frames_gen;
    return;
  }

  const int capacity = taps_ + kInputRoom;
  long used = 0, made = 0;
  for (;;) {
    while (made < outFrames && base_ + taps_ <= filled_) {
      makeFrame(out + made * channels_);
      ++made;
      base_ += stepWhole_;
      phase_ += stepPhase_;
      if (phase_ >= phases_) {
        phase_ -= phases_;
        ++base_;
      }
    }
    if (made == outFrames || used == inFrames) break;
    if (filled_ == capacity) {
      // Fewer than taps_ frames are still needed: move them to the front.
      // (A step is at most taps_ frames, so base_ never passes filled_.)
      for (int c = 0; c < channels_; ++c)
        std::memmove(history_[c].data(), history_[c].data() + base_, sizeof(float) * (filled_ - base_));
      filled_ -= base_;
      base_ = 0;
    }
    const long take = std::min<long>(inFrames - used, capacity - filled_);
    takeInput(in + used * channels_, take);
    used += take;
  }
  usedFrames = used;
  madeFrames = made;
}

void Resampler::takeInput(const float* in, long frames) {
  float* to0 = history_[0].data() + filled_;
  if (channels_ == 1) {
    std::memcpy(to0, in, sizeof(float) * static_cast<std::size_t>(frames));
  } else {
    float* to1 = history_[1].data() + filled_;
    for (long i = 0; i < frames; ++i) {
      to0[i] = in[2 * i];
      to1[i] = in[2 * i + 1];
    }
  }
  filled_ += static_cast<int>(frames);
}

// One output frame: the current phase's row against the history under it.
void Resampler::makeFrame(float* out) {
  const float* c = coefficients_.data() + static_cast<std::ptrdiff_t>(phase_) * taps_;
  const float* x0 = history_[0].data() + base_;
  if (channels_ == 1) {
    Float4 a = {}, b = {};
    for (int j = 0; j < taps_; j += 8) {
      a += load4(c + j) * load4(x0 + j);
      b += load4(c + j + 4) * load4(x0 + j + 4);
    }
    out[0] = dsp::sum4(a + b);
    return;
  }
  const float* x1 = history_[1].data() + base_;
  Float4 a0 = {}, b0 = {}, a1 = {}, b1 = {};
  for (int j = 0; j < taps_; j += 8) {
    const Float4 ca = load4(c + j), cb = load4(c + j + 4);
    a0 += ca * load4(x0 + j);
    b0 += cb * load4(x0 + j + 4);
    a1 += ca * load4(x1 + j);
    b1 += cb * load4(x1 + j + 4);
  }
  out[0] = dsp::sum4(a0 + b0);
  out[1] = dsp::sum4(a1 + b1);
}

void Resampler::reset() {
  if (method_ != Method::Polyphase) {
    if (state_) src_reset(state_);
    return;
  }
  // The output starts at input frame 0, with silence before it under the taps.
  filled_ = taps_ / 2 - 1;
  for (int c = 0; c < channels_; ++c) std::fill(history_[c].begin(), history_[c].begin() + filled_, 0.0f);
  base_ = 0;
  phase_ = 0;
}

}  // namespace velmora::ds::engine
