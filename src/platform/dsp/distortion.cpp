// How the distortion is built, and why. Figures: 44.1 kHz, gain 0, band
// 8000/8000 Hz, tones 1-7 kHz up to full scale, every edge; "alias" is the
// strongest line that is not a harmonic of the tone, against the tone.
//
// The curve, T(x) = c(u) / d + b c(u)^5 with the algebraic sigmoid
// c(u) = u / sqrt(1 + u^2), u = d x: its slope at the origin is 1 at every
// drive d and it departs from the straight line only as u^5, so a tone under
// about -55 dBFS at full edge (and anything quiet at lower edges) passes at
// unity, while a loud one saturates towards 1 / d + b. In between, the c^5
// term expands: at full edge a -40 dBFS tone comes out 8.7 dB up, a -30
// dBFS one 21 dB up, a full-scale one 1.9 dB down. The part that goes
// through the band is T(x) - x; subtracting the sigmoid's own slope at the
// origin (d times the dry sound) instead would leave a loud tone in the band
// 36 dB over full scale at full edge.
//
// The top end: b is set so that a full-scale tone's fundamental comes out at
// 0.98 - 0.18 r, r the drive's place in its range in dB (-0.2 dB at edge 0,
// -1.9 dB at full edge), or so that T(1) = 1 if that gives less. The room
// below full scale holds the harmonics the band adds; at T(1) = 1 a
// square-like output peaked at 1.25, and the output's hard clip at full
// scale, working at the base rate, made the loudest aliases of all (-25 to
// -35 dBc).
//
// The drive: since T stays straight up to its knee, it needs more drive than
// a plain sigmoid for the same distortion. The drive rises as the square root
// of edge, which keeps the distortion of a -6 dBFS tone growing with edge
// about as a plain sigmoid's did with a straight rise in dB (THD at 1 kHz with
// the default band: 0.4, 2.4, 5.2, 28, 39, 42 % at edge 0, 15, 25, 50, 75,
// 100).
//
// Anti-aliasing: four times the rate, with first-order antiderivative
// anti-aliasing in a closed form that stays exact when successive samples
// are close (c and c^5 both integrate in sqrt(1 + u^2)). Worst alias -63
// dBc at 44.1 kHz, -65 dBc at 48 kHz. Weighed and left: a second-order
// antiderivative (asinh, and a fallback for near-equal samples, dearer than
// the whole budget); eight times the rate with cheaper half-band stages
// (doubles the curve's cost, the largest part); the cheap shortcut
// (average of c)^5 for the c^5 term (-34 dBc).
//
// The dry reference: the 4x filters, up and down with nothing in between,
// are an all-pass delaying 3.56 frames at low frequencies. The dry sound
// takes 3 frames and a first-order all-pass (within -29 dB of them up to
// 7 kHz) instead of a second way down (5 of the 15 all-pass sections per
// frame). A quiet tone does not depend on the match at all; it keeps a loud
// tone in the band in step with its dry part. Together with the
// short-recursion filter forms (here and in the oversampler), this pays for
// the dearer curve.
#include "platform/dsp/distortion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "platform/dsp/units.h"

namespace velmora::dsp {
namespace {

// The all-pass coefficient for the fraction of a frame that the 4x filters
// delay beyond kDryDelay whole frames (fitted to their phase up to 7 kHz at
// 44.1 kHz; the delay is in frames of the base rate, so it holds at any rate
// for the same share of it).
constexpr double kDryAllpass = 0.212;

// The loudest input the effect takes, +40 dBFS: the curve has long saturated
// there (at full drive u is about 6300, c(u) within 1.3e-8 of 1), and the
// closed form's powers of F stay well inside a float.
constexpr double kCeiling = 100.0;

// sin t at the midpoints of kQuarterSteps equal steps over a quarter period,
// for the fundamentals of the curve's two terms.
constexpr int kQuarterSteps = 64;
const std::array<double, kQuarterSteps> kQuarterSines = [] {
  std::array<double, kQuarterSteps> s{};
  for (int i = 0; i < kQuarterSteps; ++i) s[i] = std::sin((i + 0.5) * std::numbers::pi / (2 * kQuarterSteps));
  return s;
}();

}  // namespace

// On x86-64 the passes are built twice, with everything they call inlined:
// for the baseline and for processors with AVX2 and FMA (x86-64-v3), and the
// loader picks one. The three-operand forms and fused multiply-adds take
// about a fifth off the cost; the two differ only in the last bits of a
// sample. Defined empty beforehand, the macro builds the baseline alone; so
// does ThreadSanitizer, whose instrumented chooser would run before it is
// set up, when the loader resolves the clones.
#if defined(__SANITIZE_THREAD__)
#define VELMORA_DISTORTION_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_DISTORTION_CLONES
#endif
#endif
// Clang takes the clones only on a function's first declaration (the class's),
// so its builds (the fuzzers) make the plain one alone.
#ifndef VELMORA_DISTORTION_CLONES
#if defined(__x86_64__) && defined(__linux__) && defined(__has_attribute) && !defined(__clang__)
#if __has_attribute(target_clones) && __has_attribute(flatten)
#define VELMORA_DISTORTION_CLONES __attribute__((target_clones("arch=x86-64-v3", "default"), flatten))
#endif
#endif
#endif
#ifndef VELMORA_DISTORTION_CLONES
#define VELMORA_DISTORTION_CLONES
#endif

void Distortion::setUp(double sampleRate, int /*maxBlock*/, int /*numChannels*/) {
  sampleRate_ = sampleRate;
  gain_.prepare(sampleRate);
  driveDb_.prepare(sampleRate);
  for (MultiplicativeSmoother* s : {&lowpassHz_, &centerHz_, &bandwidthHz_}) s->prepare(sampleRate);
}

void Distortion::setTargets(const DistortionParams& params) {
  gain_.setTarget(params.gain);
  driveDb_.setTarget(driveDb(params.edge));
  lowpassHz_.setTarget(params.preLowpassCutoff);
  centerHz_.setTarget(params.postEQCenterFrequency);
  bandwidthHz_.setTarget(params.postEQBandwidth);
}

void Distortion::reset() {
  gain_.snapToTarget();
  driveDb_.snapToTarget();
  for (MultiplicativeSmoother* s : {&lowpassHz_, &centerHz_, &bandwidthHz_}) s->snapToTarget();
  lowpassState_.reset();
  bandpassState_.reset();
  oversampler_.reset();
  shaper_.lastX = Float4{};
  shaper_.lastF = Float4{1.0f, 1.0f, 1.0f, 1.0f};
  for (Double2& d : dryDelay_) d = Double2{};
  dryAllpassIn_ = dryAllpassOut_ = Double2{};
  updateCoeffs(0);
}

bool Distortion::moving() const {
  return gain_.isMoving() || driveDb_.isMoving() || lowpassHz_.isMoving() || centerHz_.isMoving() ||
         bandwidthHz_.isMoving();
}

void Distortion::updateCoeffs(int numFrames) {
  lowpass_ = BiquadCoeffs::lowPass(sampleRate_, lowpassHz_.nextValue(numFrames), std::sqrt(0.5));
  const double center = centerHz_.nextValue(numFrames);
  const double bandwidth = std::max(1.0f, bandwidthHz_.nextValue(numFrames));  // > 0 before the first record too
  bandpass_ = BiquadCoeffs::bandPass(sampleRate_, center, center / bandwidth);
  const float driveDb = driveDb_.nextValue(numFrames);
  if (driveDb != shaperDriveDb_) {
    shaperDriveDb_ = driveDb;
    shapeFor(driveDb);
  }
}

void Distortion::shapeFor(float db) {
  const double d = dbToGain(db);
  const auto c = [](double u) { return u / std::sqrt(1.0 + u * u); };
  // Fundamentals of c(d sin t) and c(d sin t)^5 for a full-scale sine: 4/pi
  // times their integral against sin t over a quarter period.
  double fc = 0.0, f5 = 0.0;
  for (const double s : kQuarterSines) {
    const double v = c(d * s), v2 = v * v;
    fc += v * s;
    f5 += v2 * v2 * v * s;
  }
  fc *= 2.0 / kQuarterSteps;
  f5 *= 2.0 / kQuarterSteps;
  // T = c / d + b c^5: b for a full-scale fundamental of 0.98 - 0.18 r, r
  // the drive's place in its range (0..1 in dB), or for T(1) = 1 if that is
  // lower.
  const double r = (db - driveDb(0.0f)) / (driveDb(100.0f) - driveDb(0.0f));
  const double bFundamental = (0.98 - 0.18 * r - fc / d) / f5;
  const double cd = c(d), cd2 = cd * cd;
  const double bPeak = (1.0 - cd / d) / (cd2 * cd2 * cd);
  shaper_.drive = static_cast<float>(d);
  shaper_.bd = static_cast<float>(std::min(bFundamental, bPeak) * d);
}

void Distortion::process(const Block& block) {
  // While a value glides, the filters and the curve follow it every kChunkFrames.
  const bool gliding = moving();
  forEachChunk(block.numFrames, gliding ? kChunkFrames : block.numFrames, [&](int start, int n) {
    if (gliding) updateCoeffs(n);
    run(block, start, n);
  });
}

VELMORA_DISTORTION_CLONES void Distortion::run(const Block& block, int start, int numFrames) {
  const bool stereo = block.numChannels >= 2;
  float* left = block.channels[0] + start;
  float* right = stereo ? block.channels[1] + start : nullptr;

  // The output gain moves in a straight line across the chunk.
  const DbGainRamp::Span gainSpan = gain_.next(numFrames);
  float gain = gainSpan.from;

  // Passes over stretches of up to kPassFrames: low-pass, then what the curve
  // adds at 4x and the band over it, plus the delayed dry sound; each loop is
  // small enough for its state to stay in registers.
  const BiquadCoeffs lp = lowpass_, bp = bandpass_;
  StereoBiquadDf1 pre = lowpassState_, post = bandpassState_;
  Shaper shaper = shaper_;
  Double2 delay[kDryDelay];
  std::copy(dryDelay_, dryDelay_ + kDryDelay, delay);
  Double2 apIn = dryAllpassIn_, apOut = dryAllpassOut_;
  for (int from = 0; from < numFrames; from += kPassFrames) {
    const int n = std::min(kPassFrames, numFrames - from);
    Float2 added[kPassFrames];
    Double2 dry[kPassFrames];
    for (int i = 0; i < n; ++i) {
      Double2 x = pre.process(lp, Double2{left[from + i], stereo ? right[from + i] : 0.0f});
      // The input stage saturates at kCeiling: a chain of gains can bring
      // far more, and the curve's closed form would overflow on it.
      x[0] = std::clamp(x[0], -kCeiling, kCeiling);
      x[1] = std::clamp(x[1], -kCeiling, kCeiling);
      added[i] = __builtin_convertvector(x, Float2);
      // Whole frames through a short line, then the fraction.
      const Double2 late = delay[0];
      for (int k = 0; k + 1 < kDryDelay; ++k) delay[k] = delay[k + 1];
      delay[kDryDelay - 1] = x;
      apOut = (kDryAllpass * late + apIn) - kDryAllpass * apOut;
      apIn = late;
      dry[i] = apOut;
    }
    oversampler_.process(added, n, shaper);
    for (int i = 0; i < n; ++i) {
      gain += gainSpan.step;
      const Double2 y =
          (dry[i] + post.process(bp, __builtin_convertvector(added[i], Double2))) * static_cast<double>(gain);
      left[from + i] = static_cast<float>(y[0]);
      if (stereo) right[from + i] = static_cast<float>(y[1]);
    }
  }
  lowpassState_ = pre;
  bandpassState_ = post;
  shaper_ = shaper;
  std::copy(delay, delay + kDryDelay, dryDelay_);
  dryAllpassIn_ = apIn;
  dryAllpassOut_ = apOut;
}

}  // namespace velmora::dsp
