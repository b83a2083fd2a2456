// Trying effects while the sound plays, in the real window on the real
// engine rendering offline: Live Changes hands an effect in the chain each
// change of its page at once and shows the read-back, and with it off the
// window is as it was; Compare Dry (Ctrl+B, the analyzer's button) plays
// the dry sound at the matched gain in place of the chain's, and the
// analyzer says which is heard.
#include <gtest/gtest.h>

#include <QAction>
#include <functional>
#include <QPushButton>
#include <QRadioButton>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>

#include "app/analyzer_window.h"
#include "app/rack_test_page.h"
#include "app/sound_menu.h"
#include "app/window_harness.h"
#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "platform/voice.h"
#include "support/support.h"
#include "ui/controls.h"

namespace velmora::test {
namespace {

constexpr int kRate = 48000;

class TryWhilePlaying : public ::testing::Test {
 protected:
  void SetUp() override {
    ds::OfflineSystem::Options options;
    options.sampleRate = kRate;
    options.blockFrames = 480;
    offline = std::make_shared<ds::OfflineSystem>(options);
    harness = std::make_unique<WindowHarness>(offlineRoots(offline), QString::fromStdString(buildDir()));
  }
  QAction* action(const char* name) { return harness->window->findChild<QAction*>(name); }
  template <class P>
  P held(const char* classId, const char* iid) {
    std::shared_ptr<ds::DirectSoundFX> fx;
    P record{};
    EXPECT_TRUE(harness->state().soundBuffer->GetObjectInPath(classId, 0, iid, fx).ok()) << classId;
    if (fx) {
      EXPECT_TRUE(ds::getParams(*fx, record).ok());
    }
    return record;
  }
  // Create with Echo, Chorus and Distortion in the chain, then loop.
  void playThreeEffects() {
    harness->click("cmdCreate");
    ui::setCheckBoxValue(*harness->control<QCheckBox>("chkEcho"), 1);
    ui::setCheckBoxValue(*harness->control<QCheckBox>("chkChorus"), 1);
    harness->click("cmdApply");
    harness->control<QCheckBox>("chkLooping")->setChecked(true);
    harness->click("cmdPlay");
    offline->render(4800);
    ASSERT_TRUE(harness->messages.empty());
  }

  std::shared_ptr<ds::OfflineSystem> offline;
  std::unique_ptr<WindowHarness> harness;
};

TEST_F(TryWhilePlaying, LiveChangesSendEachChangeAtOnceAndShowTheReadBack) {
  playThreeEffects();
  const auto echo = [&] { return held<dsp::EchoParams>(dsp::GUID_DSFX_STANDARD_ECHO, dsp::IID_DirectSoundFXEcho); };
  const auto chorus = [&] {
    return held<dsp::ChorusParams>(dsp::GUID_DSFX_STANDARD_CHORUS, dsp::IID_DirectSoundFXChorus);
  };

  // Off, as the window always was: a change waits for Apply, which refuses while playing.
  const float feedbackBefore = echo().feedback;
  harness->control<QSlider>("sld_Echo_Feedback")->setValue(static_cast<int>(feedbackBefore) - 7);
  EXPECT_EQ(echo().feedback, feedbackBefore);
  EXPECT_EQ(harness->control<QSlider>("sld_Echo_Feedback")->value(), static_cast<int>(feedbackBefore) - 7);
  harness->click("cmdApply");
  ASSERT_EQ(harness->messages.size(), 1u);
  EXPECT_EQ(harness->messages[0].text, "You must stop the sound first...!");
  harness->messages.clear();
  EXPECT_EQ(echo().feedback, feedbackBefore);

  action("actionLiveChanges")->setChecked(true);
  struct Case {
    const char* control;
    int value;                                // slider position or check box value; options are clicked
    std::function<float()> heldValue;         // what the effect holds afterwards
    float expected;
    int shown;                                // what the control shows after the read-back
  } cases[] = {
      {"sld_Echo_Feedback", 4, [&] { return echo().feedback; }, 4, 4},
      {"sld_Echo_LeftDelay", 0, [&] { return echo().leftDelay; }, 1, 1},  // clamped, and shown so
      {"chkEcho_PanDelay", 1, [&] { return static_cast<float>(echo().panDelay); }, 1, 1},
      {"sld_Chorus_Frequency", 7, [&] { return chorus().frequency; }, 7, 7},
      {"opt_Chorus_Triangle", 1, [&] { return static_cast<float>(chorus().waveform); }, 0, 1},
      {"opt_Chorus_Sine", 1, [&] { return static_cast<float>(chorus().waveform); }, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    QWidget* control = harness->control<QWidget>(c.control);
    ASSERT_TRUE(control);
    if (auto* slider = qobject_cast<QSlider*>(control)) {
      slider->setValue(c.value);
      EXPECT_EQ(slider->value(), c.shown);
    } else if (auto* option = qobject_cast<QRadioButton*>(control)) {
      option->click();
      EXPECT_TRUE(option->isChecked());
    } else if (auto* box = qobject_cast<QCheckBox*>(control)) {
      ui::setCheckBoxValue(*box, c.value);
      EXPECT_EQ(ui::checkBoxValue(*box), c.shown);
    }
    EXPECT_EQ(c.heldValue(), c.expected);
    offline->render(480);
    std::int32_t status = 0;
    ASSERT_TRUE(harness->state().soundBuffer->GetStatus(status).ok());
    EXPECT_EQ(status, ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING);
  }
  EXPECT_TRUE(harness->messages.empty()) << harness->messages[0].text.toStdString();

  // The chain is Apply's alone: an enable box changes nothing while playing.
  ui::setCheckBoxValue(*harness->control<QCheckBox>("chkGargle"), 1);
  std::shared_ptr<ds::DirectSoundFX> gargle;
  EXPECT_EQ(harness->state().soundBuffer->GetObjectInPath(dsp::GUID_DSFX_STANDARD_GARGLE, 0,
                                                          dsp::IID_DirectSoundFXGargle, gargle)
                .code,
            ds::DSERR_OBJECTNOTFOUND);
  // Off again: back to waiting for Apply.
  action("actionLiveChanges")->setChecked(false);
  harness->control<QSlider>("sld_Echo_Feedback")->setValue(6);
  EXPECT_EQ(echo().feedback, 4);
}

// The output of a known tone through Distortion, Compare switched on and
// off by Ctrl+B and by the analyzer's button: once the cross-fade is over,
// the tone itself times the matched gain; the analyzer says which is heard.
TEST_F(TryWhilePlaying, CompareDryPlaysTheDrySoundAtTheMatchedGain) {
  Wav tone{kRate, 2, {}};
  for (int i = 0; i < kRate * 2; ++i) {
    const float s = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440.0 * i / kRate));
    tone.samples.push_back(s);
    tone.samples.push_back(s);
  }
  const std::string path = tempDir() + "/tone.wav";
  ASSERT_TRUE(writeWav(path, tone));
  harness->window->soundMenu()->useSound(QString::fromStdString(path));
  harness->window->show();
  harness->window->soundMenu()->showAnalyzer();
  app::AnalyzerWindow& analyzer = *harness->window->soundMenu()->analyzer();
  harness->click("cmdCreate");  // Distortion, at its defaults
  harness->control<QCheckBox>("chkLooping")->setChecked(true);
  harness->click("cmdPlay");
  app::CompareDry& compare = harness->window->soundMenu()->compare();
  auto playFor = [&](double seconds) {
    std::vector<float> out;
    for (int i = 0; i < static_cast<int>(seconds * 10); ++i) {
      const std::vector<float> part = offline->render(kRate / 10);
      out.insert(out.end(), part.begin(), part.end());
      compare.step(0.1);
    }
    return out;
  };
  playFor(3.5);  // the short-term loudness of both sides
  ASSERT_TRUE(compare.match().matched());
  const double gainDb = compare.match().dryGainDb();
  EXPECT_LT(gainDb, -6.0) << "the distortion's output is quieter than its input";
  EXPECT_EQ(analyzer.hearingText(), "Hearing: wet");

  analyzer.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&analyzer));
  QTest::keySequence(&analyzer, QKeySequence(Qt::CTRL | Qt::Key_B));
  ASSERT_TRUE(compare.on());
  EXPECT_TRUE(analyzer.compareButton()->isChecked());
  EXPECT_TRUE(analyzer.hearingText().startsWith("Hearing: dry ")) << analyzer.hearingText().toStdString();
  std::int32_t before = 0;
  ASSERT_TRUE(harness->state().soundBuffer->GetCurrentPosition(before).ok());
  const std::vector<float> out = playFor(0.5);
  const long first = before / 8;  // the frame the first block after the switch began with
  const float gain = compare.match().dryGain();
  double worst = 0;
  for (long i = kRate / 20; i < kRate * 4 / 10; ++i)  // after the fade, within 0.3 dB of the gain's glide
    worst = std::max(worst, static_cast<double>(std::fabs(out[2 * i] - tone.samples[2 * ((first + i) % (kRate * 2))] * gain)));
  EXPECT_LT(worst, 0.4 * gain * 0.035) << "the dry tone at the matched gain";

  analyzer.compareButton()->click();  // the analyzer's button: back to the chain's sound
  EXPECT_FALSE(compare.on());
  EXPECT_FALSE(action("actionCompareDry")->isChecked());
  EXPECT_EQ(analyzer.hearingText(), "Hearing: wet");
  analyzer.close();
}

}  // namespace
}  // namespace velmora::test
