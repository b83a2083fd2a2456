// renderFile as a caller in the program uses it (the window's Export):
// progress, cancel, notes and the clip count, on the real engine.
#include "platform/offline_render.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/support.h"

namespace velmora::ds {
namespace {

namespace fs = std::filesystem;

std::set<std::string> listing(const std::string& dir) {
  // Names only, without subdirectories; as a set, two listings compare equal whatever order the
  // directory gives.
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) found.insert(e.path().filename().string());
  return found;
}

std::string textOf(const std::string& path) {
  // A file that cannot be opened reads as an empty string, which fails a comparison with expected
  // text.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A mono float file of 3 s at 16 kHz peaking at 1.5 (beyond full scale).
std::string loudInput(const std::string& dir) {
  test::Wav w{16000, 1, {}};
  // The step of 0.003 radians turns a full cycle in about 2094 samples, so the 48000 samples pass
  // both peaks many times and go beyond full scale on the positive and the negative side.
  for (int i = 0; i < 48000; ++i) w.samples.push_back(1.5f * std::sin(0.003f * i));
  const std::string path = dir + "/loud.wav";
  EXPECT_TRUE(test::writeWav(path, w));
  return path;
}

TEST(OfflineRender, ProgressCountsUpToTheInputAndItsTail) {
  const std::string dir = test::tempDir();
  RenderRequest request;
  request.input = loudInput(dir);
  request.output = dir + "/out.wav";
  // At 16000 Hz, 250 ms are 4000 frames, hence the total of 52000 expected below.
  request.tailMs = 250;
  std::vector<RenderProgress> seen;
  const RenderResult r = renderFile(request, [&](const RenderProgress& p) {
    seen.push_back(p);
    return true;
  });
  ASSERT_EQ(r.exitCode, 0) << r.message;
  ASSERT_GE(seen.size(), 2u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].framesTotal, 48000 + 4000);
    EXPECT_EQ(seen[i].sampleRate, 16000);
    if (i > 0) {
      // Strictly greater: a repeated report of the same position would fail as well.
      EXPECT_GT(seen[i].framesDone, seen[i - 1].framesDone);
    }
  }
  EXPECT_EQ(seen.back().framesDone, 52000);
  // A float output: the input as it is (beyond full scale too), then the silent tail.
  test::Wav in, out;
  ASSERT_TRUE(test::readWav(request.input, in));
  ASSERT_TRUE(test::readWav(request.output, out));
  ASSERT_EQ(out.frames(), 52000);
  // Exact equality is possible because there are no effects and both files hold floats. The input
  // is mono, so the first 48000 samples are its 48000 frames.
  EXPECT_EQ(std::vector<float>(out.samples.begin(), out.samples.begin() + 48000), in.samples);
  EXPECT_EQ(r.clippedSamples, 0);
  EXPECT_TRUE(r.notes.empty());
}

TEST(OfflineRender, ACancelLeavesTheOldOutputAndNothingElse) {
  const std::string dir = test::tempDir();
  RenderRequest request;
  request.input = loudInput(dir);
  request.output = dir + "/out.wav";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // listing and the render.
  std::ofstream(request.output) << "the old output";
  const std::set<std::string> before = listing(dir);
  int calls = 0;
  // Returns true for the first two calls and false for the third. A count of exactly 3 afterwards
  // shows that the callback is not called again once it has refused.
  const RenderResult r = renderFile(request, [&](const RenderProgress&) { return ++calls < 3; });
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.message, kRenderCancelled);
  EXPECT_EQ(calls, 3);
  // Equal listings mean that no partly written file stays behind under another name.
  EXPECT_EQ(listing(dir), before);
  EXPECT_EQ(textOf(request.output), "the old output");
}

TEST(OfflineRender, NotesSayWhatWasAdjustedAndClipped) {
  const std::string dir = test::tempDir();
  RenderRequest request;
  request.input = loudInput(dir);
  request.output = dir + "/out.flac";  // 24-bit: what lies beyond full scale is clipped
  RenderEffect echo;
  echo.effect = dsp::findEffect("echo");
  ASSERT_TRUE(echo.effect);
  dsp::defaultRecord(*echo.effect, echo.record.bytes.data());
  // With no wet part the echo passes its input on unchanged, so the clipped samples can be counted
  // from the input alone. The delay of 0 is below the field's range and is there to cause the
  // first note.
  dsp::writeField(*dsp::findField(*echo.effect, "wetDryMix"), echo.record.bytes.data(), 0);
  dsp::writeField(*dsp::findField(*echo.effect, "leftDelay"), echo.record.bytes.data(), 0);
  request.effects.push_back(echo);
  const RenderResult r = renderFile(request);
  ASSERT_EQ(r.exitCode, 0) << r.message;
  test::Wav in;
  ASSERT_TRUE(test::readWav(request.input, in));
  std::int64_t beyond = 0;
  for (float x : in.samples) {  // what 24 bits cannot hold: above 2^23 - 1 or below -2^23 steps
    // The scale is 2^23, and the two ends differ: 1.0 becomes 8388608 and counts as clipped, while
    // -1.0 becomes -8388608 and still fits. The sum adds 1 for each sample outside.
    const double steps = std::nearbyint(x * 8388608.0);
    beyond += steps > 8388607 || steps < -8388608;
  }
  EXPECT_EQ(r.clippedSamples, beyond);
  // The order matters too: the parameter note comes before the clip note.
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_EQ(r.notes[0], "echo: leftDelay 0 adjusted to 1");
  EXPECT_EQ(r.notes[1], std::to_string(beyond) + " samples clipped at full scale");
}

RenderRequest request(const std::string& input, const std::string& output, double tailMs = 0, int bits = 0) {
  RenderRequest r;
  r.input = input;
  r.output = output;
  r.tailMs = tailMs;
  r.bits = bits;
  return r;
}

TEST(OfflineRender, RefusesWhatCannotBeDone) {
  const std::string dir = test::tempDir();
  const std::string input = loudInput(dir);
  // The exit codes tell two kinds of failure apart: 2 for a request that is wrong in itself, 1 for
  // a file that cannot be read or written. The last row names a path below a regular file, where
  // no output can be created.
  const struct {
    const char* name;
    RenderRequest request;
    int exit;
    const char* message;
  } rows[] = {
      {"output is the input", request(input, input), 2, "OUTPUT is the input file"},
      {"no such input", request(dir + "/none.wav", dir + "/o.wav"), 1, "none.wav"},
      {"bits for Vorbis", request(input, dir + "/o.ogg", 0, 16), 2, "has no bit depth"},
      {"negative tail", request(input, dir + "/o.wav", -1), 2, "the tail is 0 to 3600000 ms"},
      {"no output", request(input, ""), 2, "no output file named"},
      {"output in a file", request(input, input + "/o.wav"), 1, "cannot write"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const RenderResult r = renderFile(row.request);
    EXPECT_EQ(r.exitCode, row.exit);
    // The message only has to contain the text, so a row can name just the telling part, such as
    // the missing file's name.
    EXPECT_NE(r.message.find(row.message), std::string::npos) << r.message;
  }
  // Checked once after all rows: no refused request may leave an output or a partial file.
  EXPECT_EQ(listing(dir), std::set<std::string>{"loud.wav"});
}

}  // namespace
}  // namespace velmora::ds
