// Export from the window on the real engine: the same file as velmora-render
// given the copied command line, made while the sound plays, never over the
// sound in use; and the command line's own pieces.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSlider>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "app/export_dialog.h"
#include "app/sound_menu.h"
#include "support/support.h"
#include "window_harness.h"

namespace velmora::test {
namespace {

constexpr int kRate = 48000;

// Waits for the dialog's worker (no time limit of its own: ctest's applies).
void waitFor(app::ExportDialog& dialog) {
  while (dialog.running()) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The samples of a sound file as libsndfile reads them (floats for float
// WAV, whole numbers for FLAC: either way exact), with its format.
struct Decoded {
  int format = 0, rate = 0, channels = 0;
  std::vector<float> samples;
  std::vector<int> whole;
};
Decoded decode(const std::string& path) {
  Decoded d;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return d;
  d.format = info.format;
  d.rate = info.samplerate;
  d.channels = info.channels;
  const std::size_t n = static_cast<std::size_t>(info.frames * info.channels);
  if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
    d.samples.resize(n);
    sf_read_float(f, d.samples.data(), static_cast<sf_count_t>(n));
  } else {
    d.whole.resize(n);
    sf_read_int(f, d.whole.data(), static_cast<sf_count_t>(n));
  }
  sf_close(f);
  return d;
}

class ExportWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder whose name a shell must have quoted.
    dir = tempDir() + "/it's a \"folder\" $HOME";
    std::filesystem::create_directories(dir);
    Wav wav{kRate, 2, {}};
    for (int i = 0; i < kRate; ++i) {
      const double t = static_cast<double>(i) / kRate;
      wav.samples.push_back(static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t)));
      wav.samples.push_back(static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660 * t)));
    }
    sound = dir + "/tone.wav";
    ASSERT_TRUE(writeWav(sound, wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    ds::OfflineSystem::Options options;
    options.sampleRate = kRate;
    offline = std::make_shared<ds::OfflineSystem>(options);
    harness = std::make_unique<WindowHarness>(offlineRoots(offline), QString::fromStdString(buildDir()));
    menu().useSound(QString::fromStdString(sound));
    harness->click("cmdCreate");
    ASSERT_TRUE(harness->state().soundLoaded);
  }
  app::SoundMenu& menu() { return *harness->window->soundMenu(); }
  QSlider* slider(const char* name) { return harness->control<QSlider>(name); }

  std::string dir, sound;
  std::shared_ptr<ds::OfflineSystem> offline;
  std::unique_ptr<WindowHarness> harness;
};

// Echo, distortion and reverb with moved sliders; exported while the
// sound plays on; then the copied command, run by a shell, makes the same samples.
TEST_F(ExportWindow, EqualsVelmoraRenderWhilePlaying) {
  harness->control<QCheckBox>("chkEcho")->setChecked(true);
  harness->control<QCheckBox>("chkWaves")->setChecked(true);
  slider("sld_Echo_LeftDelay")->setValue(123);
  slider("sld_Echo_Feedback")->setValue(37);
  slider("sld_Distortion_Edge")->setValue(41);
  harness->click("cmdApply");
  ASSERT_TRUE(harness->messages.empty());
  harness->control<QCheckBox>("chkLooping")->setChecked(true);
  harness->click("cmdPlay");

  for (const char* name : {"out.wav", "out.flac"}) {
    SCOPED_TRACE(name);
    const std::string out = dir + "/" + name;
    app::ExportDialog* dialog = menu().exportTo(QString::fromStdString(out));
    ASSERT_TRUE(dialog);
    std::vector<float> heard;
    while (dialog->running()) {  // playback goes on meanwhile
      const std::vector<float> block = offline->render(480);
      heard.insert(heard.end(), block.begin(), block.end());
      QApplication::processEvents();
    }
    waitFor(*dialog);
    ASSERT_EQ(dialog->result().exitCode, 0) << dialog->result().message;
    EXPECT_TRUE(dialog->statusText().startsWith("Written: ")) << dialog->statusText().toStdString();
    std::int32_t status = 0;
    harness->state().soundBuffer->GetStatus(status);
    EXPECT_EQ(status, ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING) << "playback was not disturbed";

    menu().copyCommand();
    const QString command = QGuiApplication::clipboard()->text();
    EXPECT_TRUE(command.startsWith("velmora-render --effect echo:")) << command.toStdString();
    EXPECT_TRUE(command.contains(" --effect distortion:") && command.contains(" --effect waves:"));
    const std::string exported = out + ".exported";
    std::filesystem::rename(out, exported);
    const std::string shell = "PATH='" + buildDir() + "':\"$PATH\"; " + command.toStdString();
    ASSERT_EQ(std::system(shell.c_str()), 0) << shell;

    const Decoded a = decode(exported), b = decode(out);
    EXPECT_EQ(a.format, b.format);
    EXPECT_EQ(a.rate, kRate);
    EXPECT_EQ(a.channels, 2);
    EXPECT_FALSE(a.samples.empty() && a.whole.empty());
    EXPECT_TRUE(a.samples == b.samples) << "float samples";
    EXPECT_TRUE(a.whole == b.whole) << "whole-number samples";
  }
  EXPECT_EQ(decode(dir + "/out.flac").format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
}

// The sound in use is never written over: refused with the renderer's reason.
TEST_F(ExportWindow, NeverOverTheSoundInUse) {
  const auto before = std::filesystem::file_size(sound);
  app::ExportDialog* dialog = menu().exportTo(QString::fromStdString(sound));
  ASSERT_TRUE(dialog);
  waitFor(*dialog);
  EXPECT_EQ(dialog->result().exitCode, 2);
  EXPECT_TRUE(dialog->statusText().startsWith("Not exported: ")) << dialog->statusText().toStdString();
  EXPECT_EQ(std::filesystem::file_size(sound), before);
  Wav back;
  EXPECT_TRUE(readWav(sound, back));
}

// Cancel stops the render at once; nothing is written, an old file stays.
TEST_F(ExportWindow, CancelLeavesNoFile) {
  Wav longer{kRate, 1, std::vector<float>(30 * kRate, 0.25f)};  // half a minute
  const std::string input = dir + "/long.wav";
  ASSERT_TRUE(writeWav(input, longer, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  menu().useSound(QString::fromStdString(input));
  harness->click("cmdCreate");
  struct Case {
    const char* name;
    bool old;
  } cases[] = {{"cancelled.wav", false}, {"kept.flac", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir + "/" + c.name;
    if (c.old) std::ofstream(out) << "old";
    app::ExportDialog* dialog = menu().exportTo(QString::fromStdString(out));
    ASSERT_TRUE(dialog);
    dialog->findChild<QPushButton*>("exportButton")->click();  // Cancel, while it renders
    waitFor(*dialog);
    EXPECT_EQ(dialog->result().message, ds::kRenderCancelled);
    EXPECT_EQ(dialog->statusText(), "Cancelled; nothing was written.");
    EXPECT_EQ(std::filesystem::exists(out), c.old);
    if (c.old) {
      EXPECT_EQ(std::filesystem::file_size(out), 3u) << "the old file stays";
    }
    EXPECT_EQ(dialog->findChild<QPushButton*>("exportButton")->text(), "Close");
  }
}

TEST(ExportCommand, ShellQuoting) {
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"/tmp/plain-name_1.wav", "/tmp/plain-name_1.wav"},
      {"echo:wetDryMix=50,feedback=-12.5", "echo:wetDryMix=50,feedback=-12.5"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$HOME`x`\"\\", "'$HOME`x`\"\\'"},
      {"", "''"},
      {"*?[]~!#&;|<>(){}", "'*?[]~!#&;|<>(){}'"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::shellQuote(QString::fromUtf8(c.text)), QString::fromUtf8(c.quoted));
}

// Every float a field can hold comes back from the command line as the same
// float: the shortest text when it reads back, a longer one when not.
TEST(ExportCommand, FloatsRoundTrip) {
  const dsp::EffectDescription& fx = dsp::describe(dsp::FxKind::Echo);
  const float values[] = {0.0f,           -0.0f, 0.1f,        1.0f / 3,      250.0f,
                          1999.9999f,     1e-7f, 16777217.0f, 3.4028235e38f, std::nextafter(0.001f, 1.0f),
                          1.17549435e-38f};
  for (float v : values) {
    ds::RenderRequest request;
    ds::RenderEffect effect;
    effect.effect = &fx;
    dsp::defaultRecord(fx, effect.record.bytes.data());
    dsp::writeField(fx.fields[0], effect.record.bytes.data(), v);
    request.effects.push_back(effect);
    request.input = "in.wav";
    request.output = "-x.wav";
    const QString command = app::renderCommand(request);
    const QString word = command.section(u' ', 2, 2);  // echo:wetDryMix=...,...
    const QString text = word.section(u',', 0, 0).section(u'=', 1);
    EXPECT_EQ(static_cast<float>(std::strtod(text.toLatin1().constData(), nullptr)), v) << text.toStdString();
    EXPECT_TRUE(command.endsWith(" in.wav ./-x.wav")) << command.toStdString();
  }
}

}  // namespace
}  // namespace velmora::test
