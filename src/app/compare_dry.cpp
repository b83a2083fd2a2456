/*
 * Links the window's buffer to a loudness match: follow() takes over buffer and tap and runs the
 * timer while there is a tap, step() hands each new dry gain to the buffer.
 */
#include "app/compare_dry.h"

#include "platform/platform_objects.h"

namespace velmora::app {

CompareDry::CompareDry(QObject* parent) : QObject(parent) {
  timer_.setInterval(kStepMs);
  connect(&timer_, &QTimer::timeout, this, [this] { step(kStepMs / 1000.0); });
}

void CompareDry::follow(std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer, std::shared_ptr<ds::AnalyzerTap> tap) {
  if (tap != tap_) {
    tap_ = tap;
    match_.setTap(tap);
  }
  buffer_ = buffer;
  if (buffer) {
    // The gain goes in before the switch, so that a buffer taken over with Compare on switches at
    // the matched level.
    ds::setDryGain(*buffer, match_.dryGain());
    ds::compareDry(*buffer, on_);
  }
  if (tap_)
    timer_.start();
  else
    timer_.stop();
}

void CompareDry::setOn(bool on) {
  if (on == on_) return;
  on_ = on;
  if (auto buffer = buffer_.lock()) ds::compareDry(*buffer, on_);
  emit switched(on_);
}

void CompareDry::step(double elapsedS) {
  match_.update(elapsedS);
  if (auto buffer = buffer_.lock()) ds::setDryGain(*buffer, match_.dryGain());
}

}  // namespace velmora::app
