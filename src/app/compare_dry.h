// Compare Dry: the buffer in use plays its sound before the effect chain
// in place of the chain's output, at the chain's output's loudness, for as
// long as it is on (the context menu, Ctrl+B, the analyzer's button).
//
// While a buffer is loaded its analyzer tap is read every kStepMs by a
// LoudnessMatch (platform/loudness_match.h): the dry and wet loudness are
// kept up to date whether Compare is on or not, so that the dry sound comes
// in at the right level the moment it is switched on. The dry gain reaches
// the audio thread through an atomic; the switch cross-fades there.
//
// [main] All of it runs on the window's thread.
#pragma once

#include <QObject>
#include <QTimer>
#include <memory>

#include "platform/analyzer_tap.h"
#include "platform/dsound.h"
#include "platform/loudness_match.h"

namespace velmora::app {

class CompareDry final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kStepMs = 200;

  explicit CompareDry(QObject* parent = nullptr);

  // The buffer in use and its tap (both empty when none): Compare follows it.
  void follow(std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer, std::shared_ptr<ds::AnalyzerTap> tap);
  // After Apply: the integrated loudness and the true peak start anew.
  void restart() { match_.restart(); }

  void setOn(bool on);
  bool on() const { return on_; }

  // One step of the timer: read the tap, move the dry gain on.
  void step(double elapsedS);

  ds::LoudnessMatch& match() { return match_; }
  const ds::LoudnessMatch& match() const { return match_; }

 signals:
  void switched(bool on);

 private:
  std::weak_ptr<ds::DirectSoundSecondaryBuffer8> buffer_;
  std::shared_ptr<ds::AnalyzerTap> tap_;
  ds::LoudnessMatch match_;
  QTimer timer_;
  bool on_ = false;
};

}  // namespace velmora::app
