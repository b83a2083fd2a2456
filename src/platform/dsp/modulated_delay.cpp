#include "platform/dsp/modulated_delay.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/dsp/units.h"

namespace velmora::dsp {
namespace {

constexpr double kFastRampMs = 20.0;  // mix, feedback
constexpr double kSlowRampMs = 50.0;  // delay, depth, phase, waveform: these move the tap
constexpr float kMinDelay = 2.0f;     // samples

// Right LFO minus left, in cycles, for phase 0..4.
constexpr std::array<float, 5> kPhaseOffset = {-0.5f, -0.25f, 0.0f, 0.25f, 0.5f};

}  // namespace

template <class Record>
void ModulatedDelay<Record>::Rotation::set(double cyclesPerFrame) {
  const double step = 2.0 * std::numbers::pi * cyclesPerFrame;
  for (int k = 0; k < kChunk; ++k) {
    cosStep[k] = static_cast<float>(std::cos(k * step));
    sinStep[k] = static_cast<float>(std::sin(k * step));
  }
  cosChunk = std::cos(kChunk * step);
  sinChunk = std::sin(kChunk * step);
}

template <class Record>
struct ModulatedDelay<Record>::Ramps {
  Ramp mix, feedback, delay, depth, offset, sine;
};

template <class Record>
void ModulatedDelay<Record>::setUp(double sampleRate, int maxBlock, int numChannels) {
  sampleRate_ = sampleRate;
  numChannels_ = std::clamp(numChannels, 1, 2);
  minDelay_ = kMinDelay;
  maxDelay_ = std::max(kMinDelay, static_cast<float>(msToFrames(2.0 * kMaxDelayMs, sampleRate)));
  for (int c = 0; c < numChannels_; ++c) lines_[c].prepare(static_cast<int>(std::ceil(maxDelay_)) + 1);
  frequencyHz_ = -1.0f;  // recompute the rotation for this rate
  // A block may begin part-way into a step: one step more than it holds.
  reads_.assign((std::max(maxBlock, 1) + kChunk - 1) / kChunk + 1, ReadChunk{});
  lfo_.prepare(sampleRate);
  mix_.prepare(sampleRate, kFastRampMs);
  feedback_.prepare(sampleRate, kFastRampMs);
  delay_.prepare(sampleRate, kSlowRampMs);
  depth_.prepare(sampleRate, kSlowRampMs);
  offset_.prepare(sampleRate, kSlowRampMs);
  sine_.prepare(sampleRate, kSlowRampMs);
}

template <class Record>
void ModulatedDelay<Record>::setTargets(const Record& s) {
  mix_.setTarget(s.wetDryMix / 100.0f);
  feedback_.setTarget(s.feedback / 100.0f);
  delay_.setTarget(static_cast<float>(msToFrames(s.delay, sampleRate_)));
  depth_.setTarget(s.depth / 100.0f);
  sine_.setTarget(s.waveform == DSFX_WAVE_SINE ? 1.0f : 0.0f);
  if (s.frequency != frequencyHz_) {
    frequencyHz_ = s.frequency;
    lfo_.setFrequency(s.frequency);
    rotation_.set(lfo_.increment());
    sineAnchorsValid_ = false;
  }
  // The offset is periodic: ramp the short way round (-180 to 180 is no move).
  const float wanted = kPhaseOffset[std::clamp(s.phase, 0, 4)];
  const float from = offset_.isMoving() ? offset_.target() : offset_.current();
  float delta = wanted - from;
  delta -= std::round(delta);
  offset_.setTarget(from + delta);
}

template <class Record>
void ModulatedDelay<Record>::reset() {
  for (int c = 0; c < numChannels_; ++c) lines_[c].reset();
  lfo_.reset();
  gridOffset_ = 0;
  sineAnchorsValid_ = false;
  mix_.snapToTarget();
  feedback_.snapToTarget();
  delay_.snapToTarget();
  depth_.snapToTarget();
  offset_.snapToTarget();
  settleOffset();
  sine_.snapToTarget();
}

template <class Record>
void ModulatedDelay<Record>::process(const Block& block) {
  // Blocks hold at most maxBlock frames; a longer one would only be split.
  const int most = (static_cast<int>(reads_.size()) - 1) * kChunk;
  if (block.numFrames > most) {
    for (int pos = 0; pos < block.numFrames; pos += most) {
      float* channels[2] = {block.channels[0] + pos, block.numChannels > 1 ? block.channels[1] + pos : nullptr};
      processPart(Block{channels, block.numChannels, std::min(most, block.numFrames - pos)});
    }
    return;
  }
  processPart(block);
}

template <class Record>
void ModulatedDelay<Record>::processPart(const Block& block) {
  const int n = block.numFrames;
  if (n <= 0 || numChannels_ == 0) return;
  const bool stereo = block.numChannels >= 2 && numChannels_ >= 2;
  const Ramps r{mix_.next(n), feedback_.next(n), delay_.next(n), depth_.next(n), offset_.next(n), sine_.next(n)};
  // Steady sine: rotate; a moving offset or waveform: evaluate both shapes.
  const bool sine = sine_.current() >= 1.0f;
  const ShapeMode mode = r.sine.moving() || (sine && r.offset.moving()) ? ShapeMode::Blend
                         : sine                                         ? ShapeMode::Sine
                                                                        : ShapeMode::Triangle;
  const bool ramping = r.mix.moving() || r.feedback.moving();
  if (mode == ShapeMode::Sine && !sineAnchorsValid_) {
    for (int c = 0; c < 2; ++c) {
      const double a = 2.0 * std::numbers::pi * (lfo_.phase() + (c ? r.offset.first : 0.0f));
      sineAnchor_[c][0] = std::sin(a);
      sineAnchor_[c][1] = std::cos(a);
    }
    sineAnchorsValid_ = true;
  }
  for (int c = 0; c < (stereo ? 2 : 1); ++c) {
    switch (mode) {
      case ShapeMode::Triangle: planReads<ShapeMode::Triangle>(c, n, r); break;
      case ShapeMode::Sine: planReads<ShapeMode::Sine>(c, n, r); break;
      case ShapeMode::Blend: planReads<ShapeMode::Blend>(c, n, r); break;
    }
    ramping ? runLine<true>(c, block.channels[c], n, r) : runLine<false>(c, block.channels[c], n, r);
  }
  // On by the steps this block completed, one at a time, so that the phase
  // takes the same values whatever the blocks.
  for (int step = 0; step < (gridOffset_ + n) / kChunk; ++step) lfo_.advance(kChunk);
  gridOffset_ = (gridOffset_ + n) % kChunk;
  if (mode != ShapeMode::Sine) sineAnchorsValid_ = false;
  if (!offset_.isMoving()) settleOffset();
}

// The resting offset, in -1/2..1/2 (the short-way ramps drift), and 180
// degrees always as -1/2: however the offset got there, the phases then
// read the same bits.
template <class Record>
void ModulatedDelay<Record>::settleOffset() {
  const float o = offset_.current(), settled = o - std::floor(o + 0.5f);
  if (settled != o) offset_.snap(settled);
}

// Pass 1, free of any loop dependency (the compiler vectorizes the 8-frame
// steps): LFO, delay, and the interpolation window of every frame. Step j
// starts gridOffset_ frames before the block, plus j steps; frame k of it is
// the block's frame i = g + k (outside the block for some k of the first and
// last step: planned, never read).
template <class Record>
template <typename ModulatedDelay<Record>::ShapeMode Mode>
void ModulatedDelay<Record>::planReads(int channel, int numFrames, const Ramps& r) {
  const int first = -gridOffset_;
  const float phaseStep = static_cast<float>(lfo_.increment()) + (channel ? r.offset.step : 0.0f);
  const auto newest = static_cast<std::uint32_t>(lines_[channel].newestSlot());
  const auto mask = static_cast<std::uint32_t>(lines_[channel].slotMask());
  const float lo = minDelay_, hi = maxDelay_;
  // The phase at each step's start, moved on as processPart moves lfo_.
  Lfo phase = lfo_;
  // Steady sine: sin(a + k·step) = sin(a)·cos(k·step) + cos(a)·sin(k·step),
  // with (sin a, cos a) rotated on by one step after each step.
  double sinA = sineAnchor_[channel][0], cosA = sineAnchor_[channel][1];
  const Rotation rot = rotation_;  // a local copy: the stores below cannot touch it
  const int completed = (gridOffset_ + numFrames) / kChunk;
  for (int g = first, chunk = 0; g < numFrames; g += kChunk, ++chunk) {
    ReadChunk& rc = reads_[chunk];
    // Phase in cycles, kept >= 1/2 for the shape functions.
    const float phase0 = 1.0f + static_cast<float>(phase.phase()) + (channel ? r.offset.at(g) : 0.0f);
    const float s0 = static_cast<float>(sinA), c0 = static_cast<float>(cosA);
    for (int k = 0; k < kChunk; ++k) {
      const int i = g + k;
      const float p = phase0 + phaseStep * static_cast<float>(k);
      float lfo;
      if constexpr (Mode == ShapeMode::Sine) {
        lfo = s0 * static_cast<float>(rot.cosStep[k]) + c0 * static_cast<float>(rot.sinStep[k]);
      } else if constexpr (Mode == ShapeMode::Triangle) {
        lfo = Lfo::triangleAt(p);
      } else {
        const float tri = Lfo::triangleAt(p);
        lfo = tri + r.sine.at(i) * (Lfo::sineAt(p) - tri);
      }
      const float centre = r.delay.at(i), swing = centre * r.depth.at(i);
      float delay = centre + swing * lfo;
      delay = delay > lo ? delay : lo;
      delay = delay < hi ? delay : hi;
      // Read before the push: the tap `delay` frames back is at age delay - 1;
      // its window holds ages whole+2 .. whole-1, oldest first.
      const float age = delay - 1.0f;
      const int whole = static_cast<int>(age);
      const float t = age - static_cast<float>(whole);
      const LagrangeWeights w = lagrangeWeights(t);
      for (int j = 0; j < 4; ++j) rc.weight[j][k] = w.w[j];
      rc.start[k] = (newest + static_cast<std::uint32_t>(i) - static_cast<std::uint32_t>(whole) - 2u) & mask;
    }
    phase.advance(kChunk);
    if constexpr (Mode == ShapeMode::Sine) {
      const double s = sinA * rot.cosChunk + cosA * rot.sinChunk;
      cosA = cosA * rot.cosChunk - sinA * rot.sinChunk;
      sinA = s;
      if (chunk + 1 == completed) {
        sineAnchor_[channel][0] = sinA;
        sineAnchor_[channel][1] = cosA;
      }
    }
  }
}

// Pass 2, the feedback loop, one frame after the other.
template <class Record>
template <bool Ramping>
void ModulatedDelay<Record>::runLine(int channel, float* x, int numFrames, const Ramps& r) {
  DelayLine& line = lines_[channel];
  const float* lineSlots = line.slotData();
  float mix = r.mix.first, feedback = r.feedback.first;
  for (int g = -gridOffset_, chunk = 0; g < numFrames; g += kChunk, ++chunk) {
    const ReadChunk& rc = reads_[chunk];
    const int from = std::max(0, -g), to = std::min(kChunk, numFrames - g);
    for (int k = from; k < to; ++k) {
      const float* w = lineSlots + rc.start[k];
      const float tap =
          (w[0] * rc.weight[0][k] + w[1] * rc.weight[1][k]) + (w[2] * rc.weight[2][k] + w[3] * rc.weight[3][k]);
      const float in = x[g + k];
      line.push(loopLimit(in + feedback * tap));
      x[g + k] = in + mix * (tap - in);
      if constexpr (Ramping) {
        mix += r.mix.step;
        feedback += r.feedback.step;
      }
    }
  }
}

template class ModulatedDelay<ChorusParams>;
template class ModulatedDelay<FlangerParams>;

}  // namespace velmora::dsp
