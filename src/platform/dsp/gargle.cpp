#include "platform/dsp/gargle.h"

#include <algorithm>
#include <cmath>

namespace velmora::dsp {
namespace {

constexpr double kEdgeMs = 0.1;         // longest ramp of a square edge
constexpr double kEdgeMaxPeriods = 1.0 / 16.0;
constexpr double kShapeFadeMs = 10.0;

}  // namespace

float Gargle::squareGain(float p, float edgeCycles) {
  // The triangle crosses 1/2 at p = 1/4 and 3/4 with slope ±2 per cycle, so
  // scaling (tri − 1/2) by 1/(2·edge) gives ramps `edge` cycles wide there.
  const float slope = 1.0f / std::max(2.0f * edgeCycles, 1e-9f);
  return std::clamp(0.5f + (triangleGain(p) - 0.5f) * slope, 0.0f, 1.0f);
}

void Gargle::prepare(double sampleRate, int /*maxBlock*/, int numChannels) {
  sampleRate_ = sampleRate;
  numChannels_ = std::clamp(numChannels, 1, 2);
  square_.prepare(sampleRate, kShapeFadeMs);
  snapNext_ = true;
  setParams(ds::defaults<ds::GargleParams>());
  snapNext_ = true;
  reset();
}

void Gargle::setParams(const ds::GargleParams& params) {
  const double rateHz = std::max(1, params.rateHz);
  increment_ = rateHz / sampleRate_;
  edgeCycles_ = static_cast<float>(std::min(kEdgeMs / 1000.0 * rateHz, kEdgeMaxPeriods));
  square_.setTarget(params.waveShape == ds::DSFXGARGLE_WAVE_SQUARE ? 1.0f : 0.0f);
  if (snapNext_) {
    snapNext_ = false;
    square_.snapToTarget();
  }
}

void Gargle::reset() {
  phase_ = 0.0;
  square_.snapToTarget();
}

void Gargle::process(const Block& block) {
  const int n = block.numFrames;
  if (n <= 0 || numChannels_ == 0) return;
  const int channels = std::min(block.numChannels, numChannels_);
  const Ramp square = square_.next(n);
  square.moving() ? run<true>(block, square, channels) : run<false>(block, square, channels);
}

template <bool Blend>
void Gargle::run(const Block& block, Ramp square, int channels) {
  const bool isSquare = square.first >= 1.0f;
  double phase = phase_;
  for (int i = 0; i < block.numFrames; ++i) {
    const float p = static_cast<float>(phase);
    float gain;
    if constexpr (Blend) {
      const float tri = triangleGain(p);
      gain = tri + square.at(i) * (squareGain(p, edgeCycles_) - tri);
    } else {
      gain = isSquare ? squareGain(p, edgeCycles_) : triangleGain(p);
    }
    for (int c = 0; c < channels; ++c) block.channels[c][i] *= gain;
    phase += increment_;
    if (phase >= 1.0) phase -= 1.0;
  }
  phase_ = phase;
}

}  // namespace velmora::dsp
