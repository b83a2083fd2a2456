// Every encoding, container and channel layout the loader reads, made at
// test time by SoX and FFmpeg, decoded by the loader (whole, as the window
// loads a sound, and in blocks, as a render reads it) and set beside
// FFmpeg's own decode of the same file: the same length within one codec
// frame, and for lossless and PCM encodings an SNR of at least 90 dB, for
// lossy ones a level within 0.1 dB. Files of more than two channels are set
// beside FFmpeg's pan filter, given the same downmix by channel name, so that
// FFmpeg says which channel is which in each container. Then the recorded
// sounds of the freedesktop sound theme.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/wave_file.h"
#include "support/support.h"

namespace velmora::ds {
namespace {

namespace fs = std::filesystem;

bool run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  return std::system(quiet.c_str()) == 0;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

bool toolsPresent() { return run("command -v sox") && run("command -v ffmpeg") && run("command -v ffprobe"); }

// The folder of generated files, made once.
const std::string& workDir() {
  static const std::string dir = test::tempDir();
  return dir;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<float> readFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::copy_n(bytes.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
  return samples;
}

// Each speaker's share of left and right, by FFmpeg's channel names: the
// standard stereo downmix (centre and surrounds at -3 dB, LFE left out).
struct Share {
  double left, right;
};
const std::map<std::string, Share>& shares() {
  static const double a = std::sqrt(0.5);
  static const std::map<std::string, Share> table = {
      {"FL", {1, 0}}, {"FR", {0, 1}}, {"FC", {a, a}}, {"LFE", {0, 0}}, {"BL", {a, 0}},  {"BR", {0, a}},
      {"SL", {a, 0}}, {"SR", {0, a}}, {"BC", {a, a}}, {"FLC", {1, 0}}, {"FRC", {0, 1}},
  };
  return table;
}

// FFmpeg's names of the channels of the first audio stream ("FL", "FR", ...;
// "c0", "c1", ... when it gives the count alone).
std::vector<std::string> channelNames(const std::string& file) {
  const std::string out = workDir() + "/layout.txt";
  const std::string probe =
      "ffprobe -v error -select_streams a:0 -show_entries stream=channels,channel_layout -of "
      "default=nw=1:nk=1 " +
      quoted(file) + " > " + quoted(out);
  if (std::system(probe.c_str()) != 0) return {};
  std::istringstream lines(readText(out));
  int count = 0;
  std::string layout;
  lines >> count >> layout;
  // Layout names to channel names; the ones the generated files use.
  static const std::map<std::string, std::string> kLayouts = {
      {"mono", "FC"},
      {"stereo", "FL+FR"},
      {"quad", "FL+FR+BL+BR"},
      {"5.0", "FL+FR+FC+BL+BR"},
      {"5.0(side)", "FL+FR+FC+SL+SR"},
      {"5.1", "FL+FR+FC+LFE+BL+BR"},
      {"5.1(side)", "FL+FR+FC+LFE+SL+SR"},
      {"6.1", "FL+FR+FC+LFE+BC+SL+SR"},
      {"7.1", "FL+FR+FC+LFE+BL+BR+SL+SR"},
  };
  std::vector<std::string> names;
  if (const auto it = kLayouts.find(layout); it != kLayouts.end()) {
    layout = it->second;
  } else if (layout.empty() || layout.find("channels") != std::string::npos || layout == "unknown") {
    for (int c = 0; c < count; ++c) names.push_back("c" + std::to_string(c));
    return names;
  }
  for (std::size_t at = 0; at <= layout.size();) {
    const std::size_t plus = std::min(layout.find('+', at), layout.size());
    names.push_back(layout.substr(at, plus - at));
    at = plus + 1;
  }
  return names;
}

// The pan filter that mixes `names` to stereo, scaled so that neither side's gains add up to more than 1.
std::string panFilter(const std::vector<std::string>& names) {
  double left = 0, right = 0;
  for (const auto& n : names) {
    const auto it = shares().find(n);
    if (it == shares().end()) return {};
    left += it->second.left;
    right += it->second.right;
  }
  const double scale = 1 / std::max({left, right, 1.0});
  std::string l = "FL=", r = "FR=";
  char term[64];
  for (const auto& n : names) {
    const Share s = shares().at(n);
    std::snprintf(term, sizeof term, "%s%.9f*%s", l.size() > 3 ? "+" : "", s.left * scale, n.c_str());
    l += term;
    std::snprintf(term, sizeof term, "%s%.9f*%s", r.size() > 3 ? "+" : "", s.right * scale, n.c_str());
    r += term;
  }
  return "pan=stereo|" + l + "|" + r;
}

struct Reference {
  std::vector<float> samples;
  int channels = 0;
};

enum class Decoder { Ffmpeg, Sox };

// FFmpeg's (or SoX's) decode of `file`, mixed down to stereo as above when it has more than two channels.
bool referenceDecode(const std::string& file, Decoder decoder, Reference& ref) {
  const std::vector<std::string> names = channelNames(file);
  if (names.empty()) return false;
  std::string filter;
  if (names.size() > 2) {
    // In float: FFmpeg's mixing of integer samples rounds to the integer format.
    filter = panFilter(names);
    if (filter.empty() || decoder == Decoder::Sox) return false;
    filter = "aformat=sample_fmts=flt," + filter;
  }
  ref.channels = names.size() > 2 ? 2 : static_cast<int>(names.size());
  const std::string out = workDir() + "/reference.f32";
  const std::string command = decoder == Decoder::Sox ? "sox " + quoted(file) + " -t f32 " + quoted(out)
                                                      : "ffmpeg -v error -y -i " + quoted(file) +
                                                            (filter.empty() ? "" : " -af '" + filter + "'") +
                                                            " -f f32le -c:a pcm_f32le " + quoted(out);
  if (!run(command)) return false;
  ref.samples = readFloats(out);
  return true;
}

double rmsDb(const float* x, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += double{x[i]} * x[i];
  return 10 * std::log10(sum / static_cast<double>(std::max<std::size_t>(n, 1)) + 1e-30);
}

double snrDb(const std::vector<float>& ref, const std::vector<float>& x, std::size_t n) {
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < n; ++i) {
    signal += double{ref[i]} * ref[i];
    noise += (double{ref[i]} - x[i]) * (double{ref[i]} - x[i]);
  }
  return noise == 0 ? 400 : 10 * std::log10(signal / noise);
}

enum class Kind { Lossless, Lossy };

// Decodes `file` with the loader both ways and checks it against FFmpeg's
// decode of `referenceFile`; `frameTolerance` is one codec frame.
void expectLikeReference(const std::string& file, const std::string& referenceFile, Kind kind, long frameTolerance,
                         int expectedChannels, Decoder decoder = Decoder::Ffmpeg) {
  Reference ref;
  ASSERT_TRUE(referenceDecode(referenceFile, decoder, ref)) << "no reference decode of " << referenceFile;
  DecodedWave whole;
  const Status s = loadWaveFile(file, whole);
  ASSERT_TRUE(s.ok()) << s.reason;
  EXPECT_EQ(whole.channels, expectedChannels);
  ASSERT_EQ(whole.channels, ref.channels);
  EXPECT_EQ(whole.bufferBytes, whole.frames * whole.format.nBlockAlign);
  EXPECT_EQ(whole.format.nChannels, whole.channels);

  // The renderer's reader gives the same samples.
  std::unique_ptr<SoundReader> reader;
  const Status opened = SoundReader::open(file, reader);
  ASSERT_TRUE(opened.ok()) << opened.reason;
  std::vector<float> blocks;
  std::vector<float> block(4096 * static_cast<std::size_t>(reader->channels()));
  for (;;) {
    const std::int64_t n = reader->read(block.data(), 4096);
    blocks.insert(blocks.end(), block.begin(), block.begin() + n * reader->channels());
    if (n < 4096) break;
  }
  EXPECT_EQ(reader->error(), "");
  EXPECT_EQ(reader->channels(), whole.channels);
  EXPECT_TRUE(blocks == whole.samples) << "the render's reader decodes otherwise than the window's loader";
  EXPECT_EQ(reader->layoutNote(), whole.layoutNote);
  // A seek gives the frames from there on, as the whole decode has them; WAV
  // (but GSM) and FLAC can seek, what reads only forwards says so.
  const std::int64_t half = whole.frames / 2;
  const bool moved = reader->seek(half);
  if ((file.ends_with(".wav") && !file.ends_with("gsm.wav")) || file.ends_with(".flac")) {
    EXPECT_TRUE(moved);
  }
  if (moved) {
    std::vector<float> after(whole.samples.size() - static_cast<std::size_t>(half * whole.channels));
    EXPECT_EQ(reader->read(after.data(), whole.frames - half), whole.frames - half);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), whole.samples.begin() + half * whole.channels))
        << "the frames after a seek differ";
  }
  if (expectedChannels == 2 && ref.channels == 2) {
    const bool mixed = !whole.layoutNote.empty();
    EXPECT_EQ(mixed, whole.layoutNote.find("downmixed to stereo") != std::string::npos) << whole.layoutNote;
  }

  const long refFrames = static_cast<long>(ref.samples.size()) / ref.channels;
  EXPECT_LE(std::abs(whole.frames - refFrames), frameTolerance)
      << "Velmora " << whole.frames << " frames, FFmpeg " << refFrames;
  const std::size_t n = static_cast<std::size_t>(std::min<long>(whole.frames, refFrames)) * ref.channels;
  if (kind == Kind::Lossless) {
    EXPECT_GE(snrDb(ref.samples, whole.samples, n), 90.0);
  } else {
    EXPECT_NEAR(rmsDb(whole.samples.data(), n), rmsDb(ref.samples.data(), n), 0.1);
  }
  for (float x : whole.samples) ASSERT_LE(std::abs(x), 1.5f);
}

// Sources, made once: sines per channel at -6 dB, and a stereo sound that starts
// loud and wide-band (noise) and goes on quiet, so that a VBR MP3's first
// frames are far above its average bitrate.
bool makeSources() {
  static const bool made = [] {
    const std::string d = workDir();
    return run("sox -n -r 44100 -c 2 -b 24 " + d + "/src2.wav synth 1.5 sine 440 sine 660 gain -6") &&
           run("sox -n -r 8000 -c 1 -b 16 " + d + "/src1.wav synth 1.5 sine 440 gain -6") &&
           run("sox -n -r 48000 -c 4 -b 24 " + d + "/src4.wav synth 1.5 sine 300 sine 500 sine 700 sine 900 gain -6") &&
           run("sox -n -r 48000 -c 6 -b 24 " + d +
               "/src6.wav synth 1.5 sine 300 sine 500 sine 700 sine 900 sine 1100 sine 1300 gain -6") &&
           run("sox -n -r 48000 -c 8 -b 24 " + d +
               "/src8.wav synth 1.5 sine 300 sine 500 sine 700 sine 900 sine 1100 sine 1300 sine 1500 sine 1700 gain "
               "-6") &&
           run("sox -n -r 44100 -c 2 " + d + "/noise.wav synth 1 whitenoise gain -3") &&
           run("sox -n -r 44100 -c 2 " + d + "/tone.wav synth 5 sine 440 gain -20") &&
           run("sox " + d + "/noise.wav " + d + "/tone.wav -b 16 " + d + "/vbr_src.wav");
  }();
  return made;
}

struct Row {
  const char* name;    // the generated file, in the work folder
  const char* source;  // src2, src1, src4, src6, src8, vbr_src
  const char* encode;  // FFmpeg's options between the input and the output
  Kind kind;
  long frameTolerance;  // one codec frame
  int channels;         // as Velmora plays it
  // FFmpeg's IMA ADPCM decoder computes each step's difference by a multiplication, not the shifts
  // and adds of the IMA algorithm, and so differs in the lowest bits: SoX's decoder is the reference there.
  Decoder reference = Decoder::Ffmpeg;
};

const Row kRows[] = {
    // PCM and the other encodings inside WAV.
    {"pcm16.wav", "src2", "-c:a pcm_s16le", Kind::Lossless, 0, 2},
    {"pcm24.wav", "src2", "-c:a pcm_s24le", Kind::Lossless, 0, 2},
    {"float.wav", "src2", "-c:a pcm_f32le", Kind::Lossless, 0, 2},
    {"mulaw.wav", "src2", "-c:a pcm_mulaw", Kind::Lossless, 0, 2},
    {"alaw.wav", "src2", "-c:a pcm_alaw", Kind::Lossless, 0, 2},
    {"ima_adpcm.wav", "src2", "-c:a adpcm_ima_wav", Kind::Lossless, 2048, 2, Decoder::Sox},
    {"ms_adpcm.wav", "src2", "-c:a adpcm_ms", Kind::Lossless, 2048, 2},
    {"gsm.wav", "src1", "-c:a libgsm_ms", Kind::Lossless, 320, 1},
    // Lossless containers.
    {"flac.flac", "src2", "-c:a flac", Kind::Lossless, 0, 2},
    {"alac.m4a", "src2", "-c:a alac", Kind::Lossless, 0, 2},
    {"wavpack.wv", "src2", "-c:a wavpack", Kind::Lossless, 0, 2},
    {"flac.mkv", "src2", "-c:a flac", Kind::Lossless, 0, 2},
    // Layouts of more than two channels, mixed down to stereo.
    {"quad.wav", "src4", "-c:a pcm_s16le", Kind::Lossless, 0, 2},
    {"surround51.wav", "src6", "-c:a pcm_s24le", Kind::Lossless, 0, 2},
    {"surround71.flac", "src8", "-c:a flac", Kind::Lossless, 0, 2},
    {"surround51_alac.m4a", "src6", "-c:a alac", Kind::Lossless, 0, 2},
    {"surround51.caf", "src6", "-c:a pcm_s24le", Kind::Lossless, 0, 2},
    {"surround51_side.wav", "src6", "-af 'channelmap=channel_layout=5.1(side)' -c:a pcm_s24le", Kind::Lossless, 0, 2},
    {"surround51_vorbis.ogg", "src6", "-c:a libvorbis", Kind::Lossy, 2048, 2},
    {"surround51.opus", "src6", "-c:a libopus -mapping_family 1", Kind::Lossy, 960, 2},
    // Lossy codecs.
    {"vbr_no_xing.mp3", "vbr_src", "-c:a libmp3lame -q:a 2 -write_xing 0", Kind::Lossy, 1152, 2},
    {"vbr_xing.mp3", "vbr_src", "-c:a libmp3lame -q:a 2", Kind::Lossy, 1152, 2},
    {"aac.m4a", "src2", "-c:a aac -b:a 160k", Kind::Lossy, 1024, 2},
    {"aac.aac", "src2", "-c:a aac -b:a 160k", Kind::Lossy, 1024, 2},
    {"wma.wma", "src2", "-c:a wmav2 -b:a 128k", Kind::Lossy, 2048, 2},
    {"vorbis.ogg", "src2", "-c:a libvorbis", Kind::Lossy, 2048, 2},
    {"opus.opus", "src2", "-c:a libopus", Kind::Lossy, 960, 2},
    {"opus.webm", "src2", "-c:a libopus", Kind::Lossy, 960, 2},
    // The first audio stream of a video.
    {"video.mp4", "src2", "-f lavfi -i testsrc=size=64x48:rate=10:duration=1.5 -map 1:v -map 0:a -c:v mpeg4 -c:a aac",
     Kind::Lossy, 1024, 2},
    {"video.mkv", "src2", "-f lavfi -i testsrc=size=64x48:rate=10:duration=1.5 -map 1:v -map 0:a -c:v mpeg4 -c:a flac",
     Kind::Lossless, 0, 2},
};

class DecoderCorpus : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (!toolsPresent()) GTEST_SKIP() << "needs sox, ffmpeg and ffprobe (scripts/deps.sh test installs them)";
    ASSERT_TRUE(makeSources());
  }
};

TEST_P(DecoderCorpus, DecodesAsFfmpegDoes) {
  const Row& row = GetParam();
  const std::string d = workDir();
  const std::string file = d + "/" + row.name;
  const std::string source = d + "/" + row.source + ".wav";
  ASSERT_TRUE(run("ffmpeg -v error -y -i " + quoted(source) + " " + row.encode + " " + quoted(file)))
      << "FFmpeg could not make " << row.name;
  expectLikeReference(file, file, row.kind, row.frameTolerance, row.channels, row.reference);
}

INSTANTIATE_TEST_SUITE_P(Encodings, DecoderCorpus, testing::ValuesIn(kRows), [](const auto& info) {
  std::string name = info.param.name;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
});

// Lengths that headers get wrong: what decodes is read whole.
TEST(DecoderLengths, WhatDecodesIsReadWhateverTheHeaderClaims) {
  if (!toolsPresent()) GTEST_SKIP() << "needs sox, ffmpeg and ffprobe";
  ASSERT_TRUE(makeSources());
  const std::string d = workDir();
  const std::string wav = d + "/claims.wav", flac = d + "/claims.flac";
  ASSERT_TRUE(run("ffmpeg -v error -y -i " + d + "/src2.wav -c:a pcm_s16le -bitexact " + quoted(wav)));
  ASSERT_TRUE(run("ffmpeg -v error -y -i " + d + "/src2.wav -c:a flac " + quoted(flac)));
  std::ifstream in(wav, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(std::string(bytes.data() + 36, 4), "data") << "FFmpeg's plain header has its data chunk at 36";
  const auto write = [&](const std::string& path, std::vector<char> b) {
    std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
    return path;
  };
  const auto withDataSize = [&](std::uint32_t size) {
    std::vector<char> b = bytes;
    for (int i = 0; i < 4; ++i) b[40 + i] = static_cast<char>(size >> (8 * i));
    return b;
  };
  // FLAC's STREAMINFO total (36 bits from bit 4 of byte 21) set to 0: "unknown".
  std::ifstream flacIn(flac, std::ios::binary);
  std::vector<char> flacBytes((std::istreambuf_iterator<char>(flacIn)), {});
  ASSERT_EQ(std::string(flacBytes.data(), 4), "fLaC");
  std::vector<char> noTotal = flacBytes;
  noTotal[21] = static_cast<char>(noTotal[21] & 0xF0);
  std::fill(noTotal.begin() + 22, noTotal.begin() + 26, 0);
  std::vector<char> truncated(bytes.begin(), bytes.end() - 4000);

  const struct {
    std::string file, reference;
  } cases[] = {
      {write(d + "/claims_less.wav", withDataSize(1000)), wav},                      // a writer that stopped updating
      {write(d + "/claims_zero.wav", withDataSize(0)), wav},                         // a stream's header, never updated
      {write(d + "/claims_more.wav", truncated), write(d + "/cut.wav", truncated)},  // the file ends early
      {write(d + "/no_total.flac", noTotal), flac},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    expectLikeReference(c.file, c.reference, Kind::Lossless, 0, 2);
  }
}

// What is refused says what it found and what is read, naming the file once.
TEST(DecoderRefusals, NameTheFileTheEncodingAndWhatIsRead) {
  if (!toolsPresent()) GTEST_SKIP() << "needs sox, ffmpeg and ffprobe";
  ASSERT_TRUE(makeSources());
  const std::string d = workDir();
  const struct {
    const char* name;
    const char* encode;
    const char* words;
  } rows[] = {
      {"tta.mkv", "-c:a tta", "Matroska/WebM with TTA (True Audio) audio, an encoding Velmora does not read"},
      {"mp3_in.wav", "-c:a libmp3lame", "MP3 encoding inside WAV"},
      {"video_only.mp4", "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -map 1:v -c:v mpeg4",
       "MP4/M4A data without an audio stream"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string file = d + "/" + r.name;
    ASSERT_TRUE(run("ffmpeg -v error -y -i " + d + "/src2.wav " + r.encode + " " + quoted(file)));
    DecodedWave w;
    const Status s = loadWaveFile(file, w);
    EXPECT_EQ(s.code, DSERR_BADFORMAT);
    EXPECT_NE(s.reason.find(r.words), std::string::npos) << s.reason;
    EXPECT_EQ(s.reason.find(file), 0u) << s.reason;
    EXPECT_EQ(s.reason.find(file, 1), std::string::npos) << "named twice: " << s.reason;
    EXPECT_NE(s.reason.find("Velmora reads"), std::string::npos) << s.reason;
    EXPECT_EQ(s.reason.find("can be played"), std::string::npos) << s.reason;
  }
}

// The recorded sounds Debian's freedesktop sound theme ships.
TEST(DecoderSoundTheme, EveryRecordedSoundDecodesAsFfmpegDoes) {
  const fs::path theme = "/usr/share/sounds/freedesktop/stereo";
  if (!fs::is_directory(theme)) {
    if (std::getenv("CI")) FAIL() << theme << " is missing: scripts/deps.sh test installs sound-theme-freedesktop";
    GTEST_SKIP() << theme << " is missing (sound-theme-freedesktop)";
  }
  if (!toolsPresent()) GTEST_SKIP() << "needs sox, ffmpeg and ffprobe";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(theme)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    expectLikeReference(entry.path().string(), entry.path().string(), Kind::Lossy, 2048,
                        channelNames(entry.path().string()).size() == 1 ? 1 : 2);
    ++files;
  }
  EXPECT_GT(files, 10);
}

}  // namespace
}  // namespace velmora::ds
