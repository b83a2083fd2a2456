#include "platform/dsp/distortion.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/denormals.h"

namespace velmora::dsp {
namespace {

float dbToGain(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

}  // namespace

void Distortion::prepare(double sampleRate, int /*maxBlock*/, int /*numChannels*/) {
  sampleRate_ = sampleRate;
  for (LinearSmoother* s : {&gainDb_, &driveDb_}) s->prepare(sampleRate);
  for (MultiplicativeSmoother* s : {&lowpassHz_, &centerHz_, &bandwidthHz_}) s->prepare(sampleRate);
  hasParams_ = false;
  reset();
}

void Distortion::setParams(const ds::DistortionParams& params) {
  gainDb_.setTarget(params.gain);
  driveDb_.setTarget(driveDb(params.edge));
  lowpassHz_.setTarget(params.preLowpassCutoff);
  centerHz_.setTarget(params.postEQCenterFrequency);
  bandwidthHz_.setTarget(params.postEQBandwidth);
  if (!hasParams_) {  // the first record applies at once
    hasParams_ = true;
    reset();
  }
}

void Distortion::reset() {
  for (LinearSmoother* s : {&gainDb_, &driveDb_}) s->snapToTarget();
  for (MultiplicativeSmoother* s : {&lowpassHz_, &centerHz_, &bandwidthHz_}) s->snapToTarget();
  lowpassState_.reset();
  bandpassState_.reset();
  oversampler_.reset();
  clip_.lastU = Float4{};
  clip_.lastF = Float4{1.0f, 1.0f, 1.0f, 1.0f};
  updateCoeffs(0);
  gain_ = dbToGain(gainDb_.current());
}

bool Distortion::moving() const {
  return gainDb_.isMoving() || driveDb_.isMoving() || lowpassHz_.isMoving() || centerHz_.isMoving() ||
         bandwidthHz_.isMoving();
}

void Distortion::updateCoeffs(int numFrames) {
  lowpass_ = BiquadCoeffs::lowPass(sampleRate_, lowpassHz_.nextValue(numFrames), std::sqrt(0.5));
  const double center = centerHz_.nextValue(numFrames);
  const double bandwidth =
      std::max(1.0f, bandwidthHz_.nextValue(numFrames));  // > 0 before the first record too
  bandpass_ = BiquadCoeffs::bandPass(sampleRate_, center, center / bandwidth);
  const double drive = std::pow(10.0, driveDb_.nextValue(numFrames) / 20.0);
  clip_.drive = static_cast<float>(drive);
  clip_.outScale = static_cast<float>(std::sqrt(1.0 + drive * drive) / drive);  // peak 1 -> 1
}

void Distortion::process(const Block& block) {
  ScopedNoDenormals noDenormals;
  if (!moving()) {
    run(block, 0, block.numFrames);
    return;
  }
  for (int start = 0; start < block.numFrames; start += kChunkFrames) {
    const int n = std::min(kChunkFrames, block.numFrames - start);
    updateCoeffs(n);
    run(block, start, n);
  }
}

void Distortion::run(const Block& block, int start, int numFrames) {
  const bool stereo = block.numChannels >= 2;
  float* left = block.channels[0] + start;
  float* right = stereo ? block.channels[1] + start : nullptr;

  // The output gain moves in a straight line across the chunk.
  const float gainEnd = gainDb_.isMoving() ? dbToGain(gainDb_.nextValue(numFrames)) : gain_;
  const float gainStep = (gainEnd - gain_) / static_cast<float>(numFrames);
  float gain = gain_;

  // Passes over stretches of up to kPassFrames: low-pass, clipper (with the
  // dry signal through the same resampling filters, in step with the clipped
  // one), band-pass of what the clipper added; each loop is small enough for
  // its state to stay in registers.
  const BiquadCoeffs lp = lowpass_, bp = bandpass_;
  StereoBiquadState pre = lowpassState_, post = bandpassState_;
  SoftClip clip = clip_;
  for (int from = 0; from < numFrames; from += kPassFrames) {
    const int n = std::min(kPassFrames, numFrames - from);
    Float2 frames[kPassFrames], dry[kPassFrames];
    for (int i = 0; i < n; ++i) {
      const Double2 x = {left[from + i], stereo ? right[from + i] : 0.0f};
      frames[i] = __builtin_convertvector(pre.process(lp, x), Float2);
    }
    oversampler_.process(frames, dry, n, clip);
    for (int i = 0; i < n; ++i) {
      gain += gainStep;
      const Double2 d = __builtin_convertvector(dry[i], Double2);
      const Double2 added = __builtin_convertvector(frames[i], Double2) - d;
      const Double2 y = (d + post.process(bp, added)) * static_cast<double>(gain);
      left[from + i] = static_cast<float>(y[0]);
      if (stereo) right[from + i] = static_cast<float>(y[1]);
    }
  }
  lowpassState_ = pre;
  bandpassState_ = post;
  clip_ = clip;
  gain_ = gainEnd;
}

}  // namespace velmora::dsp
