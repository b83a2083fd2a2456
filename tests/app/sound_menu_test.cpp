// The window's extras on the real engine, rendering offline: the command
// line, a sound given at start or dropped on the window, the context menu,
// and the analyzer fed with a known tone.
#include "app/sound_menu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QUrl>
#include <cmath>
#include <fstream>
#include <numbers>

#include "app/analyzer_window.h"
#include "app/command_line.h"
#include "platform/wave_file.h"
#include "support/support.h"
#include "window_harness.h"

namespace velmora::test {
namespace {

constexpr int kRate = 48000;
constexpr double kToneHz = 997.0;
constexpr double kToneAmplitude = 0.5;  // -6.02 dBFS peak, -9.03 dBFS RMS

// A second of a stereo sine; `format` as for writeWav.
std::string writeTone(const std::string& name, int format = 0, double hz = kToneHz) {
  Wav wav{kRate, 2, {}};
  for (int i = 0; i < kRate; ++i) {
    const float s = static_cast<float>(kToneAmplitude * std::sin(2 * std::numbers::pi * hz * i / kRate));
    wav.samples.push_back(s);
    wav.samples.push_back(s);
  }
  static const std::string dir = tempDir();
  const std::string path = dir + "/" + name;
  EXPECT_TRUE(writeWav(path, wav, format)) << path;
  return path;
}

std::string writeBytes(const std::string& name, const std::string& bytes) {
  static const std::string dir = tempDir();
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A second of 24-bit stereo FLAC at 48 kHz whose header claims three hours:
// more than a buffer's 32-bit byte positions can count.
std::string writeThreeHourClaim() {
  const std::string path = writeTone("three hours.flac", 0x170003 /* FLAC, 24 bit */);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  char streamInfo[34];
  f.seekg(8);
  f.read(streamInfo, sizeof streamInfo);
  const std::uint64_t total = 3ull * 3600 * kRate;  // 36 bits from the low half of byte 13 on
  streamInfo[13] = static_cast<char>((streamInfo[13] & 0xF0) | ((total >> 32) & 0x0F));
  for (int i = 0; i < 4; ++i) streamInfo[14 + i] = static_cast<char>(total >> (24 - 8 * i));
  f.seekp(8);
  f.write(streamInfo, sizeof streamInfo);
  return path;
}

TEST(CommandLine, Cases) {
  using A = app::CommandLine::Action;
  struct Case {
    QStringList args;
    A action;
    QString file;
    bool analyzer;
    QString settings = {};
  } cases[] = {
      {{}, A::Run, {}, false},
      {{"tone.flac"}, A::Run, "tone.flac", false},
      {{"--analyzer", "tone.flac"}, A::Run, "tone.flac", true},
      {{"tone.flac", "--analyzer"}, A::Run, "tone.flac", true},
      {{"--", "--analyzer"}, A::Run, "--analyzer", false},  // a file of that name
      {{"-"}, A::Run, "-", false},
      {{"--help"}, A::Help, {}, false},
      {{"-h", "--bogus"}, A::Help, {}, false},
      {{"--version", "x.wav"}, A::Version, {}, false},
      {{"--bogus"}, A::Usage, {}, false},
      {{"a.wav", "b.wav"}, A::Usage, {}, false},
      {{"--settings", "keep.txt", "tone.flac"}, A::Run, "tone.flac", false, "keep.txt"},
      {{"--settings=keep.txt"}, A::Run, {}, false, "keep.txt"},
      {{"--", "--settings", "x"}, A::Usage, {}, false},  // two files
      {{"tone.flac", "--settings"}, A::Usage, {}, false},
      {{"--settings="}, A::Usage, {}, false},
  };
  for (const Case& c : cases) {
    const app::CommandLine line = app::parseCommandLine(c.args);
    SCOPED_TRACE(c.args.join(' ').toStdString());
    EXPECT_EQ(line.action, c.action);
    if (c.action == A::Run) {
      EXPECT_EQ(line.soundFile, c.file);
      EXPECT_EQ(line.analyzer, c.analyzer);
      EXPECT_EQ(line.settingsFile, c.settings);
    }
    EXPECT_EQ(line.error.isEmpty(), c.action != A::Usage);
  }
  // The usage line and the option table (the manual page's OPTIONS are checked against them in tests/tools).
  EXPECT_TRUE(app::helpText().startsWith("Usage: velmora "));
  for (const char* option : {"--analyzer", "--settings", "--help", "--version", "Ctrl+O", "Ctrl+L", "Ctrl+E", "Ctrl+S",
                             "Ctrl+Shift+O", "Ctrl+B", "Live Changes"})
    EXPECT_TRUE(app::helpText().contains(option)) << option;
  EXPECT_TRUE(app::versionText().startsWith("velmora "));
}

class SoundWindow : public ::testing::Test {
 protected:
  void start(QString soundFile = {}) {
    ds::OfflineSystem::Options options;
    options.sampleRate = kRate;
    offline = std::make_shared<ds::OfflineSystem>(options);
    harness = std::make_unique<WindowHarness>(offlineRoots(offline), QString::fromStdString(buildDir()));
    ASSERT_EQ(harness->programEnds, 0);
    // As main() does with the FILE of the command line, once it has checked it loads.
    if (!soundFile.isEmpty()) {
      ASSERT_EQ(app::soundProblem(soundFile), QString());
      menu().useSound(soundFile);
    }
  }
  app::SoundMenu& menu() { return *harness->window->soundMenu(); }
  QString tooltip() { return harness->control<QLabel>("lblmisc(0)")->toolTip(); }
  QAction* action(const char* name) { return harness->window->findChild<QAction*>(name); }

  // A drop of one local file onto the window's background.
  bool drop(const std::string& path) {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(harness->window.get(), &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent event(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(harness->window.get(), &event);
    return event.isAccepted();
  }

  // Renders like the audio thread, the analyzer reading on its timer between blocks.
  void playAndWatch(app::AnalyzerWindow& analyzer, int blocks) {
    for (int i = 0; i < blocks; ++i) {
      offline->render(1440);  // 30 ms
      analyzer.step(0.03);
    }
  }

  std::shared_ptr<ds::OfflineSystem> offline;
  std::unique_ptr<WindowHarness> harness;
};

// velmora FILE: every Create loads FILE; what the engine plays before the
// chain is the file's own samples.
TEST_F(SoundWindow, StartWithASoundFile) {
  const std::string tone = writeTone("tone.flac", 0x170003 /* FLAC, 24 bit */);
  start(QString::fromStdString(tone));
  EXPECT_TRUE(tooltip().contains(QString::fromStdString(tone))) << "chosen for the next Create";
  harness->click("cmdCreate");
  ASSERT_TRUE(harness->messages.empty()) << harness->messages[0].text.toStdString();
  ASSERT_TRUE(harness->state().soundLoaded);
  EXPECT_EQ(harness->text("lblmisc(0)"), "Current Status: Loading/Initialisation was successful");
  EXPECT_EQ(tooltip(), QString("Sound: %1").arg(QString::fromStdString(tone)));

  auto tap = ds::tapBuffer(*harness->state().soundBuffer);
  ASSERT_TRUE(tap);
  harness->click("cmdPlay");
  offline->render(kRate / 2);
  std::vector<float> dry(2 * ds::AnalyzerTap::kRingFrames), wet(dry.size());
  int count = 0;
  const std::int64_t first = tap->read(0, kRate / 4, dry.data(), wet.data(), count);
  ASSERT_EQ(count, kRate / 4);
  Wav file;
  ASSERT_TRUE(readWav(tone, file));
  ASSERT_EQ(file.channels, 2);
  for (int i = 0; i < count; ++i)
    ASSERT_NEAR(dry[2 * i], file.samples[2 * (first + i)], 0.6 / (1 << 23)) << "frame " << first + i;
}

// A sound too long to be held whole: chosen at once, played from disk as
// the file's own samples; when its file is removed while it plays, the
// sound stops by itself and the window says why, once.
TEST_F(SoundWindow, ALongSoundPlaysFromDiskUntilItsFileGoesAway) {
  Wav wav{kRate, 2, {}};
  for (long i = 0; i < 40L * kRate; ++i) {  // 40 s: 15 MB as float, more than is held whole
    const float s = static_cast<float>(kToneAmplitude * std::sin(2 * std::numbers::pi * kToneHz * i / kRate));
    wav.samples.push_back(s);
    wav.samples.push_back(-s);
  }
  const std::string path = tempDir() + "/long tone.wav";
  ASSERT_TRUE(writeWav(path, wav, 0x010002 /* WAV PCM 16 */));
  ASSERT_TRUE(readWav(path, wav));  // as 16 bits made it
  start();
  ASSERT_TRUE(drop(path));
  ASSERT_TRUE(harness->messages.empty());
  harness->click("cmdCreate");
  ASSERT_TRUE(harness->state().soundLoaded);
  auto& buffer = *harness->state().soundBuffer;

  auto tap = ds::tapBuffer(buffer);
  ASSERT_TRUE(tap);
  harness->window->findChild<QCheckBox*>("chkLooping")->setChecked(true);
  harness->click("cmdPlay");
  offline->render(kRate / 2);
  std::vector<float> dry(2 * ds::AnalyzerTap::kRingFrames), wet(dry.size());
  int count = 0;
  const std::int64_t first = tap->read(0, kRate / 4, dry.data(), wet.data(), count);
  ASSERT_EQ(count, kRate / 4);
  for (int i = 0; i < 2 * count; ++i)
    ASSERT_EQ(dry[static_cast<std::size_t>(i)], wav.samples[static_cast<std::size_t>(2 * first + i)]) << "sample " << i;

  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::int32_t status = ds::DSBSTATUS_PLAYING;
  for (int i = 0; i < 100 && status != 0; ++i) {
    offline->render(kRate / 10);
    ASSERT_TRUE(buffer.GetStatus(status).ok());
  }
  EXPECT_EQ(status, 0) << "the sound stops by itself";
  QTest::qWait(600);  // the window looks at the sound every quarter of a second
  ASSERT_EQ(harness->messages.size(), 1u);
  EXPECT_TRUE(harness->messages[0].text.contains(QString::fromStdString(path) + " was removed while it played"))
      << harness->messages[0].text.toStdString();
  EXPECT_EQ(harness->messages[0].icon, QMessageBox::Warning);
  EXPECT_EQ(harness->programEnds, 0);
  EXPECT_TRUE(harness->state().soundLoaded) << "the controls stay; Create loads it again";
}

// Dropped files: a sound is taken for the next Create, anything else is
// refused with a message naming the file once and why, and the choice stays.
TEST_F(SoundWindow, DroppedFiles) {
  start();
  const QString sample = QString::fromStdString(samplePath());
  const std::string tone = writeTone("dropped tone.wav", 0x010002 /* WAV PCM 16 */);
  struct Case {
    std::string path;
    bool taken;
    const char* reason;  // words of the loader's reason, in the message
  } cases[] = {
      {tone, true, nullptr},
      {writeBytes("broken.wav", std::string("RIFF\x10\0\0\0WAVEfmt nonsense", 24)), false, "truncated"},
      {writeBytes("empty.flac", ""), false, "empty"},
      {buildDir() + "/no such file.wav", false, "no such file"},
      {tempDir(), false, "folder"},
      {writeThreeHourClaim(), false, "so it holds at most 2 GiB of them: 2 h 04 min 16 s of this file"},
  };
  harness->click("cmdCreate");
  ASSERT_EQ(tooltip(), "Sound: " + QString::fromStdString(ds::nativePath(sample.toStdString())));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    harness->messages.clear();
    const std::string before = menu().pathForCreate();
    EXPECT_TRUE(drop(c.path));
    if (c.taken) {
      EXPECT_TRUE(harness->messages.empty());
      EXPECT_EQ(menu().pathForCreate(), c.path);
      EXPECT_TRUE(tooltip().endsWith("Next Create loads: " + QString::fromStdString(c.path)));
    } else {
      ASSERT_EQ(harness->messages.size(), 1u);
      EXPECT_TRUE(harness->messages[0].text.contains(QString::fromStdString(c.path)));
      EXPECT_EQ(harness->messages[0].text.count(QString::fromStdString(c.path)), 1) << "the file named once";
      EXPECT_TRUE(harness->messages[0].text.contains(c.reason));
      EXPECT_EQ(harness->messages[0].icon, QMessageBox::Warning);
      EXPECT_EQ(menu().pathForCreate(), before) << "the previous sound stays";
      EXPECT_EQ(harness->programEnds, 0);
    }
  }
  harness->messages.clear();
  harness->click("cmdCreate");
  EXPECT_TRUE(harness->messages.empty());
  EXPECT_EQ(menu().soundInUse(), QString::fromStdString(tone)) << "the last sound taken";
  EXPECT_EQ(harness->text("lblmisc(0)"), "Current Status: Loading/Initialisation was successful");
}

// The context menu's entries and their shortcuts; the window's own controls keep their texts.
TEST_F(SoundWindow, ContextMenu) {
  start();
  struct Case {
    const char* name;
    const char* text;
    const char* keys;
  } cases[] = {
      {"actionOpenSound", "Open Sound...", "Ctrl+O"},
      {"actionShowAnalyzer", "Show Analyzer", "Ctrl+L"},
      {"actionExport", "Export...", "Ctrl+E"},
      {"actionCopyCommand", "Copy as Command", ""},
      {"actionSaveSettings", "Save Settings...", "Ctrl+S"},
      {"actionOpenSettings", "Open Settings...", "Ctrl+Shift+O"},
      {"actionLiveChanges", "Live Changes", ""},
      {"actionCompareDry", "Compare Dry", "Ctrl+B"},
  };
  const QList<QAction*> entries = menu().contextMenu()->actions();
  ASSERT_EQ(entries.size(), static_cast<qsizetype>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(entries[static_cast<qsizetype>(i)], action(cases[i].name));
    EXPECT_EQ(entries[static_cast<qsizetype>(i)]->text(), cases[i].text);
    EXPECT_EQ(entries[static_cast<qsizetype>(i)]->shortcut().toString(), cases[i].keys);
    EXPECT_FALSE(entries[static_cast<qsizetype>(i)]->isChecked()) << "check items start off";
  }
  EXPECT_TRUE(action("actionLiveChanges")->isCheckable());
  EXPECT_TRUE(action("actionCompareDry")->isCheckable());
  EXPECT_EQ(harness->window->windowTitle(), "Velmora: Applying Realtime Sound Effects");
  EXPECT_EQ(harness->text("lblmisc(0)"), "Not Yet initialised");

  action("actionShowAnalyzer")->trigger();
  ASSERT_TRUE(menu().analyzer());
  EXPECT_TRUE(menu().analyzer()->isVisible());
  EXPECT_EQ(menu().analyzer()->windowTitle(), "Velmora: Analyzer");
  harness->click("cmdCreate");
  EXPECT_EQ(menu().analyzer()->windowTitle(), "Velmora: Analyzer - Sample_Stereo.wav");
  menu().analyzer()->close();
}

// A known tone through an empty chain: both meters read its level, both
// spectra peak at its frequency.
TEST_F(SoundWindow, AnalyzerReadsAKnownTone) {
  start(QString::fromStdString(writeTone("analyzer tone.wav")));
  menu().showAnalyzer();
  harness->click("cmdCreate");
  harness->control<QCheckBox>("chkDistortion")->setChecked(false);
  harness->click("cmdApply");  // no effects: wet is dry
  app::AnalyzerWindow& analyzer = *menu().analyzer();
  EXPECT_EQ(analyzer.windowTitle(), "Velmora: Analyzer - analyzer tone.wav");
  harness->control<QCheckBox>("chkLooping")->setChecked(true);
  harness->click("cmdPlay");
  playAndWatch(analyzer, 40);  // 1.2 s, four RMS windows

  const double peakDb = 20 * std::log10(kToneAmplitude), rmsDb = peakDb - 10 * std::log10(2.0);
  const double binHz = static_cast<double>(kRate) / app::AnalyzerModel::kFftSize;
  for (auto side : {app::AnalyzerModel::Dry, app::AnalyzerModel::Wet}) {
    SCOPED_TRACE(side == app::AnalyzerModel::Dry ? "dry" : "wet");
    for (int c = 0; c < 2; ++c) {
      const app::Meter& m = analyzer.model().meter(side, c);
      EXPECT_NEAR(m.peakDb, peakDb, 0.5);
      EXPECT_NEAR(m.rmsDb, rmsDb, 0.5);
      EXPECT_NEAR(m.holdDb, peakDb, 0.5);
      EXPECT_FALSE(m.clipped);
    }
    EXPECT_NEAR(analyzer.model().spectrumPeakHz(side), kToneHz, binHz);
    const auto& db = analyzer.model().spectrumDb(side);
    EXPECT_NEAR(*std::max_element(db.begin() + 2, db.end()), peakDb, 1.6)
        << "a sine reads its level (Hann scalloping within 1.5 dB)";
  }
  QImage frame(analyzer.size(), QImage::Format_RGB32);
  analyzer.render(&frame);
  const QImage before = frame.copy();

  // Stopped, the levels fall away.
  harness->click("cmdStop");
  playAndWatch(analyzer, 100);
  EXPECT_LT(analyzer.model().meter(app::AnalyzerModel::Dry, 0).rmsDb, rmsDb - 40);
  analyzer.render(&frame);
  EXPECT_NE(frame, before) << "what is drawn follows the sound";
  analyzer.close();
}

// A tone at full scale and beyond lights the clip mark; the distortion's
// harmonics show in the wet spectrum and not in the dry.
TEST_F(SoundWindow, AnalyzerShowsClippingAndHarmonics) {
  Wav loud{kRate, 1, {}};
  for (int i = 0; i < kRate; ++i)
    loud.samples.push_back(static_cast<float>(1.2 * std::sin(2 * std::numbers::pi * 500.0 * i / kRate)));
  static const std::string dir = tempDir();
  ASSERT_TRUE(writeWav(dir + "/loud.wav", loud));
  start(QString::fromStdString(dir + "/loud.wav"));
  harness->click("cmdCreate");  // the first chain: Distortion
  menu().showAnalyzer();
  app::AnalyzerWindow& analyzer = *menu().analyzer();
  harness->click("cmdPlay");
  playAndWatch(analyzer, 20);
  EXPECT_TRUE(analyzer.model().meter(app::AnalyzerModel::Dry, 0).clipped);
  EXPECT_TRUE(analyzer.model().meter(app::AnalyzerModel::Dry, 1).clipped) << "a mono sound shows on both sides";
  const auto& dry = analyzer.model().spectrumDb(app::AnalyzerModel::Dry);
  const auto& wet = analyzer.model().spectrumDb(app::AnalyzerModel::Wet);
  const int third = static_cast<int>(std::lround(1500.0 * app::AnalyzerModel::kFftSize / kRate));
  EXPECT_GT(wet[third] - wet[third / 3], dry[third] - dry[third / 3] + 20)
      << "the third harmonic, relative to the fundamental";
  analyzer.close();
}

// The analyzer at its smallest size, playing, as a screenshot
// (analyzer-smallest.png in the build folder): the header texts of the two
// sides do not meet, the frequency labels stand apart, and Esc and Ctrl+W close it.
TEST_F(SoundWindow, AnalyzerAtItsSmallestSize) {
  start(QString::fromStdString(writeTone("small tone.wav")));
  menu().showAnalyzer();
  app::AnalyzerWindow& analyzer = *menu().analyzer();
  harness->click("cmdCreate");
  harness->control<QCheckBox>("chkLooping")->setChecked(true);
  harness->click("cmdPlay");
  analyzer.resize(100, 100);
  EXPECT_EQ(analyzer.size(), QSize(app::AnalyzerWindow::kMinWidth, app::AnalyzerWindow::kMinHeight));
  EXPECT_EQ(analyzer.minimumSize(), QSize(300, 180));
  for (int i = 0; i < 40; ++i) {
    offline->render(1440);
    analyzer.step(0.03);
    menu().compare().step(0.03);
  }
  analyzer.step(0.3);  // the numbers, with the loudness in them
  QImage shot(analyzer.size(), QImage::Format_RGB32);
  analyzer.render(&shot);
  shot.save(QString::fromStdString(buildDir() + "/analyzer-smallest.png"));
  for (const QString& text : analyzer.headerTexts()) EXPECT_FALSE(text.isEmpty()) << "every header text has a form that fits";

  // Ink of a colour: the blue of dry, the orange of wet, or the grey of the labels.
  auto near = [](QRgb p, QColor c) {
    return std::abs(qRed(p) - c.red()) + std::abs(qGreen(p) - c.green()) + std::abs(qBlue(p) - c.blue()) < 120;
  };
  const QColor dry(90, 170, 255), wet(255, 150, 60), label(170, 175, 185);
  const int rowHeight = QFontMetrics(QFont(analyzer.font().family(), 8)).height() + 2;
  for (int row = 0; row < 2; ++row) {
    int dryRight = -1, wetLeft = shot.width();
    for (int y = 6 + row * rowHeight; y < 6 + (row + 1) * rowHeight; ++y)
      for (int x = 0; x < shot.width(); ++x) {
        if (near(shot.pixel(x, y), dry)) dryRight = std::max(dryRight, x);
        if (near(shot.pixel(x, y), wet)) wetLeft = std::min(wetLeft, x);
      }
    EXPECT_GE(dryRight, 0) << "row " << row << ": no dry text";
    EXPECT_LT(dryRight + 4, wetLeft) << "row " << row << ": the dry and the wet text meet";
  }
  // The frequency labels under the spectrum: groups of inked columns apart from each other.
  const int labelsTop = shot.height() - 6 - 22 - 2 - rowHeight + 1;
  std::vector<bool> inked(static_cast<std::size_t>(shot.width()), false);
  const int spectrumLeft = 6 + 84 + 30;
  for (int y = labelsTop; y < labelsTop + rowHeight - 2; ++y)
    for (int x = spectrumLeft - 10; x < shot.width(); ++x)
      if (near(shot.pixel(x, y), label)) inked[static_cast<std::size_t>(x)] = true;
  std::vector<int> widths;
  for (int x = 0, run = 0; x <= shot.width(); ++x) {
    if (x < shot.width() && inked[static_cast<std::size_t>(x)]) {
      ++run;
    } else if (run > 0) {
      widths.push_back(run);
      run = 0;
    }
  }
  EXPECT_GE(widths.size(), 3u) << "some frequency labels are shown";
  for (int w : widths) EXPECT_LT(w, 30) << "labels run together";

  analyzer.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&analyzer));
  QTest::keyClick(&analyzer, Qt::Key_Escape);
  EXPECT_FALSE(analyzer.isVisible()) << "Esc closes it";
  menu().showAnalyzer();
  ASSERT_TRUE(analyzer.isVisible());
  ASSERT_TRUE(QTest::qWaitForWindowActive(&analyzer));
  QTest::keySequence(&analyzer, QKeySequence(Qt::CTRL | Qt::Key_W));
  EXPECT_FALSE(analyzer.isVisible()) << "Ctrl+W closes it";
}

}  // namespace
}  // namespace velmora::test
