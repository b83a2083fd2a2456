// The rack in the real window on the real engine, rendering offline: what
// the effects receive and hold, and what the pages show afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app/rack_test_page.h"
#include "app/window_harness.h"
#include "audio/audio_state.h"
#include "effects/rack.h"
#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "support/support.h"
#include "ui/controls.h"

namespace velmora {
namespace {

constexpr const char* kOrderOfLabels[] = {"lblStatus(2)", "lblStatus(0)", "lblStatus(1)", "lblStatus(5)",
                                          "lblStatus(6)", "lblStatus(7)", "lblStatus(3)", "lblStatus(4)"};

// The real window on an offline engine, after a click of Create.
class RackOnEngine : public ::testing::Test {
 protected:
  void create() {
    harness_.click("cmdCreate");
    ASSERT_TRUE(state().soundLoaded);
    ASSERT_TRUE(harness_.messages.empty());
  }

  audio::AudioState& state() { return harness_.state(); }
  // The record the effect of class `classId` holds; fails the test when it is not in the chain.
  template <class P>
  P held(const char* classId, const char* iid) {
    std::shared_ptr<ds::DirectSoundFX> fx;
    P record{};
    EXPECT_TRUE(state().soundBuffer->GetObjectInPath(classId, 0, iid, fx).ok()) << classId;
    if (fx) {
      EXPECT_TRUE(ds::getParams(*fx, record).ok());
    }
    return record;
  }
  bool inChain(const char* classId, const char* iid) {
    std::shared_ptr<ds::DirectSoundFX> fx;
    return state().soundBuffer->GetObjectInPath(classId, 0, iid, fx).ok();
  }
  void enable(const char* box) { ui::setCheckBoxValue(*harness_.control<QCheckBox>(box), 1); }
  void enableAll() {
    for (const char* box : test::kEnableBoxes) enable(box);
  }
  QSlider* sliderControl(const char* name) { return harness_.control<QSlider>(name); }
  int slider(const char* name) { return sliderControl(name)->value(); }
  QString status(int k) { return harness_.text("lblStatus(" + std::to_string(k) + ")"); }
  void apply() { harness_.click("cmdApply"); }

  std::shared_ptr<ds::OfflineSystem> offline_ = std::make_shared<ds::OfflineSystem>();
  test::WindowHarness harness_{test::offlineRoots(offline_), QString::fromStdString(test::buildDir())};
};

// What Create does with the window as it starts: one chain entry, Distortion,
// and its sliders showing what the new effect holds.
TEST_F(RackOnEngine, CreateInTheDesignStateChainsDistortionAndShowsItsDefaults) {
  const auto valuesBefore = test::controlValues(*harness_.window);
  const auto labelsBefore = test::labelTexts(*harness_.window);
  create();

  EXPECT_TRUE(inChain(dsp::GUID_DSFX_STANDARD_DISTORTION, dsp::IID_DirectSoundFXDistortion));
  for (const auto& fx : dsp::allEffects())
    if (fx.kind != dsp::FxKind::Distortion) {
      EXPECT_FALSE(inChain(fx.classId, fx.iid)) << fx.classId;
    }

  EXPECT_EQ(slider("sld_Distortion_Gain"), -18);
  EXPECT_EQ(slider("sld_Distortion_Edge"), 15);
  EXPECT_EQ(slider("sld_Distortion_PostEQCenterFrq"), 2400);
  EXPECT_EQ(slider("sld_Distortion_PostEQBandWidth"), 2400);
  EXPECT_EQ(slider("sld_Distortion_Prelow"), 8000);

  // Only the distortion sliders and label changed.
  const auto valuesAfter = test::controlValues(*harness_.window);
  ASSERT_EQ(valuesAfter.size(), valuesBefore.size());
  for (std::size_t i = 0; i < valuesAfter.size(); ++i)
    if (valuesAfter[i].first.rfind("sld_Distortion_", 0) != 0) {
      EXPECT_EQ(valuesAfter[i], valuesBefore[i]);
    }
  const auto labelsAfter = test::labelTexts(*harness_.window);
  ASSERT_EQ(labelsAfter.size(), labelsBefore.size());
  for (std::size_t i = 0; i < labelsAfter.size(); ++i) {
    if (labelsAfter[i].first == "lblStatus(1)")
      EXPECT_EQ(labelsAfter[i].second, "Current Status: SOFTWARE (DSFXR_LOCSOFTWARE)");
    else
      EXPECT_EQ(labelsAfter[i], labelsBefore[i]);
  }
}

TEST_F(RackOnEngine, ApplySendsTheEchoPagesInitialPositions) {
  create();
  enable("chkEcho");
  apply();
  const auto echo = held<dsp::EchoParams>(dsp::GUID_DSFX_STANDARD_ECHO, dsp::IID_DirectSoundFXEcho);
  EXPECT_EQ(echo.wetDryMix, 10.0f);
  EXPECT_EQ(echo.feedback, 10.0f);
  EXPECT_EQ(echo.leftDelay, 10.0f);
  EXPECT_EQ(echo.rightDelay, 10.0f);
  EXPECT_EQ(echo.panDelay, 0);
  EXPECT_EQ(status(2), "Current Status: SOFTWARE (DSFXR_LOCSOFTWARE)");
}

TEST_F(RackOnEngine, ApplySendsTheDistortionSliderPositionsUnscaled) {
  create();  // shows the effect's 2400 and 2400
  sliderControl("sld_Distortion_PostEQCenterFrq")->setValue(2394);
  sliderControl("sld_Distortion_PostEQBandWidth")->setValue(2380);
  apply();
  const auto d = held<dsp::DistortionParams>(dsp::GUID_DSFX_STANDARD_DISTORTION, dsp::IID_DirectSoundFXDistortion);
  EXPECT_EQ(d.gain, -18.0f);
  EXPECT_EQ(d.edge, 15.0f);
  EXPECT_EQ(d.postEQCenterFrequency, 2394.0f);
  EXPECT_EQ(d.postEQBandwidth, 2380.0f);
  EXPECT_EQ(d.preLowpassCutoff, 8000.0f);
  EXPECT_EQ(slider("sld_Distortion_PostEQCenterFrq"), 2394);
  EXPECT_EQ(slider("sld_Distortion_PostEQBandWidth"), 2380);
}

TEST_F(RackOnEngine, AllEightEnabledWriteEveryLabel) {
  create();
  enableAll();
  apply();
  for (const auto& fx : dsp::allEffects()) EXPECT_TRUE(inChain(fx.classId, fx.iid)) << fx.classId;
  for (int k = 0; k < 8; ++k) EXPECT_EQ(status(k), "Current Status: SOFTWARE (DSFXR_LOCSOFTWARE)") << k;
  EXPECT_EQ(status(8), "Current Status: Unknown");
}

// The write order shows where a failing caption write stops the report: with
// label order[p] missing from a page, exactly the labels before it change.
TEST_F(RackOnEngine, StatusLabelsAreWrittenInChainOrder) {
  create();
  for (std::size_t p = 0; p < std::size(kOrderOfLabels); ++p) {
    SCOPED_TRACE(kOrderOfLabels[p]);
    test::RackTestPage page;
    for (const char* box : test::kEnableBoxes) ui::setCheckBoxValue(*page.box(box), 1);
    delete page.findChild<QLabel*>(kOrderOfLabels[p]);
    effects::EffectRack rack(page, state());

    EXPECT_EQ(rack.SetupEffects().code, ds::DSERR_INVALIDCALL);
    for (std::size_t q = 0; q < std::size(kOrderOfLabels); ++q) {
      if (q == p) continue;
      const QLabel* label = page.findChild<QLabel*>(kOrderOfLabels[q]);
      EXPECT_EQ(label->text() != "Current Status: Unknown", q < p) << kOrderOfLabels[q];
    }
  }
}

// A value the effect adjusts comes back as what it holds: echo delay 0 -> 1 ms,
// high-frequency ratio 1 -> 0.999 (slider 1 again).
TEST_F(RackOnEngine, AdjustedValuesComeBackAsHeld) {
  create();
  enable("chkEcho");
  enable("chkWaves");
  sliderControl("sld_Echo_LeftDelay")->setValue(0);
  apply();

  const auto echo = held<dsp::EchoParams>(dsp::GUID_DSFX_STANDARD_ECHO, dsp::IID_DirectSoundFXEcho);
  EXPECT_EQ(echo.leftDelay, 1.0f);
  EXPECT_EQ(slider("sld_Echo_LeftDelay"), 1);
  const auto waves = held<dsp::WavesReverbParams>(dsp::GUID_DSFX_WAVES_REVERB, dsp::IID_DirectSoundFXWavesReverb);
  EXPECT_EQ(waves.highFreqRTRatio, 0.999f);
  EXPECT_EQ(slider("sld_Waves_HighFrq"), 1);
  // The rest of the reverb page went through unchanged.
  EXPECT_EQ(waves.reverbTime, 1000.0f);
  EXPECT_EQ(slider("sld_Waves_ReverbTime"), 1000);
}

TEST_F(RackOnEngine, ApplyWhilePlayingWarnsAndChangesNothing) {
  create();
  enable("chkEcho");
  const auto valuesBefore = test::controlValues(*harness_.window);
  const auto labelsBefore = test::labelTexts(*harness_.window);

  for (std::int32_t flags : {0, ds::DSBPLAY_LOOPING}) {
    ASSERT_TRUE(state().soundBuffer->Play(flags).ok());
    apply();
    ASSERT_TRUE(state().soundBuffer->Stop().ok());
  }
  ASSERT_EQ(harness_.messages.size(), 2u);
  for (const ui::Message& m : harness_.messages) {
    EXPECT_EQ(m.text, "You must stop the sound first...!");
    EXPECT_EQ(m.title, "Warning");
    EXPECT_EQ(m.icon, QMessageBox::Information);
  }
  EXPECT_FALSE(inChain(dsp::GUID_DSFX_STANDARD_ECHO, dsp::IID_DirectSoundFXEcho));
  EXPECT_TRUE(inChain(dsp::GUID_DSFX_STANDARD_DISTORTION, dsp::IID_DirectSoundFXDistortion));
  EXPECT_EQ(test::controlValues(*harness_.window), valuesBefore);
  EXPECT_EQ(test::labelTexts(*harness_.window), labelsBefore);

  // Stopped, the same click goes through.
  apply();
  EXPECT_EQ(harness_.messages.size(), 2u);
  EXPECT_TRUE(inChain(dsp::GUID_DSFX_STANDARD_ECHO, dsp::IID_DirectSoundFXEcho));
}

}  // namespace
}  // namespace velmora
