// Parameter smoothing, advanced once per block.
//
// A new target is reached over a fixed ramp time. Each block asks for the
// next `numFrames` and gets a Ramp: a straight line across the block whose
// last frame lands on where the smoother is at the end of the block. When
// nothing moves, the Ramp has step 0 and the caller can take its fast path.
//
//   LinearSmoother          mix, pan, feedback, depth, delay times; decibel
//                           values (a linear ramp in dB is multiplicative in
//                           gain)
//   MultiplicativeSmoother  hertz and other strictly positive quantities, so
//                           that each octave takes the same time
//   DbGainRamp              a gain set in dB and applied as a linear factor,
//                           for effects that work in chunks
//
//   [main thread]  prepare
//   [audio thread] everything else (no allocation)
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>

#include "platform/dsp/units.h"

namespace velmora::dsp {

constexpr double kDefaultRampMs = 20.0;

// Values across one block: frame i gets first + step * i.
struct Ramp {
  float first;
  float step;
  bool moving() const { return step != 0.0f; }
  float at(int i) const { return first + step * static_cast<float>(i); }
};

// What both smoothers share: the ramp length, where the value is, where it
// goes, and the block-wise stepping. `Law` supplies retarget() (set up a ramp
// from current_ to target_) and move(numFrames) (advance within a ramp).
template <class Law>
class Smoother {
 public:
  // [main thread] rampMs: time to reach a new target, > 0.
  void prepare(double sampleRate, double rampMs = kDefaultRampMs) {
    rampSamples_ = std::max(1, static_cast<int>(std::lround(sampleRate * rampMs / 1000.0)));
    remaining_ = 0;
    current_ = target_;
  }

  // Jumps to `value` at once (first parameters, after a reset).
  void snap(float value) {
    current_ = target_ = value;
    remaining_ = 0;
  }
  void snapToTarget() { snap(target_); }

  bool isMoving() const { return remaining_ > 0; }
  float current() const { return current_; }
  float target() const { return target_; }

  // Advances by numFrames (>= 1) and returns the values across that block.
  Ramp next(int numFrames) {
    if (remaining_ == 0) return {current_, 0.0f};
    const float before = current_;
    advance(numFrames);
    const float step = (current_ - before) / static_cast<float>(numFrames);
    return {before + step, step};
  }

  // Advances by numFrames and returns the value at the end of the block, for
  // coefficients computed once per block.
  float nextValue(int numFrames) {
    if (remaining_ > 0) advance(numFrames);
    return current_;
  }

 protected:
  void startRamp() { remaining_ = rampSamples_; }

  float current_ = 0.0f, target_ = 0.0f;
  int rampSamples_ = 1, remaining_ = 0;

 private:
  void advance(int numFrames) {
    if (numFrames >= remaining_) {
      current_ = target_;
      remaining_ = 0;
    } else {
      static_cast<Law*>(this)->move(numFrames);
      remaining_ -= numFrames;
    }
  }
};

class LinearSmoother : public Smoother<LinearSmoother> {
 public:
  void setTarget(float value) {
    if (value == target_) return;
    target_ = value;
    step_ = (target_ - current_) / static_cast<float>(rampSamples_);
    startRamp();
  }

 private:
  friend class Smoother<LinearSmoother>;
  void move(int numFrames) { current_ += step_ * static_cast<float>(numFrames); }

  float step_ = 0.0f;
};

class MultiplicativeSmoother : public Smoother<MultiplicativeSmoother> {
 public:
  // value > 0.
  void setTarget(float value) {
    assert(value > 0.0f);
    if (value == target_) return;
    target_ = value;
    if (!(current_ > 0.0f)) {  // nothing to ramp from yet
      snap(value);
      return;
    }
    logStep_ = std::log(static_cast<double>(target_) / current_) / rampSamples_;
    startRamp();
  }

 private:
  friend class Smoother<MultiplicativeSmoother>;
  void move(int numFrames) { current_ = static_cast<float>(current_ * std::exp(logStep_ * numFrames)); }

  double logStep_ = 0.0;
};

// A gain set in decibels, smoothed in dB and applied as a linear factor that
// moves in a straight line across each chunk: from where the last chunk
// ended to the linear value of the dB smoother at this chunk's end.
class DbGainRamp {
 public:
  // Across one chunk: frame i gets from + step * (i + 1), by adding step once
  // per frame, so the last frame lands on the chunk's end value.
  struct Span {
    float from, step;
  };

  // [main thread]
  void prepare(double sampleRate) { db_.prepare(sampleRate); }

  void setTarget(float db) { db_.setTarget(db); }
  void snapToTarget() {
    db_.snapToTarget();
    gain_ = static_cast<float>(dbToGain(db_.current()));
  }
  bool isMoving() const { return db_.isMoving(); }
  float gain() const { return gain_; }  // linear, at the end of the last chunk

  // Advances by numFrames (>= 1) and returns the gain across them.
  Span next(int numFrames) {
    const float end = db_.isMoving() ? static_cast<float>(dbToGain(db_.nextValue(numFrames))) : gain_;
    const Span span{gain_, (end - gain_) / static_cast<float>(numFrames)};
    gain_ = end;
    return span;
  }

 private:
  LinearSmoother db_;
  float gain_ = 1.0f;
};

}  // namespace velmora::dsp
