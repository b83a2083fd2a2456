// Settings saved and opened on the real window and engine: a saved file
// opens in a fresh window to the same pages and the same chain, renders in
// velmora-render --settings to the same samples as the window's Export,
// waits for the first Create when opened before it, and meets Apply's rules
// while the sound plays; a bad file is refused whole, by the window and by
// velmora-render alike, and changes nothing.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QRadioButton>
#include <QSlider>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>

#include "app/export_dialog.h"
#include "app/page_settings.h"
#include "app/sound_menu.h"
#include "app/window_settings.h"
#include "support/support.h"
#include "tools/run_program.h"
#include "window_harness.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
constexpr int kRate = 48000;

std::string textOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) found.insert(e.path().filename().string());
  return found;
}

// A window on its own offline engine, a tone created as its sound.
struct Window {
  std::shared_ptr<ds::OfflineSystem> offline;
  std::unique_ptr<WindowHarness> harness;

  explicit Window(const std::string& sound, bool create = true) {
    ds::OfflineSystem::Options options;
    options.sampleRate = kRate;
    offline = std::make_shared<ds::OfflineSystem>(options);
    harness = std::make_unique<WindowHarness>(offlineRoots(offline), QString::fromStdString(buildDir()));
    menu().useSound(QString::fromStdString(sound));
    if (create) harness->click("cmdCreate");
  }
  app::SoundMenu& menu() { return *harness->window->soundMenu(); }
  std::string pages() { return ds::printSettings(app::settingsOfPages(*harness->window)); }
  // What the engine holds, as text: the chain as Export renders it.
  std::string chain() {
    std::string text;
    if (harness->state().soundBuffer)
      for (const ds::RenderEffect& e : app::chainAsHeld(*harness->state().soundBuffer))
        text += dsp::printEffectSetting(e) + "\n";
    return text;
  }
  std::vector<float> exported(const std::string& out) {
    app::ExportDialog* dialog = menu().exportTo(QString::fromStdString(out));
    EXPECT_TRUE(dialog);
    if (!dialog) return {};
    while (dialog->running()) QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(dialog->result().exitCode, 0) << dialog->result().message;
    Wav wav;
    EXPECT_TRUE(readWav(out, wav));
    return wav.samples;
  }
};

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir();
    Wav wav{kRate, 2, {}};
    for (int i = 0; i < kRate / 2; ++i) {
      const double t = static_cast<double>(i) / kRate;
      wav.samples.push_back(static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t)));
      wav.samples.push_back(static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660 * t)));
    }
    sound = dir + "/tone.wav";
    ASSERT_TRUE(writeWav(sound, wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  }
  // A state a user makes: three effects on, sliders moved, an option and the pan delay box changed.
  static void setSomeControls(WindowHarness& h) {
    h.control<QCheckBox>("chkEcho")->setChecked(true);
    h.control<QCheckBox>("chkChorus")->setChecked(true);
    h.control<QCheckBox>("chkWaves")->setChecked(true);
    h.control<QCheckBox>("chkDistortion")->setChecked(false);
    h.control<QSlider>("sld_Echo_Feedback")->setValue(7);
    h.control<QSlider>("sld_Echo_LeftDelay")->setValue(3);
    h.control<QCheckBox>("chkEcho_PanDelay")->setChecked(true);
    h.control<QSlider>("sld_Chorus_Depth")->setValue(40);
    h.control<QRadioButton>("opt_Chorus_Triangle")->setChecked(true);
    h.control<QSlider>("sld_Waves_ReverbTime")->setValue(1800);
    h.control<QSlider>("sld_Flanger_Feedback")->setValue(33);  // a page whose effect stays off
  }
  std::string dir, sound;
};

// Saved, then opened in a fresh window: the same pages and the same chain;
// its Export and velmora-render --settings give the same samples.
TEST_F(Settings, SavedOpenInAFreshWindowAndRenderAsExport) {
  Window first(sound);
  setSomeControls(*first.harness);
  first.harness->click("cmdApply");
  ASSERT_TRUE(first.harness->messages.empty());
  const std::string file = dir + "/keep.txt";
  QString problem;
  ASSERT_TRUE(first.menu().saveSettingsTo(QString::fromStdString(file), problem)) << problem.toStdString();
  const std::string text = textOf(file);
  EXPECT_NE(text.find("\non echo:wetDryMix=10,feedback=7,leftDelay=3,rightDelay=10,panDelay=1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\noff distortion:"), std::string::npos) << text;
  EXPECT_NE(text.find("\non chorus:wetDryMix=50,depth=40,feedback=24,frequency=1,waveform=0,"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\noff flanger:wetDryMix=50,depth=100,feedback=33,"), std::string::npos) << text;
  EXPECT_EQ(text.front(), '#');

  Window second(sound);
  EXPECT_NE(second.pages(), first.pages());
  ASSERT_TRUE(second.menu().openSettingsFrom(QString::fromStdString(file), problem)) << problem.toStdString();
  EXPECT_TRUE(second.harness->messages.empty());
  EXPECT_EQ(second.pages(), first.pages());
  EXPECT_EQ(second.chain(), first.chain()) << "Open applies as Apply does";

  const std::vector<float> a = first.exported(dir + "/first.wav"), b = second.exported(dir + "/second.wav");
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b);
  const std::string rendered = dir + "/rendered.wav";
  const ProgramResult r =
      runProgram("velmora-render", {"--settings", file, "--tail", "auto", sound, rendered});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Wav c;
  ASSERT_TRUE(readWav(rendered, c));
  EXPECT_TRUE(c.samples == b) << "velmora-render --settings is not the window's Export";
}

// Opened before there is a sound, the pages take the file at once and the
// first Create applies it (Create reads the chain back into the pages).
TEST_F(Settings, OpenedBeforeCreateApplyAtCreate) {
  Window first(sound);
  setSomeControls(*first.harness);
  first.harness->click("cmdApply");
  const std::string file = dir + "/keep.txt";
  QString problem;
  ASSERT_TRUE(first.menu().saveSettingsTo(QString::fromStdString(file), problem));

  Window later(sound, false);
  ASSERT_TRUE(later.menu().openSettingsFrom(QString::fromStdString(file), problem)) << problem.toStdString();
  EXPECT_EQ(later.pages(), first.pages());
  later.harness->click("cmdCreate");
  ASSERT_TRUE(later.harness->state().soundLoaded);
  EXPECT_EQ(later.pages(), first.pages());
  EXPECT_EQ(later.chain(), first.chain());
}

// While the sound plays, opening is Apply's click: its warning, the chain
// unchanged, the pages keeping the opened values.
TEST_F(Settings, WhilePlayingApplyWarnsAndThePagesKeepTheFile) {
  Window first(sound);
  setSomeControls(*first.harness);
  const std::string file = dir + "/keep.txt";
  QString problem;
  ASSERT_TRUE(first.menu().saveSettingsTo(QString::fromStdString(file), problem));

  Window playing(sound);
  const std::string chainBefore = playing.chain();
  playing.harness->control<QCheckBox>("chkLooping")->setChecked(true);
  playing.harness->click("cmdPlay");
  ASSERT_TRUE(playing.menu().openSettingsFrom(QString::fromStdString(file), problem)) << problem.toStdString();
  ASSERT_EQ(playing.harness->messages.size(), 1u);
  EXPECT_EQ(playing.harness->messages[0].text, "You must stop the sound first...!");
  EXPECT_EQ(playing.pages(), first.pages());
  EXPECT_EQ(playing.chain(), chainBefore);
}

// Saving writes aside and renames: an old file is replaced whole (a new
// inode), nothing else is left in the folder, a missing folder is an error.
TEST_F(Settings, SavingReplacesAFileWhole) {
  Window w(sound);
  const std::string file = dir + "/keep.txt";
  std::ofstream(file) << "old";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::set<std::string> names = listing(dir);
  QString problem;
  ASSERT_TRUE(w.menu().saveSettingsTo(QString::fromStdString(file), problem)) << problem.toStdString();
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(textOf(file), w.pages());
  EXPECT_EQ(listing(dir), names);
  EXPECT_FALSE(w.menu().saveSettingsTo(QString::fromStdString(dir + "/none/keep.txt"), problem));
  EXPECT_NE(problem.toStdString().find("no such folder"), std::string::npos) << problem.toStdString();
}

// A bad file is refused whole with its line, field and reason, by the window
// (the pages and the chain stay as they were) and by velmora-render --settings
// (exit 1, the same reason, no output).
TEST_F(Settings, BadFilesAreRefusedWholeAndChangeNothing) {
  const std::string good = ds::printSettings(app::initialSettings());
  const auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* name;
    std::string text;  // the file's bytes; "<folder>": a folder; "<missing>": no file
    const char* reason;
  } rows[] = {
      {"unknown effect", replaced("off gargle:", "off gurgle:"), "line 8: unknown effect \"gurgle\""},
      {"unknown field", replaced("rateHz=19", "rate=19"), "line 8: gargle: no field \"rate\""},
      {"out of a slider's range", replaced("leftDelay=10", "leftDelay=500"),
       "line 5: echo: leftDelay 500 is out of range (0 .. 10 on its slider)"},
      {"below a slider's range", replaced("rateHz=19", "rateHz=0"),
       "line 8: gargle: rateHz 0 is out of range (1 .. 1000 on its slider)"},
      {"between a slider's positions", replaced("depth=10", "depth=2.5"),
       "line 6: chorus: depth 2.5 is not a whole number"},
      {"not a number", replaced("feedback=10", "feedback=ten"), "line 5: echo: feedback \"ten\" is not a number"},
      {"not finite", replaced("gain=0,attack", "gain=nan,attack"), "line 11: compressor: gain is not a finite number"},
      {"an option outside its pair", replaced("waveShape=0", "waveShape=2"),
       "line 8: gargle: waveShape 2 is neither 0 nor 1"},
      {"a box neither 0 nor 1", replaced("panDelay=0", "panDelay=3"), "line 5: echo: panDelay 3 is neither 0 nor 1"},
      {"a field missing", replaced(",phase=3", ""), "line 6: chorus: every field is given"},
      {"a field twice", replaced("feedback=10", "feedback=10,feedback=9"), "line 5: echo: feedback given twice"},
      {"an effect missing", replaced("off flanger:", "# off flanger:"), "no line for flanger"},
      {"an effect twice", good + "on echo:wetDryMix=10,feedback=10,leftDelay=10,rightDelay=10,panDelay=0\n",
       "line 13: echo is given twice (also on line 5)"},
      {"a line that is not a setting", replaced("off gargle:", "maybe gargle:"), "line 8: expected \"on\" or \"off\""},
      {"binary", std::string("on echo:\0\x01\x02\xff", 12) + good, "line 1: not text"},
      {"not UTF-8", "# caf\xe9\n" + good, "line 1: not text"},
      {"huge", std::string(70000, '#') + "\n" + good, "it is too big for a settings file (more than 65536 bytes)"},
      {"empty", "", "no line for echo"},
      {"a folder", "<folder>", "it is a folder"},
      {"no file", "<missing>", "no such file"},
  };
  Window w(sound);
  setSomeControls(*w.harness);
  w.harness->click("cmdApply");
  const std::string pages = w.pages(), chain = w.chain();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = dir + "/bad";
    fs::remove_all(file);
    if (row.text == "<folder>")
      fs::create_directory(file);
    else if (row.text != "<missing>")
      std::ofstream(file, std::ios::binary) << row.text;
    QString problem;
    EXPECT_FALSE(w.menu().openSettingsFrom(QString::fromStdString(file), problem));
    EXPECT_NE(problem.toStdString().find(row.reason), std::string::npos) << problem.toStdString();
    EXPECT_EQ(w.pages(), pages) << "the pages changed";
    EXPECT_EQ(w.chain(), chain) << "the chain changed";
    EXPECT_TRUE(w.harness->messages.empty());

    const std::string out = dir + "/out.wav";
    const ProgramResult r = runProgram("velmora-render", {"--settings", file, sound, out});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("velmora-render: cannot open the settings " + file + ": " + row.reason), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
  // The file as the window starts, the pages and the chain as they were: taken.
  std::ofstream(dir + "/good", std::ios::binary) << good;
  QString problem;
  EXPECT_TRUE(w.menu().openSettingsFrom(QString::fromStdString(dir + "/good"), problem)) << problem.toStdString();
}

// velmora-render --print-settings writes the file for its effects: what the
// window opens to the same pages and velmora-render renders as the command.
TEST_F(Settings, PrintedForACommandLine) {
  const std::string file = dir + "/printed.txt";
  Streams streams;
  streams.stdoutPath = file;
  const std::vector<std::string> effects = {"--effect", "echo:feedback=5,leftDelay=2", "--effect",
                                            "waves:reverbTime=2000"};
  std::vector<std::string> args = effects;
  args.insert(args.begin(), "--print-settings");
  ProgramResult r = runProgram("velmora-render", args, streams);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string text = textOf(file);
  EXPECT_NE(text.find("\non echo:wetDryMix=10,feedback=5,leftDelay=2,rightDelay=10,panDelay=0\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\non waves:inGain=0,reverbMix=0,reverbTime=2000,highFreqRTRatio=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\noff distortion:"), std::string::npos) << "the effects not given are off";

  Window w(sound);
  QString problem;
  ASSERT_TRUE(w.menu().openSettingsFrom(QString::fromStdString(file), problem)) << problem.toStdString();
  EXPECT_EQ(w.pages(), text);
  const ProgramResult fromFile =
      runProgram("velmora-render", {"--settings", file, "--tail", "auto", sound, dir + "/a.wav"});
  ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
  Wav a;
  ASSERT_TRUE(readWav(dir + "/a.wav", a));
  EXPECT_TRUE(w.exported(dir + "/b.wav") == a.samples);
}

}  // namespace
}  // namespace velmora::test
