#include "platform/dsp/fdn_reverb.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "platform/dsp/biquad.h"
#include "platform/dsp/units.h"

namespace velmora::dsp {
namespace {

constexpr std::array<double, FdnReverb::kLines> kDelayMs = {31.3, 36.7, 41.1, 45.3, 50.9, 56.3, 62.1, 68.9};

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

// Gain per pass through a line of `samples` for a decay to -60 dB in t60 s;
// 0 once it is below any audible (or representable) level.
double passGain(double samples, double sampleRate, double t60) {
  const double db = -60.0 * samples / (sampleRate * t60);
  return db < -300.0 ? 0.0 : dbToGain(db);
}

// 4-point Hadamard transform of the lanes (gain 2).
inline Float4 hadamard4(Float4 v) {
  const Float4 a = __builtin_shufflevector(v, v, 1, 0, 3, 2) + v * Float4{1, -1, 1, -1};
  return __builtin_shufflevector(a, a, 2, 3, 0, 1) + a * Float4{1, 1, -1, -1};
}

FdnReverb::Lines toLines(const std::array<float, FdnReverb::kLines>& v) {
  return {Float4{v[0], v[1], v[2], v[3]}, Float4{v[4], v[5], v[6], v[7]}};
}

}  // namespace

void FdnReverb::setUp(double sampleRate, int /*maxBlock*/, int /*numChannels*/) {
  sampleRate_ = sampleRate;
  // Distinct primes are mutually prime, so the lines' echoes never coincide.
  int previous = 0;
  for (int i = 0; i < kLines; ++i) {
    int n = std::max(previous + 1, static_cast<int>(std::lround(msToFrames(kDelayMs[i], sampleRate))));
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

  // The crossover's response at the octave centres 31 Hz .. 16 kHz below
  // Nyquist, for the wet level.
  octaves_ = 0;
  for (double hz = 31.25; hz < 0.45 * sampleRate && octaves_ < static_cast<int>(octaveLowpass_.size()); hz *= 2.0) {
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * hz / sampleRate);
    octaveLowpass_[octaves_++] = (lp.b0 + lp.b1 * z + lp.b2 * z * z) / (1.0 + lp.a1 * z + lp.a2 * z * z);
  }

  for (DbGainRamp* g : {&inGain_, &wet_}) g->prepare(sampleRate);
  for (MultiplicativeSmoother* s : {&reverbTimeMs_, &highFreqRatio_}) s->prepare(sampleRate);
}

void FdnReverb::setTargets(const WavesReverbParams& params) {
  inGain_.setTarget(params.inGain);
  wet_.setTarget(params.reverbMix);
  reverbTimeMs_.setTarget(params.reverbTime);
  highFreqRatio_.setTarget(params.highFreqRTRatio);
}

void FdnReverb::reset() {
  for (DbGainRamp* g : {&inGain_, &wet_}) g->snapToTarget();
  for (MultiplicativeSmoother* s : {&reverbTimeMs_, &highFreqRatio_}) s->snapToTarget();
  std::fill(memory_.begin(), memory_.end(), Lines{});
  now_ = 0;
  z1_ = z2_ = Lines{};
  dry_ = std::sqrt(std::max(0.0f, 1.0f - wet_.gain() * wet_.gain()));
  updateDecay(0);
}

bool FdnReverb::moving() const {
  return inGain_.isMoving() || wet_.isMoving() || reverbTimeMs_.isMoving() || highFreqRatio_.isMoving();
}

void FdnReverb::updateDecay(int numFrames) {
  const double t60 = std::max(1e-6, reverbTimeMs_.nextValue(numFrames) / 1000.0);
  const double ratio = std::clamp(static_cast<double>(highFreqRatio_.nextValue(numFrames)), 1e-3, 1.0);
  std::array<float, kLines> low{}, share{};
  for (int i = 0; i < kLines; ++i) {
    // g_hi / g_lo is the high band's extra loss over the line; it stays
    // defined when g_lo itself underflows.
    low[i] = static_cast<float>(passGain(delay_[i], sampleRate_, t60));
    share[i] = static_cast<float>(passGain(delay_[i] * (1.0 / ratio - 1.0), sampleRate_, t60));
  }
  // Energy of the wet output for an impulse, per octave band: the taps' sum
  // carries kLines |S|^2 per pass, and each pass keeps g_lo^2 |S|^2 of it
  // (S: the tone shaping at the band). Scaled so that pink noise (equal
  // energy per octave) comes out at its own level.
  double energy = 0.0;
  for (int band = 0; band < octaves_; ++band) {
    const std::complex<double> lp = octaveLowpass_[band];
    double shaped = 0.0, kept = 0.0;
    for (int i = 0; i < kLines; ++i) {
      const double s2 = std::norm(lp + static_cast<double>(share[i]) * (1.0 - lp));
      shaped += s2 / kLines;
      kept += static_cast<double>(low[i]) * low[i] * s2 / kLines;
    }
    energy += kLines * shaped / (1.0 - kept) / octaves_;
  }
  wetScale_ = static_cast<float>(1.0 / std::sqrt(energy));
  for (float& g : low) g *= static_cast<float>(1.0 / std::sqrt(kLines));  // makes the matrix orthogonal
  gainLow_ = toLines(low);
  highShare_ = toLines(share);
}

void FdnReverb::process(const Block& block) {
  // While a value glides, the decay and the gains follow it every kChunkFrames.
  forEachChunk(block.numFrames, moving() ? kChunkFrames : block.numFrames, [&](int start, int n) {
    if (reverbTimeMs_.isMoving() || highFreqRatio_.isMoving()) updateDecay(n);
    run(block, start, n);
  });
}

void FdnReverb::run(const Block& block, int start, int numFrames) {
  const bool stereo = block.numChannels >= 2;
  float* left = block.channels[0] + start;
  float* right = stereo ? block.channels[1] + start : nullptr;

  // Gains move in straight lines across the chunk; the dry part takes the
  // power the wet part leaves.
  const bool mixMoving = wet_.isMoving();
  const DbGainRamp::Span inSpan = inGain_.next(numFrames), wetSpan = wet_.next(numFrames);
  const float dryEnd = mixMoving ? std::sqrt(std::max(0.0f, 1.0f - wet_.gain() * wet_.gain())) : dry_;
  const float dryStep = (dryEnd - dry_) / static_cast<float>(numFrames);
  float in = inSpan.from, wet = wetSpan.from, dry = dry_;
  // Two uncorrelated inputs each bring their energy to each output.
  const float outScale = wetScale_ * (stereo ? std::numbers::sqrt2_v<float> / 2.0f : 1.0f);

  // Local copies keep the state in registers through the loop.
  const Float4 b0 = Float4{} + b0_, b1 = Float4{} + b1_, a1 = Float4{} + a1_, a2 = Float4{} + a2_;
  const Lines gainLow = gainLow_, share = highShare_;
  Lines z1 = z1_, z2 = z2_;
  Lines* memory = memory_.data();
  const std::size_t mask = mask_;
  std::size_t now = now_;
  // Line k's output is what was written into it delay_[k] frames ago; the
  // slot about to be written is now + 1.
  std::array<std::size_t, kLines> age;
  for (int k = 0; k < kLines; ++k) age[k] = static_cast<std::size_t>(delay_[k] - 1);

  for (int i = 0; i < numFrames; ++i) {
    in += inSpan.step;
    wet += wetSpan.step;
    dry += dryStep;
    const float xl = left[i] * in;
    const float xr = stereo ? right[i] * in : 0.0f;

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
  dry_ = dryEnd;
}

}  // namespace velmora::dsp
