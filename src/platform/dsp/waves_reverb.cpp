#include "platform/dsp/waves_reverb.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/dsp/biquad.h"
#include "platform/dsp/denormals.h"

namespace velmora::dsp {
namespace {

constexpr std::array<double, WavesReverb::kLines> kDelayMs = {31.3, 36.7, 41.1, 45.3,
                                                              50.9, 56.3, 62.1, 68.9};

// Signs with which each input feeds, and each output reads, the lines (lanes
// 0-3, then 4-7): rows of a Hadamard matrix, so the two channels stay apart.
constexpr Float4 kInLeftLo = {1, -1, 1, -1}, kInLeftHi = {1, -1, 1, -1};
constexpr Float4 kInRightLo = {1, 1, -1, -1}, kInRightHi = {1, 1, -1, -1};
constexpr Float4 kOutLeftLo = {1, 1, 1, 1}, kOutLeftHi = {-1, -1, -1, -1};
constexpr Float4 kOutRightLo = {1, -1, -1, 1}, kOutRightHi = {-1, 1, 1, -1};

bool isPrime(int n) {
  if (n < 2) return false;
  for (int d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

float dbToGain(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

// Gain per pass through a line of `samples` for a decay to -60 dB in t60 s;
// 0 once it is below any audible (or representable) level.
double passGain(double samples, double sampleRate, double t60) {
  const double db = -60.0 * samples / (sampleRate * t60);
  return db < -300.0 ? 0.0 : std::pow(10.0, db / 20.0);
}

// 4-point Hadamard transform of the lanes (gain 2).
inline Float4 hadamard4(Float4 v) {
  const Float4 a = __builtin_shufflevector(v, v, 1, 0, 3, 2) + v * Float4{1, -1, 1, -1};
  return __builtin_shufflevector(a, a, 2, 3, 0, 1) + a * Float4{1, 1, -1, -1};
}

float& lane(WavesReverb::Lines& l, int i) { return i < 4 ? l.lo[i] : l.hi[i - 4]; }

}  // namespace

void WavesReverb::prepare(double sampleRate, int /*maxBlock*/, int /*numChannels*/) {
  sampleRate_ = sampleRate;
  // Distinct primes are mutually prime, so the lines' echoes never coincide.
  int previous = 0;
  for (int i = 0; i < kLines; ++i) {
    int n = std::max(previous + 1, static_cast<int>(std::lround(kDelayMs[i] * sampleRate / 1000.0)));
    while (!isPrime(n)) ++n;
    delay_[i] = previous = n;
  }
  std::size_t size = 1;
  while (size < static_cast<std::size_t>(delay_.back()) + 1) size <<= 1;
  memory_.assign(size, Lines{});
  mask_ = size - 1;

  const double crossover = std::min(kCrossoverHz, 0.25 * sampleRate);
  const BiquadCoeffs lp = BiquadCoeffs::lowPass(sampleRate, crossover, std::sqrt(0.5));
  b0_ = static_cast<float>(lp.b0);
  b1_ = static_cast<float>(lp.b1);
  a1_ = static_cast<float>(lp.a1);
  a2_ = static_cast<float>(lp.a2);

  for (LinearSmoother* s : {&inGainDb_, &mixDb_}) s->prepare(sampleRate);
  for (MultiplicativeSmoother* s : {&reverbTimeMs_, &highFreqRatio_}) s->prepare(sampleRate);
  hasParams_ = false;
  reset();
}

void WavesReverb::setParams(const ds::WavesReverbParams& params) {
  inGainDb_.setTarget(params.inGain);
  mixDb_.setTarget(params.reverbMix);
  reverbTimeMs_.setTarget(params.reverbTime);
  highFreqRatio_.setTarget(params.highFreqRTRatio);
  if (!hasParams_) {  // the first record applies at once
    hasParams_ = true;
    reset();
  }
}

void WavesReverb::reset() {
  for (LinearSmoother* s : {&inGainDb_, &mixDb_}) s->snapToTarget();
  for (MultiplicativeSmoother* s : {&reverbTimeMs_, &highFreqRatio_}) s->snapToTarget();
  std::fill(memory_.begin(), memory_.end(), Lines{});
  now_ = 0;
  z1_ = z2_ = Lines{};
  inGain_ = dbToGain(inGainDb_.current());
  wet_ = dbToGain(mixDb_.current());
  dry_ = std::sqrt(std::max(0.0f, 1.0f - wet_ * wet_));
  updateDecay(0);
}

bool WavesReverb::moving() const {
  return inGainDb_.isMoving() || mixDb_.isMoving() || reverbTimeMs_.isMoving() ||
         highFreqRatio_.isMoving();
}

void WavesReverb::updateDecay(int numFrames) {
  const double t60 = std::max(1e-6, reverbTimeMs_.nextValue(numFrames) / 1000.0);
  const double ratio = std::clamp(static_cast<double>(highFreqRatio_.nextValue(numFrames)), 1e-3, 1.0);
  const double norm = 1.0 / std::sqrt(static_cast<double>(kLines));  // makes the matrix orthogonal
  double meanEnergy = 0.0;
  for (int i = 0; i < kLines; ++i) {
    // g_hi / g_lo is the high band's extra loss over the line; it stays
    // defined when g_lo itself underflows.
    const double low = passGain(delay_[i], sampleRate_, t60);
    const double extra = passGain(delay_[i] * (1.0 / ratio - 1.0), sampleRate_, t60);
    lane(gainLow_, i) = static_cast<float>(low * norm);
    lane(highShare_, i) = static_cast<float>(extra);
    meanEnergy += low * low / kLines;
  }
  // The taps' sum over all passes carries kLines / (1 - g^2) times the energy
  // of an impulse.
  wetScale_ = static_cast<float>(std::sqrt((1.0 - meanEnergy) / kLines));
}

void WavesReverb::process(const Block& block) {
  ScopedNoDenormals noDenormals;
  if (!moving()) {
    run(block, 0, block.numFrames);
    return;
  }
  for (int start = 0; start < block.numFrames; start += kChunkFrames) {
    const int n = std::min(kChunkFrames, block.numFrames - start);
    if (reverbTimeMs_.isMoving() || highFreqRatio_.isMoving()) updateDecay(n);
    run(block, start, n);
  }
}

void WavesReverb::run(const Block& block, int start, int numFrames) {
  const bool stereo = block.numChannels >= 2;
  float* left = block.channels[0] + start;
  float* right = stereo ? block.channels[1] + start : nullptr;

  // Gains move in straight lines across the chunk.
  const float inEnd = inGainDb_.isMoving() ? dbToGain(inGainDb_.nextValue(numFrames)) : inGain_;
  float wetEnd = wet_, dryEnd = dry_;
  if (mixDb_.isMoving()) {
    wetEnd = dbToGain(mixDb_.nextValue(numFrames));
    dryEnd = std::sqrt(std::max(0.0f, 1.0f - wetEnd * wetEnd));
  }
  const float step = 1.0f / static_cast<float>(numFrames);
  const float inStep = (inEnd - inGain_) * step, wetStep = (wetEnd - wet_) * step,
              dryStep = (dryEnd - dry_) * step;
  float in = inGain_, wet = wet_, dry = dry_;
  // Two uncorrelated inputs each bring their energy to each output.
  const float outScale = wetScale_ * (stereo ? std::numbers::sqrt2_v<float> / 2.0f : 1.0f);

  // Local copies keep the state in registers through the loop.
  const Float4 b0 = Float4{} + b0_, b1 = Float4{} + b1_, a1 = Float4{} + a1_, a2 = Float4{} + a2_;
  const Lines gainLow = gainLow_, share = highShare_;
  Lines z1 = z1_, z2 = z2_;
  Lines* memory = memory_.data();
  const std::size_t mask = mask_;
  std::size_t now = now_;
  std::array<std::size_t, kLines> age;
  for (int k = 0; k < kLines; ++k) age[k] = static_cast<std::size_t>(delay_[k]);

  for (int i = 0; i < numFrames; ++i) {
    in += inStep;
    wet += wetStep;
    dry += dryStep;
    const float xl = left[i] * in;
    const float xr = stereo ? right[i] * in : 0.0f;

    // Each line's output: its own input delay_[k] steps ago.
    const float* base = reinterpret_cast<const float*>(memory);
    auto out = [&](int k) { return base[((now - age[k]) & mask) * kLines + k]; };
    const Lines raw = {Float4{out(0), out(1), out(2), out(3)}, Float4{out(4), out(5), out(6), out(7)}};

    // Absorption: crossover low-pass, then the high band's share back in.
    Lines tap;
    const Float4 lowLo = b0 * raw.lo + z1.lo, lowHi = b0 * raw.hi + z1.hi;
    z1.lo = b1 * raw.lo - a1 * lowLo + z2.lo;
    z1.hi = b1 * raw.hi - a1 * lowHi + z2.hi;
    z2.lo = b0 * raw.lo - a2 * lowLo;
    z2.hi = b0 * raw.hi - a2 * lowHi;
    tap.lo = lowLo + share.lo * (raw.lo - lowLo);
    tap.hi = lowHi + share.hi * (raw.hi - lowHi);

    const float yl = sum4(kOutLeftLo * tap.lo + kOutLeftHi * tap.hi);
    const float yr = sum4(kOutRightLo * tap.lo + kOutRightHi * tap.hi);

    // Decay, then the 8-point Hadamard matrix: [H4 H4; H4 -H4].
    const Float4 v0 = gainLow.lo * tap.lo, v1 = gainLow.hi * tap.hi;
    const Float4 h0 = hadamard4(v0 + v1), h1 = hadamard4(v0 - v1);
    now = (now + 1) & mask;
    memory[now] = {h0 + kInLeftLo * xl + kInRightLo * xr, h1 + kInLeftHi * xl + kInRightHi * xr};

    left[i] = dry * xl + wet * outScale * yl;
    if (stereo) right[i] = dry * xr + wet * outScale * yr;
  }
  now_ = now;
  z1_ = z1;
  z2_ = z2;
  inGain_ = inEnd;
  wet_ = wetEnd;
  dry_ = dryEnd;
}

}  // namespace velmora::dsp
