// Loading wave files: a corpus of good, odd and broken files, each of which
// either loads with the right format and samples or fails with the right
// result code and a reason that names the file.
#include "platform/wave_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/wav_corpus.h"

namespace velmora::ds {
namespace {

using test::corpusSample;

// The corpus, written once per test program into a temporary folder.
const std::string& corpusDir() {
  static const std::string dir = [] {
    std::string d = test::tempDir() + "/corpus";
    if (!test::writeWavCorpus(d)) ADD_FAILURE() << "could not write the corpus to " << d;
    return d;
  }();
  return dir;
}

std::string corpusPath(const std::string& file) { return file.starts_with('/') ? file : corpusDir() + "/" + file; }

// Ends the test program if a load hangs (some malformed headers make
// libsndfile's own parser loop forever), so that CI fails instead of waiting.
struct Watchdog {
  explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
  ~Watchdog() { ::alarm(0); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

bool readableByUs(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

struct Format {
  int rateHz, channels;
  std::int64_t frames;
  int formatTag, bits;
};

struct Row {
  std::string file;   // in the corpus folder, unless absolute
  HResult code;       // DS_OK: the file loads with `format`
  std::string words;  // a failure's reason holds these words and the file's path
  Format format{};
  bool nonFiniteFrame1 = false;  // frame 1 held NaN and infinity
  // How the samples are checked: exactly the corpus values; filler bytes of
  // an encoding the corpus does not write (near silence); or mixed down from
  // more channels (the downmix is measured against FFmpeg in decoder_corpus_test).
  enum class Samples { Exact, Filler, Downmixed } samples = Samples::Exact;
};

constexpr Format kPcm16Stereo{44100, 2, 100, 1, 16};

std::vector<Row> table() {
  const std::string channelRange = "channels; Velmora reads 1 to 8 channels (more than two are mixed down to stereo)";
  const std::string rateRange = "Hz; Velmora reads 1000 to 384000 Hz";
  const std::string encodings =
      "Velmora reads WAV with PCM (8 to 32 bit), float (32, 64 bit), mu-law, A-law, IMA ADPCM, MS ADPCM or GSM 6.10 "
      "data";
  // As root, permission bits do not stop reading: the file then loads.
  const bool unreadableLoads = readableByUs(corpusPath("unreadable.wav"));
  return {
      // Plain headers, every encoding.
      {"pcm16_stereo.wav", DS_OK, "", kPcm16Stereo},
      {"pcm16_mono.wav", DS_OK, "", {22050, 1, 100, 1, 16}},
      {"pcm8_unsigned_stereo.wav", DS_OK, "", {11025, 2, 100, 1, 8}},
      {"pcm8_mono_odd_length.wav", DS_OK, "", {8000, 1, 101, 1, 8}},
      {"pcm24_stereo.wav", DS_OK, "", {48000, 2, 100, 1, 24}},
      {"pcm32_stereo.wav", DS_OK, "", {96000, 2, 100, 1, 32}},
      {"float32_stereo.wav", DS_OK, "", {44100, 2, 100, 3, 32}},
      {"float64_mono.wav", DS_OK, "", {192000, 1, 100, 3, 64}},
      {"float32_nonfinite.wav", DS_OK, "", {44100, 2, 100, 3, 32}, true},
      // Extensible headers; the channel mask does not matter.
      {"ext_pcm16_stereo.wav", DS_OK, "", kPcm16Stereo},
      {"ext_pcm24_mono_mask0.wav", DS_OK, "", {48000, 1, 100, 1, 24}},
      {"ext_float32_stereo_back_mask.wav", DS_OK, "", {44100, 2, 100, 3, 32}},
      {"ext_pcm16_stereo_mask_3_speakers.wav", DS_OK, "", kPcm16Stereo},
      {"ext_pcm32_valid24.wav", DS_OK, "", {44100, 2, 100, 1, 32}},
      {"ext_pcm24_valid20.wav", DS_OK, "", {48000, 2, 100, 1, 24}},
      {"ext_pcm16_valid12.wav", DS_OK, "", kPcm16Stereo},
      {"ext_float64_stereo.wav", DS_OK, "", {88200, 2, 100, 3, 64}},
      // Odd but readable.
      {"pcm12_in_16bit.wav", DS_OK, "", kPcm16Stereo},
      {"fmt18_cbsize0.wav", DS_OK, "", kPcm16Stereo},
      {"list_before_fmt.wav", DS_OK, "", kPcm16Stereo},
      {"junk_odd_before_fmt.wav", DS_OK, "", kPcm16Stereo},
      {"chunks_after_data.wav", DS_OK, "", kPcm16Stereo},
      {"block_align_0.wav", DS_OK, "", kPcm16Stereo},
      {"riff_size_too_big.wav", DS_OK, "", kPcm16Stereo},
      {"riff_size_too_small.wav", DS_OK, "", kPcm16Stereo},
      {"rifx_big_endian.wav", DS_OK, "", kPcm16Stereo},
      {"rate_1000.wav", DS_OK, "", {1000, 2, 100, 1, 16}},
      {"rate_384000.wav", DS_OK, "", {384000, 2, 100, 1, 16}},
      {"name with spaces \xC3\xBCn\xC3\xAF"
       "c\xC3\xB8"
       "d\xC3\xA9 \xCE\xA9.wav",
       DS_OK, "", kPcm16Stereo},
      {"link_to_pcm16.wav", DS_OK, "", kPcm16Stereo},
      // The data chunk claims more than the file holds: the whole frames that are there.
      {"data_longer_than_file.wav", DS_OK, "", kPcm16Stereo},
      {"data_size_ffffffff.wav", DS_OK, "", kPcm16Stereo},
      // It claims less, and what follows its claimed end is no chunk: the samples go on to the
      // end of the file, or to the chunks that end the file.
      {"data_shorter_than_file.wav", DS_OK, "", kPcm16Stereo},
      {"data_size_0_then_samples.wav", DS_OK, "", kPcm16Stereo},
      {"data_shorter_then_list.wav", DS_OK, "", kPcm16Stereo},
      {"truncated_mid_frame.wav", DS_OK, "", {44100, 2, 62, 1, 16}},  // 250 bytes = 62.5 frames
      // Chunks after the data are never parsed, however broken.
      {"list_huge_size_after_data.wav", DS_OK, "", {8000, 1, 101, 1, 8}},
      {"odd_chunk_without_pad.wav", DS_OK, "", kPcm16Stereo},

      // Broken headers.
      {"empty.wav", DSERR_BADFORMAT, "the file is empty"},
      {"riff_only.wav", DSERR_BADFORMAT, "the header is truncated"},
      {"truncated_in_fmt.wav", DSERR_BADFORMAT, "the header is truncated in the format chunk"},
      {"truncated_after_fmt.wav", DSERR_BADFORMAT, "no sample data"},
      {"no_data_chunk.wav", DSERR_BADFORMAT, "no sample data"},
      {"data_empty.wav", DSERR_BADFORMAT, "no sample data"},
      {"data_before_fmt.wav", DSERR_BADFORMAT, "the sample data comes before the format chunk"},
      {"list_past_end_before_data.wav", DSERR_BADFORMAT,
       "the header is damaged: the \"LIST\" chunk runs past the end of the file"},
      {"fmt_too_short.wav", DSERR_BADFORMAT, "the format chunk is too short"},
      {"pcm_0bit.wav", DSERR_BADFORMAT, "0 bits per sample"},
      // Formats that cannot be played.
      {"zero_channels.wav", DSERR_BADFORMAT, "0 " + channelRange},
      // More than two channels are mixed down to stereo.
      {"three_channels.wav", DS_OK, "", kPcm16Stereo, false, Row::Samples::Downmixed},
      {"ext_six_channels.wav", DS_OK, "", kPcm16Stereo, false, Row::Samples::Downmixed},
      {"zero_rate.wav", DSERR_BADFORMAT, "sample rate 0 " + rateRange},
      {"rate_999.wav", DSERR_BADFORMAT, "sample rate 999 " + rateRange},
      {"rate_384001.wav", DSERR_BADFORMAT, "sample rate 384001 " + rateRange},
      {"huge_rate.wav", DSERR_BADFORMAT, "sample rate 4294967295 " + rateRange},
      // mu-law and A-law decode to 16-bit PCM.
      {"ulaw.wav", DS_OK, "", kPcm16Stereo, false, Row::Samples::Filler},
      {"alaw.wav", DS_OK, "", kPcm16Stereo, false, Row::Samples::Filler},
      {"ext_mulaw_subformat.wav", DS_OK, "", kPcm16Stereo, false, Row::Samples::Filler},
      {"mp3_in_wav.wav", DSERR_BADFORMAT, "MP3 encoding inside WAV; " + encodings},
      {"unknown_format_tag.wav", DSERR_BADFORMAT, "WAV with an unknown encoding (format tag 0x1234); " + encodings},
      {"float_16bit.wav", DSERR_BADFORMAT, "16-bit float samples; Velmora reads 32 and 64 bit float"},
      // Other containers are read too, whatever their name; what cannot be read says what it looks like.
      {"aiff_named.wav", DS_OK, "", kPcm16Stereo},
      {"rf64.wav", DS_OK, "", kPcm16Stereo},
      // A video's audio is read; this AVI has a header and nothing else.
      {"riff_avi.wav", DSERR_BADFORMAT, "AVI data"},
      {"mp3_named.wav", DSERR_BADFORMAT, "MPEG audio data, damaged or not supported"},
      {"flac_named.wav", DSERR_BADFORMAT, "FLAC data, damaged or not supported"},
      {"raw_pcm_named.wav", DSERR_BADFORMAT, "not a sound file"},
      {"noise_named.wav", DSERR_BADFORMAT, "not a sound file (unknown format)"},
      {"text_named.wav", DSERR_BADFORMAT, "not a sound file"},
      {"ogg_magic_only.wav", DSERR_BADFORMAT, "not a sound file"},
      // Too big: refused from the header, before anything is allocated.
      {"huge_8bit_mono_sparse.wav", DSERR_BADFORMAT, "the sample data is 2304 MiB; a sound buffer holds at most 2 GiB"},
      {"huge_16bit_stereo_sparse.wav", DSERR_OUTOFMEMORY, "decoding needs 4096 MiB; at most 1024 MiB can be loaded"},

      // The file system.
      {"missing.wav", DSERR_FILENOTFOUND, "no such file"},
      {"no_such_folder/pcm16_stereo.wav", DSERR_FILENOTFOUND, "no such file"},
      {"pcm16_stereo.wav/inner.wav", DSERR_FILENOTFOUND, "no such file"},
      {"dangling_link.wav", DSERR_FILENOTFOUND, "no such file"},
      {"folder.wav", DSERR_FILENOTFOUND, "it is a folder"},
      {"/dev/null", DSERR_FILENOTFOUND, "not a regular file"},
      unreadableLoads ? Row{"unreadable.wav", DS_OK, "", kPcm16Stereo}
                      : Row{"unreadable.wav", DSERR_FILENOTFOUND, "permission denied"},
  };
}

DecodedWave sentinel() {
  DecodedWave w;
  w.sampleRate = -7;
  w.samples = {42.0f};
  w.bufferBytes = -7;
  return w;
}

void expectLoaded(const Row& row, const DecodedWave& w) {
  const Format& f = row.format;
  EXPECT_EQ(w.sampleRate, f.rateHz);
  EXPECT_EQ(w.channels, f.channels);
  EXPECT_EQ(w.frames, f.frames);
  ASSERT_EQ(w.samples.size(), static_cast<size_t>(f.frames * f.channels));
  const int blockAlign = f.channels * f.bits / 8;
  EXPECT_EQ(w.format.nFormatTag, f.formatTag);
  EXPECT_EQ(w.format.nChannels, f.channels);
  EXPECT_EQ(w.format.lSamplesPerSec, f.rateHz);
  EXPECT_EQ(w.format.nBitsPerSample, f.bits);
  EXPECT_EQ(w.format.nBlockAlign, blockAlign);
  EXPECT_EQ(w.format.lAvgBytesPerSec, f.rateHz * blockAlign);
  EXPECT_EQ(w.bufferBytes, f.frames * blockAlign);
  if (row.samples == Row::Samples::Filler) {
    for (float x : w.samples) EXPECT_LT(std::abs(x), 0.03f);
    return;
  }
  if (row.samples == Row::Samples::Downmixed) {
    for (float x : w.samples) EXPECT_LE(std::abs(x), 1.0f);
    return;
  }
  // The corpus values are exact in every encoding; frame 0 holds full scale -1.0.
  for (const std::int64_t k : {std::int64_t{0}, std::int64_t{1}, f.frames - 1}) {
    for (int c = 0; c < f.channels; ++c) {
      const float expected = row.nonFiniteFrame1 && k == 1 ? 0.0f : static_cast<float>(corpusSample(k, c));
      EXPECT_EQ(w.samples[k * f.channels + c], expected) << "frame " << k << ", channel " << c;
    }
  }
}

TEST(WaveFileCorpus, EachFileLoadsOrFailsWithAReasonNamingIt) {
  std::set<std::string> covered;
  const std::vector<Row> rows = table();
  const Watchdog watchdog(30);
  // Nothing (libsndfile or a decoder below it) prints while loading.
  testing::internal::CaptureStderr();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    covered.insert(row.file);
    const std::string path = corpusPath(row.file);
    DecodedWave w = sentinel();
    const Status s = loadWaveFile(path, w);
    EXPECT_EQ(resultName(s.code), resultName(row.code)) << s.reason;
    if (s.code != row.code) continue;  // no ASSERT while standard error is captured
    if (row.code == DS_OK) {
      EXPECT_TRUE(s.reason.empty());
      expectLoaded(row, w);
    } else {
      EXPECT_NE(s.reason.find(path), std::string::npos) << s.reason;
      EXPECT_NE(s.reason.find(row.words), std::string::npos) << s.reason;
      EXPECT_EQ(w.sampleRate, -7) << "touched on failure";
      EXPECT_EQ(w.samples, std::vector<float>{42.0f}) << "touched on failure";
      EXPECT_EQ(w.bufferBytes, -7) << "touched on failure";
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (const auto& f : test::wavCorpusFiles()) EXPECT_TRUE(covered.count(f.name)) << f.name << " has no row";
}

// Bytes in memory decode exactly as the same bytes in a file (the fuzzer relies on it).
TEST(WaveFileCorpus, MemoryDecodingMatchesTheFile) {
  const Watchdog watchdog(30);
  for (const auto& f : test::wavCorpusFiles()) {
    if (f.sizeOnDisk > static_cast<std::int64_t>(f.bytes.size())) continue;  // the hole is not in memory
    SCOPED_TRACE(f.name);
    DecodedWave fromFile, fromMemory = sentinel();
    const Status fileStatus = loadWaveFile(corpusPath(f.name), fromFile);
    const Status memoryStatus = decodeWave(std::as_bytes(std::span(f.bytes)), corpusPath(f.name), fromMemory);
    EXPECT_EQ(memoryStatus.code, fileStatus.code);
    EXPECT_EQ(memoryStatus.reason, fileStatus.reason);
    if (fileStatus.ok()) {
      EXPECT_EQ(fromMemory.samples, fromFile.samples);
      EXPECT_EQ(fromMemory.bufferBytes, fromFile.bufferBytes);
    } else {
      EXPECT_EQ(fromMemory.sampleRate, -7);
    }
  }
}

TEST(WaveFilePath, BackslashIsASeparatorAndNothingElseChanges) {
  const struct {
    const char* text;
    const char* native;
  } cases[] = {
      {"/opt/velmora\\Sample_Stereo.wav", "/opt/velmora/Sample_Stereo.wav"},
      {"C:\\Audio\\Sample_Stereo.wav", "C:/Audio/Sample_Stereo.wav"},
      {"a\\\\b", "a//b"},
      {"./x/../y z.wav", "./x/../y z.wav"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nativePath(c.text), c.native) << c.text;

  DecodedWave w;
  ASSERT_EQ(loadWaveFile(corpusDir() + "\\pcm16_stereo.wav", w).code, DS_OK);
  EXPECT_EQ(w.frames, 100);

  const Status missing = loadWaveFile(corpusDir() + "\\Sample_Stereo.wav", w);
  EXPECT_EQ(missing.code, DSERR_FILENOTFOUND);
  EXPECT_EQ(missing.reason, "cannot open " + corpusDir() + "/Sample_Stereo.wav: no such file");

  EXPECT_EQ(loadWaveFile("", w).code, DSERR_FILENOTFOUND);
}

// Runs `child` in a forked process and returns its exit code (or -1).
template <class Child>
int inChildProcess(Child&& child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The table runs as the current user; as root it cannot see a permission
// refusal, so here a child process drops to the unprivileged user "nobody".
TEST(WaveFileAccess, UnreadableFileIsRefusedForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the corpus table already saw the refusal";
  const std::string dir = corpusDir();
  // Let "nobody" into the folders (mkdtemp makes them 0700).
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.substr(0, dir.rfind('/')).c_str(), 0755), 0);
  const int code = inChildProcess([&] {
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
    DecodedWave w;
    if (loadWaveFile(dir + "/pcm16_stereo.wav", w).code != DS_OK) return 11;
    const Status s = loadWaveFile(dir + "/unreadable.wav", w);
    if (s.code != DSERR_FILENOTFOUND) return 12;
    if (s.reason != "cannot open " + dir + "/unreadable.wav: permission denied") return 13;
    return 0;
  });
  EXPECT_EQ(code, 0) << "10 setuid failed, 11 readable file refused, 12 wrong code, 13 wrong reason";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_NO_ADDRESS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_NO_ADDRESS_LIMIT 1
#endif
#endif

// A failed allocation is DSERR_OUTOFMEMORY: a child process whose address
// space is capped at 1 GiB is allowed to try a 4 GiB decode.
TEST(WaveFileMemory, FailedAllocationIsOutOfMemory) {
#ifdef VELMORA_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "sanitizers reserve more address space than the cap";
#endif
  const std::string path = corpusPath("huge_16bit_stereo_sparse.wav");
  const int code = inChildProcess([&] {
    const rlimit cap{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) return 10;
    DecodedWave w = sentinel();
    const Status s = loadWaveFile(path, w, WaveLimits{.maxDecodedBytes = std::int64_t{1} << 40});
    if (s.code != DSERR_OUTOFMEMORY) return 11;
    if (s.reason.find(path) == std::string::npos) return 12;
    if (w.sampleRate != -7) return 13;
    return 0;
  });
  EXPECT_EQ(code, 0) << "10 setrlimit failed, 11 wrong code, 12 reason without the file, 13 touched";
}

TEST(WaveFileMemory, DecodedSizeLimitIsInclusive) {
  // 100 stereo frames decode to 800 bytes of float samples.
  const auto files = test::wavCorpusFiles();
  const auto& bytes = files.front().bytes;  // pcm16_stereo.wav
  ASSERT_EQ(files.front().name, "pcm16_stereo.wav");
  DecodedWave w;
  EXPECT_EQ(decodeWave(std::as_bytes(std::span(bytes)), "mem.wav", w, {.maxDecodedBytes = 800}).code, DS_OK);
  const Status refused = decodeWave(std::as_bytes(std::span(bytes)), "mem.wav", w, {.maxDecodedBytes = 799});
  EXPECT_EQ(refused.code, DSERR_OUTOFMEMORY);
  EXPECT_EQ(refused.reason.rfind("mem.wav: ", 0), 0u) << refused.reason;
}

TEST(WaveFileSample, TheProgramsSampleLoads) {
  DecodedWave w;
  const Status s = loadWaveFile(test::samplePath(), w);
  ASSERT_EQ(s.code, DS_OK) << s.reason;
  EXPECT_EQ(w.sampleRate, 44100);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.format.nFormatTag, 1);
  EXPECT_EQ(w.format.nBitsPerSample, 16);
  EXPECT_EQ(w.frames, 10 * 44100);
}

// The window's loader reads the other containers too: the samples libsndfile
// decodes, and the format a buffer reports for them.
TEST(WaveFileContainers, LoadAsLibsndfileDecodesThem) {
  const struct {
    const char* file;
    int format;
    int formatTag, bits;
  } rows[] = {{"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 24},
              {"a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 16},
              {"a.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 3, 32},
              {"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 3, 32},
              {"a.au", SF_FORMAT_AU | SF_FORMAT_ULAW, 1, 16}};
  const std::string dir = test::tempDir();
  test::Wav tone{32000, 2, {}};
  for (int i = 0; i < 3000; ++i) {
    tone.samples.push_back(0.5f * std::sin(0.02f * i));
    tone.samples.push_back(-0.25f);
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string path = dir + "/" + row.file;
    ASSERT_TRUE(test::writeWav(path, tone, row.format));
    test::Wav expected;
    ASSERT_TRUE(test::readWav(path, expected));
    DecodedWave w;
    const Status s = loadWaveFile(path, w);
    ASSERT_TRUE(s.ok()) << s.reason;
    EXPECT_EQ(w.sampleRate, 32000);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.samples, expected.samples);
    EXPECT_EQ(w.format.nFormatTag, row.formatTag);
    EXPECT_EQ(w.format.nBitsPerSample, row.bits);
    EXPECT_EQ(w.bufferBytes, w.frames * w.format.nBlockAlign);
  }
}

}  // namespace
}  // namespace velmora::ds
