// velmora-render as a program: what it refuses, what it lists, and what it
// renders through the real engine.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/dsp/effects.h"
#include "support/support.h"
#include "tools/run_program.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Where the impulse of the echo test lies.
constexpr double kImpulseSec = 0.005;

// A folder with a short stereo input, a text file and an empty subfolder;
// "$IN", "$TEXT", "$MISSING", "$OUT", "$NODIR", "$DIR" in arguments name them.
struct Scratch {
  // Each Scratch calls tempDir() for its folder. It has to start empty, because the refusal test
  // compares the whole listing with `names`.
  std::string dir = tempDir();
  // Exactly the entries the constructor creates. A new fixture file must be added in both places,
  // or every refusal case fails on the listing.
  std::set<std::string> names{"in.wav", "notwav.txt", "adir"};

  Scratch() {
    // 9600 interleaved samples over two channels are 4800 frames, 0.1 s at 48 kHz.
    Wav in{48000, 2, std::vector<float>(2 * 4800, 0.25f)};
    writeWav(dir + "/in.wav", in, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::ofstream(dir + "/notwav.txt") << "not a wave file\n";
    fs::create_directory(dir + "/adir");
  }
  // Replaces only the leading token and keeps what follows, so "$DIR/x.flac" becomes dir +
  // "/adir/x.flac". The arguments come by value, which leaves the shared case table unchanged.
  std::vector<std::string> expand(std::vector<std::string> args) const {
    const std::pair<const char*, std::string> tokens[] = {
        {"$IN", dir + "/in.wav"},   {"$TEXT", dir + "/notwav.txt"},    {"$MISSING", dir + "/missing.wav"},
        {"$OUT", dir + "/out.wav"}, {"$NODIR", dir + "/none/out.wav"}, {"$DIR", dir + "/adir"}};
    // No token is a prefix of another, so the order of the table does not matter. A token further
    // inside an argument is left alone, since the match is made at position 0 only.
    for (std::string& a : args)
      for (const auto& [token, value] : tokens)
        if (a.rfind(token, 0) == 0) a = value + a.substr(std::strlen(token));
    return args;
  }
  // Names only, and not recursive: a file written inside "adir" does not show up here, so the
  // refusal test looks into that folder separately.
  std::set<std::string> listing() const {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) found.insert(e.path().filename().string());
    return found;
  }
};

struct BadInput {
  // Becomes part of the test's name, so it must be unique within its table and made of letters,
  // digits or underscores.
  const char* name;
  std::vector<std::string> args;
  const char* message;  // part of what stderr must say
};

// Each message is a distinctive fragment, so that a case passes only when the program refuses for
// the intended reason and not for some other fault in the same arguments.
const BadInput kBadInputs[] = {
    {"UnknownEffect", {"--effect", "reverb", "$IN", "$OUT"}, "unknown effect \"reverb\""},
    {"UnknownField", {"--effect", "echo:delay=5", "$IN", "$OUT"}, "no field \"delay\""},
    {"FieldNameIsExact", {"--effect", "echo:leftdelay=5", "$IN", "$OUT"}, "no field \"leftdelay\""},
    {"NoAssignment", {"--effect", "echo:feedback", "$IN", "$OUT"}, "FIELD=VALUE"},
    {"NotANumber", {"--effect", "echo:feedback=ten", "$IN", "$OUT"}, "\"ten\" is not a number"},
    {"TrailingJunk", {"--effect", "compressor:ratio=3x", "$IN", "$OUT"}, "is not a number"},
    {"NaN", {"--effect", "echo:feedback=nan", "$IN", "$OUT"}, "feedback is not a finite number"},
    {"Infinity", {"--effect", "chorus:delay=inf", "$IN", "$OUT"}, "delay is not a finite number"},
    {"WaveformOutOfSet", {"--effect", "chorus:waveform=2", "$IN", "$OUT"}, "waveform 2 is not one of its values"},
    {"PanDelayOutOfSet", {"--effect", "echo:panDelay=-1", "$IN", "$OUT"}, "panDelay -1 is not one of its values"},
    {"WholeNumberField", {"--effect", "gargle:rateHz=2.5", "$IN", "$OUT"}, "whole number"},
    {"NegativeTail", {"--tail-ms", "-5", "$IN", "$OUT"}, "--tail-ms"},
    {"MissingValue", {"$IN", "$OUT", "--effect"}, "--effect needs a value"},
    {"UnknownOption", {"--wet", "$IN", "$OUT"}, "unknown option \"--wet\""},
    {"OneFileName", {"$IN"}, "expected INPUT and OUTPUT"},
    {"FieldGivenTwice", {"--effect", "echo:feedback=10,feedback=20", "$IN", "$OUT"}, "echo: feedback given twice"},
    {"Hexadecimal", {"--tail-ms", "0x10", "$IN", "$OUT"}, "--tail-ms takes milliseconds"},
    {"HexadecimalField", {"--effect", "echo:feedback=0x10", "$IN", "$OUT"}, "\"0x10\" is not a number"},
    {"LeadingSpace", {"--effect", "echo:feedback= 10", "$IN", "$OUT"}, "is not a number"},
    {"WholeNumberBeyondItsType",
     {"--effect", "gargle:rateHz=1e10", "$IN", "$OUT"},
     "gargle: rateHz 1e10 is out of range (1 .. 1000 Hz)"},
    {"BeyondFloat",
     {"--effect", "echo:leftDelay=1e39", "$IN", "$OUT"},
     "echo: leftDelay 1e39 is out of range (1 .. 2000 ms)"},
    {"ListTakesNoArgument", {"--list", "extra"}, "--list takes no argument"},
    {"ListTakesNoValue", {"--list=all"}, "--list takes no argument"},
    {"UnknownFormat", {"--format", "mp3", "$IN", "$OUT"}, "--format takes wav, flac or ogg"},
    {"UnknownBits", {"--bits", "8", "$IN", "$OUT"}, "--bits takes 16, 24 or 32"},
    {"BitsForOgg", {"--format", "ogg", "--bits", "16", "$IN", "$OUT"}, "has no bit depth"},
    {"FlacHasNo32Bits", {"--bits", "32", "$IN", "$DIR/x.flac"}, "FLAC output takes 16 or 24 bits"},
    {"MissingInput", {"$MISSING", "$OUT"}, "missing.wav"},
    {"InputNotAWave", {"--effect", "echo", "$TEXT", "$OUT"}, "notwav.txt"},
    {"OutputFolderMissing", {"$IN", "$NODIR"}, "cannot write"},
    {"OutputIsAFolder", {"--effect", "gargle", "$IN", "$DIR"}, "cannot write"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadInput. Failures then show the case's name instead of its raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class RenderRefuses : public ::testing::TestWithParam<BadInput> {};

TEST_P(RenderRefuses, WithAMessageAndNoOutput) {
  const Scratch scratch;
  const ProgramResult r = runProgram("velmora-render", scratch.expand(GetParam().args));
  EXPECT_NE(r.exitCode, 0);
  // runProgram's -1 is nonzero too, so without this line a crash would pass as a refusal.
  EXPECT_NE(r.exitCode, -1) << "crashed or did not start: " << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  // Equality works both ways: an extra name is a leftover output or temporary file, a missing one
  // means that an input was removed.
  EXPECT_EQ(scratch.listing(), scratch.names) << "output or temporary file left behind";
  // Covers the cases that aim at $DIR, either as the output itself or as the folder of x.flac.
  EXPECT_TRUE(fs::is_empty(scratch.dir + "/adir"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderRefuses, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Render, ListShowsEveryEffectAndField) {
  const ProgramResult r = runProgram("velmora-render", {"--list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const dsp::EffectDescription& fx : dsp::allEffects()) {
    // The newline makes this match a heading line, where the name ends the line. The fields are
    // then searched from here on, so one that is listed only further up does not count. The spaces
    // around a field's name keep "delay" from matching inside "leftDelay".
    const auto at = r.out.find(std::string(fx.name) + "\n");
    ASSERT_NE(at, std::string::npos) << fx.name;
    for (const dsp::FieldDescription& f : fx.fields)
      EXPECT_NE(r.out.find(std::string("  ") + f.name + " ", at), std::string::npos) << fx.name << "." << f.name;
  }
}

// Renders `input` with `effects` into a fresh file and reads it back.
Wav render(const std::string& input, std::vector<std::string> args, ProgramResult* result = nullptr) {
  const std::string out = tempDir() + "/out.wav";
  // The options in `args` come first, then the two file names in the order the program reads them:
  // input, output.
  args.push_back(input);
  args.push_back(out);
  const ProgramResult r = runProgram("velmora-render", args);
  if (result) *result = r;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns a Wav.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // libsndfile wants the format field zero when it opens a file for reading, hence the braces.
  SF_INFO info{};
  if (SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info)) {
    sf_close(f);
    // Without --bits a .wav output is 32-bit float, which holds every 16-bit input value exactly.
    // The sample-for-sample comparison depends on that.
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  }
  Wav wav;
  EXPECT_TRUE(readWav(out, wav)) << out;
  return wav;
}

struct PassThrough {
  const char* name;
  int channels;  // 0: the generated sample itself
  std::vector<std::string> args;
};

// The second echo is spelled in capitals: effect names match in either case, unlike field names,
// which FieldNameIsExact shows to be exact.
const PassThrough kPassThroughs[] = {
    {"SampleWithoutEffects", 0, {}},
    {"MonoWithoutEffects", 1, {}},
    // Two echoes of which each must get its own record: the second is found
    // by its index among the echoes.
    {"TwoDryEchoes", 0, {"--effect", "echo:wetDryMix=0,feedback=90", "--effect", "ECHO:wetDryMix=0"}},
};

void PrintTo(const PassThrough& c, std::ostream* os) { *os << c.name; }

class RenderPassesThrough : public ::testing::TestWithParam<PassThrough> {};

TEST_P(RenderPassesThrough, EqualsTheInput) {
  std::string input = samplePath();
  if (GetParam().channels) {
    input = tempDir() + "/mono.wav";
    Wav mono{48000, 1, {}};
    // Half a second of a tone that swells and fades slowly, so shifted or dropped frames change
    // the values. The peak stays within 0.8 and cannot clip in 16 bits.
    for (int i = 0; i < 24000; ++i) mono.samples.push_back(0.8f * std::sin(i * 0.05f) * std::sin(i * 0.0003f));
    ASSERT_TRUE(writeWav(input, mono, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  }
  Wav in;
  // The reference is the file as read back, not the generated floats: writing 16-bit PCM rounds
  // them, and an exact comparison with the originals would fail.
  ASSERT_TRUE(readWav(input, in));
  const Wav out = render(input, GetParam().args);
  EXPECT_EQ(out.sampleRate, in.sampleRate);
  // These two are fatal because the loop below indexes the output by the input's size and turns
  // sample indexes into frames by its channel count.
  ASSERT_EQ(out.channels, in.channels);
  ASSERT_EQ(out.samples.size(), in.samples.size());
  // Sample for sample, from frame 0 on: no fade at the start of a render.
  std::size_t differ = 0, first = in.samples.size();
  // `first` starts above any frame index, so the first mismatch replaces it. In stereo, sample 7
  // is reported as frame 3.
  for (std::size_t i = 0; i < in.samples.size(); ++i)
    if (out.samples[i] != in.samples[i]) ++differ, first = std::min(first, i / in.channels);
  EXPECT_EQ(differ, 0u) << "first at frame " << first;
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderPassesThrough, ::testing::ValuesIn(kPassThroughs),
                         [](const auto& info) { return std::string(info.param.name); });

// An impulse through an echo of 100 ms left and 250 ms right, feedback 50 %:
// taps at every multiple of each side's delay, each half the one before,
// and nothing in between; the tail extends the output past the input.
TEST(Render, EchoOfAnImpulseHasTapsAtTheDelays) {
  constexpr int rate = 48000;
  // 0.005 s at 48 kHz is frame 240.
  const long at = static_cast<long>(kImpulseSec * rate);
  Wav impulse{rate, 2, std::vector<float>(2 * rate / 10, 0.0f)};
  impulse.samples[2 * at] = impulse.samples[2 * at + 1] = 0.5f;
  const std::string input = tempDir() + "/impulse.wav";
  ASSERT_TRUE(writeWav(input, impulse));
  const Wav out = render(
      input, {"--tail-ms", "600", "--effect", "echo:wetDryMix=50,feedback=50,leftDelay=100,rightDelay=250,panDelay=0"});
  // 4800 input frames plus 600 ms of tail, 28800 frames, make 33600.
  ASSERT_EQ(out.frames(), impulse.frames() + rate * 6 / 10);
  ASSERT_EQ(out.channels, 2);

  // 4800 frames on the left and 12000 on the right. The output then has room for six taps on the
  // left but just two on the right, at 12000 and 24000 frames after the impulse.
  const int delayFrames[2] = {rate / 10, rate / 4};
  for (int c = 0; c < 2; ++c) {
    std::vector<double> taps;  // peak near each multiple of the delay
    double between = 0;        // largest value away from every tap
    // Starts past the dry impulse and the two frames after it, which would otherwise count as
    // sound between the taps.
    for (long i = at + 3; i < out.frames(); ++i) {
      const double x = std::abs(out.samples[2 * i + c]);
      // Rounds to the closest multiple of the delay. On the left, 4801 frames after the impulse
      // gives 4800, one frame off and so tap 1; 7000 also gives 4800, but 2200 frames off, and
      // goes to `between`.
      const long nearest = std::lround(static_cast<double>(i - at) / delayFrames[c]) * delayFrames[c];
      if (std::abs(i - at - nearest) <= 2 && nearest > 0) {
        const auto k = static_cast<std::size_t>(nearest / delayFrames[c]);
        // Grows as the frames reach later taps. Each entry keeps the largest of five frames, so a
        // tap that lands a frame or two off still counts.
        if (taps.size() < k) taps.resize(k, 0.0);
        taps[k - 1] = std::max(taps[k - 1], x);
      } else {
        between = std::max(between, x);
      }
    }
    // Fatal, since taps[0] is read next and a ratio needs two taps.
    ASSERT_GE(taps.size(), 2u) << "channel " << c;
    // Makes sure there is an audible echo before its value is used as a divisor.
    EXPECT_GT(taps[0], 0.05) << "channel " << c;
    for (std::size_t k = 1; k < taps.size(); ++k) EXPECT_NEAR(taps[k] / taps[k - 1], 0.5, 0.02) << "tap " << k;
    // Relative to the first tap: a tap of 0.2 allows at most 0.002 elsewhere.
    EXPECT_LT(between, 0.01 * taps[0]) << "channel " << c;
  }
}

// Here values just outside a field's range are moved to its nearest limit with a note, and
// render() still expects exit status 0. Contrast the refused 1e39 and 1e10 in the table above,
// which do not even fit the field's type.
TEST(Render, ReportsAClampedValueAndRendersWithIt) {
  ProgramResult r;
  const Wav out = render(samplePath(), {"--effect", "echo:leftDelay=0,rightDelay=5000"}, &r);
  EXPECT_NE(r.err.find("leftDelay 0 adjusted to 1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("rightDelay 5000 adjusted to 2000"), std::string::npos) << r.err;
  EXPECT_GT(out.frames(), 0);
}

}  // namespace
}  // namespace velmora::test
