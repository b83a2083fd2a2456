#include "platform/dsp/compressor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/dsp/simd.h"
#include "platform/dsp/units.h"

namespace velmora::dsp {
namespace {

constexpr float kDbPerLog2 = 6.0205999f;    // 20 log10(2)
constexpr float kReductionFloorDb = 1e-5f;  // below this the reduction is taken as none
constexpr double kPredelayFadeMs = 10.0;    // crossfade when the predelay changes

// The parts of the detector without recursion run four frames at a time and
// without branches (the level's comparisons go either way from sample to
// sample).

// log2 of positive normal floats, within 2e-6: the exponent from the bits,
// shifted so that the mantissa m lies in [sqrt(1/2), sqrt(2)), and for m the
// series of log2(m) = (2 / ln 2) atanh(t), t = (m - 1) / (m + 1), |t| < 0.172.
inline Float4 log2x4(Float4 x) {
  const Int4 bits = reinterpret_cast<Int4>(x);
  const Int4 exponent = (bits - 0x3f3504f3) >> 23;  // 0x3f3504f3: bits of sqrt(1/2)
  const Float4 m = reinterpret_cast<Float4>(bits - (exponent << 23));
  const Float4 t = (m - 1.0f) / (m + 1.0f), t2 = t * t;
  const Float4 series = t * (2.8853901f + t2 * (0.96179669f + t2 * (0.57707801f + t2 * 0.41219858f)));
  return __builtin_convertvector(exponent, Float4) + series;
}

// 2^y for y in [-126, 127], within 2e-7 relative: the whole part into the
// exponent bits, and for the rest f in [-0.5, 0.5] the series of e^(f ln 2).
inline Float4 exp2x4(Float4 y) {
  y = max4(min4(y, Float4{} + 127.0f), Float4{} - 126.0f);
  const Int4 whole = __builtin_convertvector(y + 126.5f, Int4) - 126;  // rounded (truncation of a positive)
  const Float4 f = (y - __builtin_convertvector(whole, Float4)) * 0.69314718f;
  const Float4 f2 = f * f;  // degree 6, grouped so the terms run side by side
  const Float4 p =
      (1.0f + f) + f2 * ((0.5f + f * (1.0f / 6)) + f2 * ((1.0f / 24 + f * (1.0f / 120)) + f2 * (1.0f / 720)));
  return p * reinterpret_cast<Float4>((whole + 127) << 23);
}

// Gain reduction in dB (>= 0) the static curve asks for at `over` dB above
// the threshold: zero under the knee, slope * over above it, and inside it the
// quadratic that joins both lines.
inline Float4 staticReduction4(Float4 over, float slope) {
  constexpr float kKnee = Compressor::kKneeDb;
  const Float4 zero{};
  const Float4 inKnee = max4(min4(over + kKnee / 2.0f, zero + kKnee), zero);
  return slope * (inKnee * inKnee * (1.0f / (2.0f * kKnee)) + max4(over - kKnee / 2.0f, zero));
}

float ballisticsCoeff(double timeMs, double sampleRate) {
  return static_cast<float>(std::exp(-1.0 / msToFrames(timeMs, sampleRate)));
}

}  // namespace

void Compressor::setUp(double sampleRate, int /*maxBlock*/, int /*numChannels*/) {
  sampleRate_ = sampleRate;
  maxDelay_ = static_cast<int>(std::ceil(msToFrames(kMaxPredelayMs, sampleRate)));
  std::size_t size = 1;
  while (size < static_cast<std::size_t>(maxDelay_ + kChunkFrames)) size <<= 1;
  for (auto& r : ring_) r.assign(size, 0.0f);
  ringMask_ = size - 1;
  fadeLength_ = std::max(1, static_cast<int>(std::lround(msToFrames(kPredelayFadeMs, sampleRate))));
  for (LinearSmoother* s : {&thresholdDb_, &slope_, &makeupDb_}) s->prepare(sampleRate);
}

void Compressor::setTargets(const CompressorParams& params) {
  thresholdDb_.setTarget(params.threshold);
  slope_.setTarget(1.0f - 1.0f / std::max(1.0f, params.ratio));
  makeupDb_.setTarget(params.gain);
  attackCoeff_ = ballisticsCoeff(params.attack, sampleRate_);
  releaseCoeff_ = ballisticsCoeff(params.release, sampleRate_);
  delayNext_ = std::clamp(static_cast<int>(std::lround(msToFrames(params.predelay, sampleRate_))), 0, maxDelay_);
}

void Compressor::reset() {
  for (LinearSmoother* s : {&thresholdDb_, &slope_, &makeupDb_}) s->snapToTarget();
  threshold_ = thresholdDb_.current();
  slopeNow_ = slope_.current();
  kneeStart_ = dbToGain(threshold_ - kKneeDb / 2.0f);
  reductionDb_ = 0.0f;
  for (auto& r : ring_) std::fill(r.begin(), r.end(), 0.0f);
  ringWrite_ = 0;
  delayNow_ = delayNext_;
  fadeLeft_ = 0;
}

void Compressor::process(const Block& block) {
  forEachChunk(block.numFrames, kChunkFrames, [&](int start, int n) {
    if (thresholdDb_.isMoving() || slope_.isMoving()) {
      threshold_ = thresholdDb_.nextValue(n);
      slopeNow_ = slope_.nextValue(n);
      kneeStart_ = dbToGain(threshold_ - kKneeDb / 2.0f);
    }
    run(block, start, n);
  });
}

void Compressor::run(const Block& block, int start, int numFrames) {
  const bool stereo = block.numChannels >= 2;
  float* left = block.channels[0] + start;
  float* right = stereo ? block.channels[1] + start : nullptr;

  // Detector: stereo-linked peak level, in vectors of four frames (the
  // arrays run to a whole number of vectors; the frames past the chunk are 0).
  constexpr int kVectors = kChunkFrames / 4;
  const int vectors = (numFrames + 3) / 4;
  Float4 peak[kVectors], work[kVectors];
  Float4 loudest{};
  for (int v = 0; v < vectors; ++v) {
    Float4 l{}, r{};
    if (4 * v + 4 <= numFrames) {
      std::memcpy(&l, left + 4 * v, sizeof l);
      if (stereo) std::memcpy(&r, right + 4 * v, sizeof r);
    } else {
      for (int k = 0; 4 * v + k < numFrames; ++k) {
        l[k] = left[4 * v + k];
        if (stereo) r[k] = right[4 * v + k];
      }
    }
    peak[v] = max4(max4(l, -l), max4(r, -r));
    loudest = max4(loudest, peak[v]);
  }
  const float chunkPeak = std::max(std::max(loudest[0], loudest[1]), std::max(loudest[2], loudest[3]));

  // Gain per frame, in `work`. Fast path: nothing reduced before or during
  // the chunk.
  float* gain = reinterpret_cast<float*>(work);
  const Ramp makeup = makeupDb_.next(numFrames);
  if (reductionDb_ < kReductionFloorDb && chunkPeak <= kneeStart_ && !makeup.moving()) {
    reductionDb_ = 0.0f;
    if (makeupGainDb_ != makeup.first) {
      makeupGainDb_ = makeup.first;
      makeupGain_ = dbToGain(makeup.first);
    }
    std::fill(gain, gain + numFrames, makeupGain_);
  } else {
    // Static curve, the target reduction of each frame.
    for (int v = 0; v < vectors; ++v) {
      const Float4 levelDb = kDbPerLog2 * log2x4(max4(peak[v], Float4{} + 1e-30f));
      work[v] = staticReduction4(levelDb - threshold_, slopeNow_);
    }
    // Smooth branching peak detector on the reduction itself: the one
    // recursive step, sample by sample.
    const float attack = attackCoeff_, release = releaseCoeff_;
    float reduction = reductionDb_;
    for (int i = 0; i < numFrames; ++i) {
      const float target = gain[i];
      const float coeff = target > reduction ? attack : release;
      reduction = target + coeff * (reduction - target);
      gain[i] = reduction;
    }
    reductionDb_ = reduction;
    // Make-up minus reduction, to a linear gain.
    const Float4 ramp{0.0f, 1.0f, 2.0f, 3.0f};
    for (int v = 0; v < vectors; ++v) {
      const Float4 makeupDb = makeup.first + makeup.step * (ramp + 4.0f * static_cast<float>(v));
      work[v] = exp2x4((makeupDb - work[v]) * (1.0f / kDbPerLog2));
    }
  }

  // Main path through the look-ahead delay.
  if (fadeLeft_ == 0 && delayNext_ != delayNow_) {
    fadeTo_ = delayNext_;
    fadeLeft_ = fadeLength_;
  }
  float* channels[2] = {left, right};
  for (int ch = 0; ch < (stereo ? 2 : 1); ++ch) {
    float* x = channels[ch];
    writeRing(ch, x, numFrames);
    if (fadeLeft_ == 0) {
      readRing(ch, delayNow_, x, numFrames);
      for (int i = 0; i < numFrames; ++i) x[i] *= gain[i];
    } else {
      float from[kChunkFrames], to[kChunkFrames];
      readRing(ch, delayNow_, from, numFrames);
      readRing(ch, fadeTo_, to, numFrames);
      const float step = 1.0f / static_cast<float>(fadeLength_);
      for (int i = 0, remaining = fadeLeft_; i < numFrames; ++i, remaining = std::max(remaining - 1, 0)) {
        const float t = 1.0f - static_cast<float>(remaining) * step;
        x[i] = gain[i] * (from[i] + t * (to[i] - from[i]));
      }
    }
  }
  ringWrite_ = (ringWrite_ + static_cast<std::size_t>(numFrames)) & ringMask_;
  if (fadeLeft_ > 0) {
    fadeLeft_ = std::max(fadeLeft_ - numFrames, 0);
    if (fadeLeft_ == 0) delayNow_ = fadeTo_;
  }
}

// Copies x[0..n) into the ring from the write position on.
void Compressor::writeRing(int ch, const float* x, int n) {
  float* ring = ring_[ch].data();
  const std::size_t head = std::min(static_cast<std::size_t>(n), ringMask_ + 1 - ringWrite_);
  std::copy(x, x + head, ring + ringWrite_);
  std::copy(x + head, x + n, ring);
}

// The n samples written `delay` samples before the last writeRing's.
void Compressor::readRing(int ch, int delay, float* out, int n) const {
  const float* ring = ring_[ch].data();
  const std::size_t first = (ringWrite_ - static_cast<std::size_t>(delay)) & ringMask_;
  const std::size_t head = std::min(static_cast<std::size_t>(n), ringMask_ + 1 - first);
  std::copy(ring + first, ring + first + head, out);
  std::copy(ring, ring + (n - head), out + head);
}

double compressorLatencyFrames(double sampleRate, const void* record) {
  CompressorParams params;
  std::memcpy(&params, record, sizeof params);
  const double frames = std::lround(msToFrames(params.predelay, sampleRate));
  return std::clamp(frames, 0.0, std::ceil(msToFrames(Compressor::kMaxPredelayMs, sampleRate)));
}

}  // namespace velmora::dsp
