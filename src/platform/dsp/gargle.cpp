#include "platform/dsp/gargle.h"

#include <algorithm>
#include <cmath>

namespace velmora::dsp {
namespace {

constexpr double kEdgeMs = 0.1;  // longest ramp of a square edge
constexpr double kEdgeMaxPeriods = 1.0 / 16.0;
constexpr double kShapeFadeMs = 10.0;

}  // namespace

void Gargle::setUp(double sampleRate, int /*maxBlock*/, int numChannels) {
  sampleRate_ = sampleRate;
  numChannels_ = std::clamp(numChannels, 1, 2);
  square_.prepare(sampleRate, kShapeFadeMs);
}

void Gargle::setTargets(const GargleParams& params) {
  const double rateHz = std::max(1, params.rateHz);
  increment_ = rateHz / sampleRate_;
  edgeCycles_ = static_cast<float>(std::min(kEdgeMs / 1000.0 * rateHz, kEdgeMaxPeriods));
  square_.setTarget(params.waveShape == DSFXGARGLE_WAVE_SQUARE ? 1.0f : 0.0f);
}

void Gargle::reset() {
  phase_ = 0.0;
  gridOffset_ = 0;
  square_.snapToTarget();
}

void Gargle::process(const Block& block) {
  const int n = block.numFrames;
  if (n <= 0 || numChannels_ == 0) return;
  const int channels = std::min(block.numChannels, numChannels_);
  const Ramp square = square_.next(n);
  if (square.moving()) {
    run<Shape::Blend>(block, square, channels);
  } else if (square.first >= 1.0f) {
    run<Shape::Square>(block, square, channels);
  } else {
    run<Shape::Triangle>(block, square, channels);
  }
}

// In steps of 8 frames on a grid counted from reset(), not from the block's
// start, so that a frame's gain is the same bits whatever the host's block
// size: the gains of a step first (a loop the compiler vectorizes), then the
// block's frames within the step scaled by them. The phase moves on by whole
// steps only.
template <Gargle::Shape S>
void Gargle::run(const Block& block, Ramp square, int channels) {
  constexpr int kChunk = 8;
  const float increment = static_cast<float>(increment_), edge = edgeCycles_;
  const int n = block.numFrames;
  for (int g = -gridOffset_; g < n; g += kChunk) {  // g: the step's first frame, from the block's start
    float gain[kChunk];
    const float phase0 = static_cast<float>(phase_);
    for (int k = 0; k < kChunk; ++k) {
      float p = phase0 + increment * static_cast<float>(k);  // >= 0
      p -= static_cast<float>(static_cast<int>(p));          // wrap to 0..1
      if constexpr (S == Shape::Triangle) {
        gain[k] = triangleGain(p);
      } else if constexpr (S == Shape::Square) {
        gain[k] = squareGain(p, edge);
      } else {
        const float tri = triangleGain(p);
        gain[k] = tri + square.at(g + k) * (squareGain(p, edge) - tri);
      }
    }
    const int from = std::max(0, -g), to = std::min(kChunk, n - g);
    for (int c = 0; c < channels; ++c) {
      float* x = block.channels[c];
      if (from == 0 && to == kChunk) {
        for (int k = 0; k < kChunk; ++k) x[g + k] *= gain[k];
      } else {
        for (int k = from; k < to; ++k) x[g + k] *= gain[k];
      }
    }
    if (to == kChunk) {
      phase_ += increment_ * kChunk;
      while (phase_ >= 1.0) phase_ -= 1.0;
    }
  }
  gridOffset_ = (gridOffset_ + n) % kChunk;
}

}  // namespace velmora::dsp
