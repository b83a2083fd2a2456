/*
 * Runs a one- or two-channel feedback echo in place on each block. Parameter changes only set
 * targets; process() starts any pending tap fade, advances the three ramps once for the whole
 * block, then picks a path. With nothing moving, runSteady() works in spans copied out of the
 * lines, otherwise run() goes frame by frame. Both read the taps before pushing the frames that
 * feed back, and setUp() must have sized the lines before either is used.
 */
#include "platform/dsp/echo.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/units.h"

namespace velmora::dsp {
namespace {

constexpr double kMaxDelayMs = 2000.0;  // top of the delay range
constexpr double kDelayFadeMs = 30.0;   // crossfade when a delay changes
constexpr double kRampMs = 20.0;        // mix, feedback, routing

// One channel of a steady span: what goes into the line, and the output.
// Chunks of 8 let the compiler vectorize; `back` may be `tap` itself.
void steadySpan(const float* __restrict tap, const float* __restrict back, float* __restrict write, float* __restrict x,
                int len, float mix, float feedback) {
  // The dry sample is saved first because x is overwritten in place. A NaN fails the first
  // comparison, so it enters the line as -kLoopLimit and does not circulate.
  auto one = [&](int i) {
    const float in = x[i];
    float v = in + feedback * back[i];
    v = v > -kLoopLimit ? v : -kLoopLimit;  // loopLimit, in a form that vectorizes
    v = v < kLoopLimit ? v : kLoopLimit;
    write[i] = v;
    x[i] = in + mix * (tap[i] - in);
  };
  int i = 0;
  for (; i + 8 <= len; i += 8)
    for (int k = 0; k < 8; ++k) one(i + k);
  for (; i < len; ++i) one(i);
}

}  // namespace

void Echo::setUp(double sampleRate, int /*maxBlock*/, int numChannels) {
  sampleRate_ = sampleRate;
  numChannels_ = std::clamp(numChannels, 1, 2);
  const int maxDelay = static_cast<int>(std::ceil(msToFrames(kMaxDelayMs, sampleRate)));
  for (int c = 0; c < numChannels_; ++c) lines_[c].prepare(maxDelay);
  // At least one frame, since run() divides by this count.
  fadeFrames_ = std::max(1, static_cast<int>(std::lround(msToFrames(kDelayFadeMs, sampleRate))));
  mix_.prepare(sampleRate, kRampMs);
  feedback_.prepare(sampleRate, kRampMs);
  cross_.prepare(sampleRate, kRampMs);
}

// Turns a delay into a read age. At 48 kHz, 500 ms is 24000 frames, so age 23999; anything under
// one frame becomes age 0. The upper limit comes from the line, so it must be prepared first.
int Echo::ageForMs(float delayMs) const {
  const long delay = std::lround(msToFrames(delayMs, sampleRate_));
  const long maxDelay = lines_[0].maxAge();
  return static_cast<int>(std::clamp(delay, 1L, maxDelay)) - 1;
}

// Leaves age and nextAge alone, so a fade already under way finishes undisturbed.
void Echo::setTargets(const EchoParams& params) {
  mix_.setTarget(params.wetDryMix / 100.0f);
  feedback_.setTarget(params.feedback / 100.0f);
  cross_.setTarget(params.panDelay != 0 ? 1.0f : 0.0f);
  taps_[0].targetAge = ageForMs(params.leftDelay);
  taps_[1].targetAge = ageForMs(params.rightDelay);
}

void Echo::reset() {
  for (int c = 0; c < numChannels_; ++c) lines_[c].reset();
  // Age and nextAge both land on the target, so no fade is left running.
  for (Tap& tap : taps_) tap = Tap{tap.targetAge, tap.targetAge, tap.targetAge, 0.0f};
  mix_.snapToTarget();
  feedback_.snapToTarget();
  cross_.snapToTarget();
}

void Echo::startFades() {
  for (Tap& tap : taps_) {
    if (!tap.fading() && tap.targetAge != tap.age) {
      tap.nextAge = tap.targetAge;
      tap.fade = 0.0f;
    }
  }
}

void Echo::process(const Block& block) {
  const int n = block.numFrames;
  if (n <= 0 || numChannels_ == 0) return;
  const bool stereo = block.numChannels >= 2 && numChannels_ >= 2;
  startFades();
  // The right tap counts only in stereo: a mono block never advances its fade, and counting it
  // would keep the steady path from being chosen.
  const bool fading = taps_[0].fading() || (stereo && taps_[1].fading());
  const Ramp mix = mix_.next(n), feedback = feedback_.next(n), cross = cross_.next(n);
  if (!fading && !mix.moving() && !feedback.moving() && !cross.moving()) {
    runSteady(block, stereo ? 2 : 1);
  } else if (stereo) {
    fading ? run<2, true>(block, mix, feedback, cross) : run<2, false>(block, mix, feedback, cross);
  } else {
    fading ? run<1, true>(block, mix, feedback, cross) : run<1, false>(block, mix, feedback, cross);
  }
  // A fade that completes inside a block stays at share 1 until here, so a newer target starts at
  // the next block.
  for (Tap& tap : taps_) {
    if (tap.fading() && tap.fade >= 1.0f) {
      tap.age = tap.nextAge;
      tap.fade = 0.0f;
    }
  }
}

void Echo::runSteady(const Block& block, int channels) {
  const float m = mix_.current(), g = feedback_.current();
  // The routing is at rest here, at 0 or 1, so a threshold is enough to choose.
  const bool crossed = channels == 2 && cross_.current() >= 0.5f;
  int span = kSpan;
  // A 1 ms delay at 48 kHz has age 47, so spans are 48 frames and a 512-frame block takes ten of
  // them plus one of 32.
  for (int c = 0; c < channels; ++c) span = std::min(span, taps_[c].age + 1);
  for (int pos = 0; pos < block.numFrames;) {
    const int len = std::min(span, block.numFrames - pos);
    // Both taps are copied out before mixing, because crossed feedback needs the other channel's.
    for (int c = 0; c < channels; ++c) lines_[c].readBlock(taps_[c].age, spanTap_[c], len);
    for (int c = 0; c < channels; ++c) {
      const float* back = crossed ? spanTap_[1 - c] : spanTap_[c];
      steadySpan(spanTap_[c], back, spanWrite_[c], block.channels[c] + pos, len, m, g);
    }
    for (int c = 0; c < channels; ++c) lines_[c].pushBlock(spanWrite_[c], len);
    pos += len;
  }
}

template <int Channels, bool Fading>
void Echo::run(const Block& block, Ramp mix, Ramp feedback, Ramp cross) {
  const float fadeStep = 1.0f / static_cast<float>(fadeFrames_);
  float y[2] = {0.0f, 0.0f};
  for (int i = 0; i < block.numFrames; ++i) {
    for (int c = 0; c < Channels; ++c) {
      Tap& tap = taps_[c];
      y[c] = lines_[c].read(tap.age);
      if constexpr (Fading) {
        // The share is used before it steps, so the first frame of a fade is still entirely the
        // old tap.
        y[c] += tap.fade * (lines_[c].read(tap.nextAge) - y[c]);
        tap.fade = std::min(tap.fade + fadeStep, 1.0f);
      }
    }
    const float m = mix.at(i), g = feedback.at(i);
    if constexpr (Channels == 2) {
      const float k = cross.at(i);  // 0 straight, 1 crossed
      const float back[2] = {y[0] + k * (y[1] - y[0]), y[1] + k * (y[0] - y[1])};
      for (int c = 0; c < 2; ++c) {
        float& x = block.channels[c][i];
        // The push must come before the mix, which overwrites the dry sample.
        lines_[c].push(loopLimit(x + g * back[c]));
        x += m * (y[c] - x);
      }
    } else {
      float& x = block.channels[0][i];
      lines_[0].push(loopLimit(x + g * y[0]));
      x += m * (y[0] - x);
    }
  }
}

}  // namespace velmora::dsp
