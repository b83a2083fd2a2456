// velmora-render and the files around it: every kind of output place, what
// signals leave behind, the formats it reads and writes, and the values an
// output keeps or clips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "support/support.h"
#include "tools/run_program.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

std::string checksum(const std::string& path) {  // FNV-1a of the bytes; enough to see a change
  std::ifstream in(path, std::ios::binary);
  // The start value is also the result for an empty or unreadable file. Bytes are taken as
  // unsigned so that those above 127 do not flip the upper bits of h by sign extension.
  std::uint64_t h = 1469598103934665603ull;
  char c;
  while (in.get(c)) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return std::to_string(h);
}

// Names in the folder itself, not below it, and nothing of their contents. As a set, two listings
// compare equal whatever order the file system returns.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) found.insert(e.path().filename().string());
  return found;
}

// Interleaved sines that never exceed `level`. Channel c runs at c + 1 times the base frequency,
// so swapped or merged channels would show. The step is 0.01 radian per frame, whatever the rate.
Wav tone(int rate, int channels, long frames, float level) {
  Wav w{rate, channels, {}};
  for (long i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) w.samples.push_back(level * std::sin(0.01f * i * (c + 1)));
  return w;
}

// ---- every kind of output ---------------------------------------------------------

enum class After { Absent, RenderedFile, Unchanged, LinkToRenderedTarget, CharDevice, Fifo, Folder };

// One row of the output table. The name is also the test's name, so it must be unique and made of
// letters and digits; the test compares it to find the rows that need special rights.
struct OutputCase {
  const char* name;
  // Runs once in.wav and the folder sub exist, and before the folder is listed, so what it creates
  // counts as already there.
  std::function<std::string(const std::string& dir)> prepare;  // returns OUTPUT
  int exit;
  const char* message;  // part of stderr ("" for nothing)
  After after;
};

// Tries it out instead of asking for the user id, because root in a container may lack the right
// to make device nodes.
bool canMknod() {
  const std::string dir = tempDir();
  const bool ok = ::mknod((dir + "/n").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  return ok;
}

// In these rows exit 0 means rendered, 1 an output that cannot be written, and 2 an OUTPUT that is
// the input under some name.
const OutputCase kOutputs[] = {
    {"NewFile", [](const std::string& d) { return d + "/out.wav"; }, 0, "", After::RenderedFile},
    {"ExistingFile",
     [](const std::string& d) {
       // The temporary stream closes at the end of this statement, so the text is in the file
       // before the render. It is no WAV, so reading the output back later proves that it was
       // replaced.
       std::ofstream(d + "/old.wav") << "old";
       return d + "/old.wav";
     },
     0, "", After::RenderedFile},
    {"TheInputItself", [](const std::string& d) { return d + "/in.wav"; }, 2, "OUTPUT is the input file",
     After::Unchanged},
    {"TheInputByAnotherSpelling", [](const std::string& d) { return d + "/./sub/../in.wav"; }, 2,
     "OUTPUT is the input file", After::Unchanged},
    {"TheInputByAHardLink",
     [](const std::string& d) {
       // A second name for the same file: comparing paths, even resolved ones, would not reveal
       // it.
       fs::create_hard_link(d + "/in.wav", d + "/hard.wav");
       return d + "/hard.wav";
     },
     2, "OUTPUT is the input file", After::Unchanged},
    {"TheInputByASymlink",
     [](const std::string& d) {
       fs::create_symlink(d + "/in.wav", d + "/soft.wav");
       return d + "/soft.wav";
     },
     2, "OUTPUT is the input file", After::Unchanged},
    {"Symlink",
     [](const std::string& d) {
       std::ofstream(d + "/target.wav") << "old";
       // The relative target is resolved from the link's own folder, not from the working
       // directory. The link must survive, and the file it points to must hold the render.
       fs::create_symlink("target.wav", d + "/link.wav");
       return d + "/link.wav";
     },
     0, "", After::LinkToRenderedTarget},
    {"NullDevice",
     [](const std::string& d) {
       ::mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3));
       // A node of the test's own, so a program that replaced its output by a plain file would not
       // damage the system's /dev/null.
       return d + "/null";
     },
     0, "", After::CharDevice},
    {"FullDevice",
     [](const std::string& d) {
       ::mknod((d + "/full").c_str(), S_IFCHR | 0666, makedev(1, 7));
       // Writes to this device fail as on a full disk, which reaches the error path without
       // filling one.
       return d + "/full";
     },
     1, "No space left on device", After::CharDevice},
    {"FifoWithAReader",
     [](const std::string& d) {
       ::mkfifo((d + "/fifo").c_str(), 0644);
       return d + "/fifo";
     },
     0, "", After::Fifo},
    {"StandardOutput", [](const std::string&) { return std::string("-"); }, 0, "", After::Absent},
    {"Folder",
     [](const std::string& d) {
       fs::create_directory(d + "/folder");
       return d + "/folder";
     },
     1, "it is a folder", After::Folder},
    {"MissingFolder", [](const std::string& d) { return d + "/none/out.wav"; }, 1, "no such folder", After::Absent},
    {"ReadOnlyFolder",
     [](const std::string& d) {
       // The mode stops ordinary users but not root, which is why the test runs this row as nobody
       // when it is root itself.
       fs::create_directory(d + "/ro");
       ::chmod((d + "/ro").c_str(), 0555);
       return d + "/ro/out.wav";
     },
     1, "permission denied", After::Absent},
};

// Without this, GoogleTest would print the row as raw bytes. It must share the type's namespace to
// be found.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class RenderOutput : public ::testing::TestWithParam<OutputCase> {};

// Prepares the output, lists the folder, renders, then checks four things: exit status and
// message, an unchanged input, no stray names in the folder, and the state that the row's `after`
// asks for.
TEST_P(RenderOutput, IsWrittenAsItsKind) {
  const OutputCase& c = GetParam();
  if ((std::strcmp(c.name, "NullDevice") == 0 || std::strcmp(c.name, "FullDevice") == 0) && !canMknod())
    GTEST_SKIP() << "mknod needs privileges here";
  const bool readOnly = std::strcmp(c.name, "ReadOnlyFolder") == 0;
  if (readOnly && ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "root writes anywhere, and there is no setpriv to be someone else";
  const std::string dir = tempDir();
  ::chmod(dir.c_str(), 0755);  // nobody may look in (the read-only case runs as nobody under root)
  // Makes the path with sub/.. valid, and holds the files the test itself collects, so they do not
  // appear in the listing of the folder above.
  fs::create_directory(dir + "/sub");
  const Wav in = tone(22050, 2, 4000, 0.5f);
  ASSERT_TRUE(writeWav(dir + "/in.wav", in, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  // Taken before prepare, so it is the reference both for the input and for the rows whose output
  // is the input.
  const std::string inputSum = checksum(dir + "/in.wav");
  const std::string output = c.prepare(dir);
  const std::set<std::string> before = listing(dir);

  // A FIFO gets a reader that keeps what it reads.
  std::string fromFifo;
  std::thread reader;
  if (c.after == After::Fifo) {
    // Started before the program, because opening a FIFO waits for the other side. The thread
    // writes fromFifo by reference, so it may be read only after the join.
    reader = std::thread([&] {
      std::ifstream fifo(output, std::ios::binary);
      fromFifo.assign(std::istreambuf_iterator<char>(fifo), {});
    });
  }
  Streams streams;
  streams.asNobody = readOnly;
  if (output == "-") streams.stdoutPath = dir + "/sub/stdout.wav";
  const ProgramResult r = runProgram("velmora-render", {"--effect", "echo", dir + "/in.wav", output}, streams);
  // O_NONBLOCK keeps this from hanging in turn: if the reader has already finished, the open fails
  // at once. The thread must be joined before the checks, since an ASSERT may leave the function.
  if (reader.joinable()) {
    // Should the program never have opened the FIFO, a writer of our own ends the reader's wait.
    const int unblock = ::open(output.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) ::close(unblock);
    reader.join();
  }

  EXPECT_EQ(r.exitCode, c.exit) << r.err;
  // An empty message is a demand too: such a render must print nothing at all on stderr.
  if (*c.message)
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  else
    EXPECT_EQ(r.err, "");
  EXPECT_EQ(checksum(dir + "/in.wav"), inputSum) << "the input changed";

  std::set<std::string> expected = before;
  // Adds the name for NewFile and changes nothing for ExistingFile, whose name is already in the
  // set. A failed render must add no name.
  if (c.after == After::RenderedFile) expected.insert(fs::path(output).filename().string());
  EXPECT_EQ(listing(dir), expected) << "a temporary file or a stray output";

  Wav out;
  struct stat st {};
  switch (c.after) {
    case After::RenderedFile:
      ASSERT_TRUE(readWav(output, out));
      // Echo changes the samples, so the length is compared: 4000 frames in, 4000 out, with no
      // tail added.
      EXPECT_EQ(out.frames(), in.frames());
      break;
    case After::LinkToRenderedTarget:
      EXPECT_TRUE(fs::is_symlink(output));
      ASSERT_TRUE(readWav(dir + "/target.wav", out));
      EXPECT_EQ(out.frames(), in.frames());
      break;
    case After::CharDevice:
      // lstat looks at the name itself, so a symlink put in the device's place would also fail.
      ASSERT_EQ(::lstat(output.c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode)) << "replaced by a plain file";
      break;
    case After::Fifo: {
      ASSERT_EQ(::lstat(output.c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      // readWav takes a path, so the bytes from the FIFO are stored first.
      const std::string copy = dir + "/sub/fromfifo.wav";
      std::ofstream(copy, std::ios::binary) << fromFifo;
      ASSERT_TRUE(readWav(copy, out)) << fromFifo.size() << " bytes";
      EXPECT_EQ(out.frames(), in.frames());
      break;
    }
    case After::Folder: EXPECT_TRUE(fs::is_empty(output)); break;
    case After::Absent:
      // With "-" there is no file of that name to look for; the render is in the file that stood
      // in for standard output.
      if (output == "-") {
        ASSERT_TRUE(readWav(streams.stdoutPath, out));
        EXPECT_EQ(out.frames(), in.frames());
      } else {
        EXPECT_FALSE(fs::exists(output));
      }
      break;
    // Reads through OUTPUT's own spelling or link, so a link replaced by a new file would show as
    // well.
    case After::Unchanged: EXPECT_EQ(checksum(output), inputSum); break;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RenderOutput, ::testing::ValuesIn(kOutputs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- signals ----------------------------------------------------------------------

// A render whose input comes through a FIFO the test feeds, so that the
// program is mid-render exactly while the test holds the pipe.
struct FedRender {
  // Members are initialised in the order declared, so dir must stay ahead of the paths built from
  // it.
  std::string dir = tempDir();
  std::string fifo = dir + "/feed", output = dir + "/out.wav";
  pid_t pid = -1;
  int feed = -1;

  explicit FedRender(bool ignoreHangup = false) {
    // Something to lose: the signal tests check that an interrupted render leaves this text alone.
    std::ofstream(output) << "old output";
    ::mkfifo(fifo.c_str(), 0600);
    Streams streams;
    streams.stdinPath = fifo;  // opened by the child: it waits for our writer
    streams.ignoreHangup = ignoreHangup;
    // The child opens the FIFO while it is being spawned, and posix_spawn may not return before
    // that is done. Opening the write end in this same thread could therefore deadlock, so another
    // thread does it.
    std::thread opener([&] { feed = ::open(fifo.c_str(), O_WRONLY); });
    pid = startProgram("velmora-render", {"--effect", "echo", "--effect", "waves", "-", output}, streams,
                       dir + "/stdout", dir + "/stderr");
    // After the join `feed` is set and may be used without a lock.
    opener.join();
  }
  // Cleans up after a test that stopped early, whose child would otherwise be left running. A
  // child already waited for has pid -1 and is not signalled, as its number may belong to another
  // process by then.
  ~FedRender() {
    if (feed >= 0) ::close(feed);
    if (pid > 0) ::kill(pid, SIGKILL), waitProgram(pid);
  }
  // A stereo 16-bit WAV header saying "to the end", then `frames` frames;
  // returns once the program has taken all but what the pipe holds.
  void send(long frames, bool header) {
    std::string bytes;
    if (header) {
      const unsigned char h[44] = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A',  'V',  'E',  'f',  'm',  't',
                                   ' ', 16,  0,   0,   0,    1,    0,    2,    0,   0x44, 0xAC, 0,    0,    0x10, 0xB1,
                                   2,   0,   4,   0,   16,   0,    'd',  'a',  't', 'a',  0xFF, 0xFF, 0xFF, 0xFF};
      bytes.assign(reinterpret_cast<const char*>(h), sizeof h);
    }
    // Four bytes per frame, each sample a constant 0x1010 (4112, about an eighth of full scale).
    // 200000 frames are 800000 bytes, far more than the 65536 a Linux pipe holds by default.
    bytes.append(static_cast<std::size_t>(frames) * 4, '\x10');
    // The blocking write returns when its last bytes are in the pipe, so the rest has been read by
    // then. A failed ASSERT leaves send, not the calling test.
    ASSERT_EQ(::write(feed, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void endInput() {
    ::close(feed);
    // Keeps the destructor from closing the same number twice. The close itself is the program's
    // end of input, without which a wait for a normal exit would not return.
    feed = -1;
  }
  int wait(int* signal) {
    const int code = waitProgram(pid, signal);
    pid = -1;
    return code;
  }
};

bool tmpfileWorksIn(const std::string& dir) {
  // Support depends on the file system, so it is tried in the folder concerned. The file never
  // gets a name and vanishes on close.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(RenderSignals, AnIgnoredHangupStaysIgnored) {
  FedRender render(/*ignoreHangup=*/true);
  render.send(200000, true);  // more than a pipe holds: the program is rendering
  ASSERT_EQ(::kill(render.pid, SIGHUP), 0);
  // More of the same stream, hence no header. Taking it shows that the program went on reading
  // after the signal.
  render.send(100000, false);
  render.endInput();
  int signal = 0;
  EXPECT_EQ(render.wait(&signal), 0) << "ended by signal " << signal;
  Wav out;
  ASSERT_TRUE(readWav(render.output, out));
  // Both parts, 200000 + 100000, so nothing was lost around the signal.
  EXPECT_EQ(out.frames(), 300000);
}

// Both ways of writing aside: a nameless file, and a named temporary file
// (what file systems without O_TMPFILE get), which the signal must remove.
TEST(RenderSignals, InterruptedKeepsTheOldOutputAndLeavesNoTemporaryFile) {
  for (const bool named : {false, true})
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(named ? "named temporary file" : "nameless file");
      // The child gets its environment when it is spawned, so this must come before the
      // constructor. It is unset right after, to keep it out of later renders.
      if (named) ::setenv("VELMORA_RENDER_NAMED_TEMP", "1", 1);
      FedRender render;
      ::unsetenv("VELMORA_RENDER_NAMED_TEMP");
      // Listed before any input is sent, so a name found afterwards that is not in it is a
      // leftover.
      const std::set<std::string> before = listing(render.dir);
      render.send(200000, true);
      ASSERT_EQ(::kill(render.pid, sig), 0);
      int signal = 0;
      // The program must end by the signal itself and not exit with a code of its own, so that its
      // caller can tell it was interrupted.
      EXPECT_EQ(render.wait(&signal), -1);
      EXPECT_EQ(signal, sig);
      EXPECT_EQ(listing(render.dir), before) << "signal " << sig;
      std::ifstream old(render.output);
      std::string text;
      // The listing compares names alone, so the old text is read back to show that the contents
      // survived too.
      std::getline(old, text);
      EXPECT_EQ(text, "old output");
    }
}

TEST(RenderSignals, KilledLeavesNothingWhereFilesCanBeNameless) {
  FedRender render;
  if (!tmpfileWorksIn(render.dir)) GTEST_SKIP() << "no O_TMPFILE on this file system";
  const std::set<std::string> before = listing(render.dir);
  render.send(200000, true);
  // SIGKILL cannot be caught, so no clean-up code runs; the kernel itself drops a file that has no
  // name.
  ASSERT_EQ(::kill(render.pid, SIGKILL), 0);
  int signal = 0;
  render.wait(&signal);
  EXPECT_EQ(signal, SIGKILL);
  EXPECT_EQ(listing(render.dir), before);
}

// ---- formats in and out --------------------------------------------------------------

struct FormatCase {
  const char* name;
  int inFormat;  // libsndfile format of the input, made here
  const char* inName;
  std::vector<std::string> options;
  const char* outName;
  int outMajor;      // what the output must be
  double tolerance;  // largest difference to the input; 0: exact
};

// Tolerances are measured against the decoded input, not the generated tone, so even Vorbis, Opus
// and MP3 inputs can demand 0 for a float output. With fewer bits the limit is one step: 1/32768
// for 16 bits. FormatOption has a file extension at odds with the format asked for.
const FormatCase kFormats[] = {
    {"Pcm16ToFloatWav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "in.wav", {}, "out.wav", SF_FORMAT_WAV, 0},
    {"ExtensibleToFloatWav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, "in.wav", {}, "out.wav", SF_FORMAT_WAV, 0},
    {"Rf64ToWav16", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, "in.wav", {"--bits", "16"}, "out.wav", SF_FORMAT_WAV, 0},
    {"FloatToWav24",
     SF_FORMAT_WAV | SF_FORMAT_FLOAT,
     "in.wav",
     {"--bits", "24"},
     "out.wav",
     SF_FORMAT_WAV,
     1.0 / (1 << 23)},
    {"FlacToFlac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "in.flac", {}, "out.flac", SF_FORMAT_FLAC, 0},
    {"FlacToFlac16",
     SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
     "in.flac",
     {"--bits", "16"},
     "out.flac",
     SF_FORMAT_FLAC,
     1.0 / (1 << 15)},
    {"AiffToWav", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "in.aiff", {}, "out.wav", SF_FORMAT_WAV, 0},
    {"CafToWav", SF_FORMAT_CAF | SF_FORMAT_PCM_24, "in.caf", {}, "out.wav", SF_FORMAT_WAV, 0},
    {"VorbisToFloatWav", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "in.ogg", {}, "out.wav", SF_FORMAT_WAV, 0},
    {"OpusToFloatWav", SF_FORMAT_OGG | SF_FORMAT_OPUS, "in.opus", {}, "out.wav", SF_FORMAT_WAV, 0},
    {"WavToVorbis", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "in.wav", {}, "out.ogg", SF_FORMAT_OGG, 0.05},
    {"FormatOption", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "in.wav", {"--format", "flac"}, "out.snd", SF_FORMAT_FLAC, 0},
    {"Mp3ToWav", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "in.mp3", {}, "out.wav", SF_FORMAT_WAV, 0},
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class RenderFormats : public ::testing::TestWithParam<FormatCase> {};

// Rendered without effects, then read back: the same rate, channels and
// length, and the samples the input decodes to (exactly into a lossless
// output whatever the input's codec; into Vorbis within the codec's error,
// or into fewer bits within their step).
TEST_P(RenderFormats, ReadBackAsWritten) {
  const FormatCase& c = GetParam();
  SF_INFO probe{};
  probe.format = c.inFormat;
  probe.channels = 2;
  probe.samplerate = 48000;
  // Codecs depend on how libsndfile was built. The check wants rate and channels filled in, and
  // the write below is tried as well, since a build may know a format without being able to encode
  // it.
  if (!sf_format_check(&probe)) GTEST_SKIP() << "this libsndfile cannot write it";
  const std::string dir = tempDir(), input = dir + "/" + c.inName, output = dir + "/" + c.outName;
  // Half a second at half of full scale, which leaves lossy codecs room to overshoot without
  // clipping.
  const Wav source = tone(48000, 2, 24000, 0.5f);
  if (!writeWav(input, source, c.inFormat)) GTEST_SKIP() << "this libsndfile cannot write it";
  Wav in;
  // The decoded file is the reference, since a lossy input format has already changed the tone.
  ASSERT_TRUE(readWav(input, in));
  std::vector<std::string> args = c.options;
  args.push_back(input);
  args.push_back(output);
  const ProgramResult r = runProgram("velmora-render", args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  SF_INFO info{};
  SNDFILE* f = sf_open(output.c_str(), SFM_READ, &info);
  ASSERT_TRUE(f);
  sf_close(f);
  // The mask keeps the container type and drops the sample encoding, so the number of bits is not
  // checked here.
  EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.outMajor);
  Wav out;
  ASSERT_TRUE(readWav(output, out));
  EXPECT_EQ(out.sampleRate, in.sampleRate);
  // An ASSERT, because comparing samples by index makes sense only with equal channel counts.
  ASSERT_EQ(out.channels, in.channels);
  if (c.tolerance == 0) {
    ASSERT_EQ(out.samples.size(), in.samples.size());
    EXPECT_EQ(out.samples, in.samples);
    return;
  }
  // A lossy or shorter output: the same length (Vorbis within a codec frame), each sample near.
  EXPECT_NEAR(static_cast<double>(out.frames()), static_cast<double>(in.frames()), 2048);
  double worst = 0;
  // The lengths may differ by up to 2048 frames, so the shared part is compared, two samples to a
  // frame.
  const long n = std::min(out.frames(), in.frames());
  for (long i = 0; i < n * 2; ++i) worst = std::max(worst, std::fabs(double(out.samples[i]) - in.samples[i]));
  EXPECT_LE(worst, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderFormats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// Three to eight channels are mixed down to stereo, said once on stderr; more are refused.
TEST(RenderFormats, MoreThanTwoChannelsAreMixedDownToStereo) {
  const std::string dir = tempDir();
  const struct {
    const char* file;
    int channels, format;
    int exitCode;
    const char* words;  // on stderr
  } rows[] = {
      {"six.flac", 6, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, "velmora-render: 5.1 downmixed to stereo\n"},
      // libsndfile gives eight channels the mask of 7.1 with front centre-left and -right.
      {"eight.wav", 8, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 0, "velmora-render: 7.1 (wide) downmixed to stereo\n"},
      {"nine.wav", 9, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1,
       "nine.wav: 9 channels; Velmora reads 1 to 8 channels (more than two are mixed down to stereo)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    Wav many{48000, row.channels, std::vector<float>(static_cast<std::size_t>(row.channels) * 100, 0.25f)};
    // The added .wav gives a WAV output whatever the input's type, as in out-six.flac.wav, and
    // keeps it apart from the input.
    const std::string in = dir + "/" + row.file, out = dir + "/out-" + row.file + ".wav";
    ASSERT_TRUE(writeWav(in, many, row.format));
    const ProgramResult r = runProgram("velmora-render", {in, out});
    EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
    const std::size_t at = r.err.find(row.words);
    EXPECT_NE(at, std::string::npos) << r.err;
    // Looks for a second copy after the first. If there was none, at + 1 wraps to 0 and this
    // search finds nothing either, so just the check above fails.
    EXPECT_EQ(r.err.find(row.words, at + 1), std::string::npos) << "said twice: " << r.err;
    EXPECT_EQ(r.err.find("can be played"), std::string::npos) << r.err;
    if (row.exitCode != 0) {
      // First and last position agree only when the path is not repeated.
      EXPECT_EQ(r.err.find(in), r.err.rfind(in)) << "named twice: " << r.err;
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    // Equal channels (LFE aside) mix to the same level on both sides, not beyond it.
    Wav stereo;
    ASSERT_TRUE(readWav(out, stereo));
    EXPECT_EQ(stereo.channels, 2);
    EXPECT_EQ(stereo.frames(), 100);
    for (float x : stereo.samples) EXPECT_NEAR(x, 0.25f, 1e-4f);
  }
}

// ---- full range ------------------------------------------------------------------------

// A float input beyond full scale: a float output keeps it; an integer output
// clips exactly the samples beyond full scale and says how many.
TEST(RenderRange, FloatKeepsWhatIntegersMustClip) {
  const std::string dir = tempDir();
  Wav loud{48000, 1, {}};
  long beyond = 0;
  for (int i = 0; i < 4800; ++i) {
    const float x = 2.0f * std::sin(0.01f * i);
    loud.samples.push_back(x);
    // Adds 1 for a sample strictly beyond full scale; one at exactly 1.0 would not count as
    // clipped. The input is mono, so samples and frames are the same number.
    beyond += std::fabs(x) > 1.0f;
  }
  ASSERT_TRUE(writeWav(dir + "/loud.wav", loud));
  // The last row clips without a --bits option because FLAC stores integers only.
  const struct {
    std::vector<std::string> options;
    const char* out;
    bool clips;
  } rows[] = {{{}, "f.wav", false},
              {{"--bits", "16"}, "i16.wav", true},
              {{"--bits", "24"}, "i24.wav", true},
              {{}, "i24.flac", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out);
    std::vector<std::string> args = row.options;
    args.push_back(dir + "/loud.wav");
    args.push_back(dir + "/" + row.out);
    const ProgramResult r = runProgram("velmora-render", args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Wav out;
    ASSERT_TRUE(readWav(dir + "/" + row.out, out));
    ASSERT_EQ(out.samples.size(), loud.samples.size());
    float peak = 0;
    for (float x : out.samples) peak = std::max(peak, std::fabs(x));
    if (!row.clips) {
      EXPECT_EQ(out.samples, loud.samples);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_LE(peak, 1.0f);
      // Clipped samples must sit at full scale: the largest positive 16-bit value reads back as
      // 32767/32768, about 0.99997.
      EXPECT_GT(peak, 0.999f);
      EXPECT_NE(r.err.find("velmora-render: " + std::to_string(beyond) + " samples clipped at full scale"),
                std::string::npos)
          << r.err;
    }
  }
}

// Standard input to standard output, in a pipe: the same samples as from a
// file, for containers a pipe can carry.
TEST(RenderPipes, StandardInputToStandardOutput) {
  // Vorbis is decoded in floating point, so its row allows tiny differences where the integer
  // formats must match exactly.
  const struct {
    const char* file;
    int format;
    bool exact;
  } rows[] = {{"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
              {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
              {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, true},
              {"in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string dir = tempDir();
    const Wav in = tone(44100, 2, 30000, 0.4f);
    ASSERT_TRUE(writeWav(dir + "/" + row.file, in, row.format));
    Wav expected;
    ASSERT_TRUE(readWav(dir + "/" + row.file, expected));
    // A FIFO, so that the input cannot be seeked and has no known length.
    const std::string fifo = dir + "/feed";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Runs beside the program because opening the FIFO waits for its reader. Both streams close
    // when the lambda ends, which gives the program its end of input.
    std::thread feeder([&] {
      std::ifstream from(dir + "/" + row.file, std::ios::binary);
      std::ofstream to(fifo, std::ios::binary);
      to << from.rdbuf();
    });
    Streams streams;
    streams.stdinPath = fifo;
    streams.stdoutPath = dir + "/out.wav";
    const ProgramResult r = runProgram("velmora-render", {"-", "-"}, streams);
    // Joined before the next ASSERT: leaving the test with the thread still joinable would
    // terminate the whole test program.
    feeder.join();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Wav out;
    ASSERT_TRUE(readWav(dir + "/out.wav", out));
    ASSERT_EQ(out.samples.size(), expected.samples.size());
    if (row.exact) {
      EXPECT_EQ(out.samples, expected.samples);
    } else {
      double worst = 0;
      for (std::size_t i = 0; i < out.samples.size(); ++i)
        worst = std::max(worst, std::fabs(double(out.samples[i]) - expected.samples[i]));
      EXPECT_LT(worst, 1e-6) << "decoded differently from a pipe";
    }
  }
}

}  // namespace
}  // namespace velmora::test
