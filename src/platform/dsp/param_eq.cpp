#include "platform/dsp/param_eq.h"

#include <algorithm>
#include <cmath>

namespace velmora::dsp {

void ParamEq::setUp(double sampleRate, int /*maxBlock*/, int /*numChannels*/) {
  sampleRate_ = sampleRate;
  centerHz_.prepare(sampleRate);
  bandwidthSemitones_.prepare(sampleRate);
  gainDb_.prepare(sampleRate);
}

void ParamEq::setTargets(const ParamEQParams& params) {
  centerHz_.setTarget(params.center);
  bandwidthSemitones_.setTarget(params.bandwidth);
  gainDb_.setTarget(params.gain);
  updateCoeffs(0);
}

void ParamEq::reset() {
  state_.reset();
  centerHz_.snapToTarget();
  bandwidthSemitones_.snapToTarget();
  gainDb_.snapToTarget();
  updateCoeffs(0);
}

bool ParamEq::moving() const { return centerHz_.isMoving() || bandwidthSemitones_.isMoving() || gainDb_.isMoving(); }

// True once the state left by an earlier boost or cut has died away, so that
// skipping the filter changes nothing audible.
bool ParamEq::settled() const {
  constexpr double kQuiet = 1e-9;
  for (int ch = 0; ch < 2; ++ch)
    if (std::abs(state_.z1[ch]) >= kQuiet || std::abs(state_.z2[ch]) >= kQuiet) return false;
  return true;
}

void ParamEq::updateCoeffs(int numFrames) {
  const double center = centerHz_.nextValue(numFrames);
  const double octaves = bandwidthSemitones_.nextValue(numFrames) / 12.0;
  coeffs_ = BiquadCoeffs::peaking(sampleRate_, center, octaves, gainDb_.nextValue(numFrames));
}

void ParamEq::process(const Block& block) {
  if (!moving() && gainDb_.current() == 0.0f && settled()) {
    // A flat band is the identity: the input passes untouched.
    state_.reset();
    return;
  }
  // While a value glides, the coefficients follow it every kChunkFrames.
  forEachChunk(block.numFrames, moving() ? kChunkFrames : block.numFrames, [&](int start, int n) {
    if (moving()) updateCoeffs(n);
    filter(block, start, n);
  });
}

void ParamEq::filter(const Block& block, int start, int numFrames) {
  const BiquadCoeffs c = coeffs_;
  float* left = block.channels[0] + start;
  if (block.numChannels < 2) {
    BiquadState s = state_.left();
    for (int i = 0; i < numFrames; ++i) left[i] = static_cast<float>(s.process(c, left[i]));
    state_.setLeft(s);
    return;
  }
  float* right = block.channels[1] + start;
  StereoBiquadState s = state_;  // both channels side by side: one chain of latency
  for (int i = 0; i < numFrames; ++i) {
    const Double2 y = s.process(c, Double2{left[i], right[i]});
    left[i] = static_cast<float>(y[0]);
    right[i] = static_cast<float>(y[1]);
  }
  state_ = s;
}

}  // namespace velmora::dsp
