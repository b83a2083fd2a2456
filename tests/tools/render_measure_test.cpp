// Opt-in measurement (not a test of behaviour): peak memory and time of
// velmora-render streaming hours of generated 44.1 kHz stereo through all
// eight effects, beside SoX's comparable chain on the same stream.
//
//   VELMORA_RENDER_HOURS=1,10 build/velmora_tools_tests --gtest_filter='RenderMeasure.*'
//
// The input is made here, as it is read (a WAV header that says "to the
// end", then pink-ish noise), and fed through a FIFO; nothing goes to disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/support.h"
#include "tools/run_program.h"

namespace velmora::test {
namespace {

// Writes `seconds` of 44.1 kHz 16-bit stereo noise into `fd` (with a WAV
// header when `header`), then closes it.
void generate(int fd, double seconds, bool header) {
  if (header) {
    // The header must agree with the samples made below: 44.1 kHz, two channels, 16 bits. Its
    // length fields cannot give a real size, since the stream is made as it is read.
    const unsigned char h[44] = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A',  'V',  'E',  'f',  'm',  't',
                                 ' ', 16,  0,   0,   0,    1,    0,    2,    0,   0x44, 0xAC, 0,    0,    0x10, 0xB1,
                                 2,   0,   4,   0,   16,   0,    'd',  'a',  't', 'a',  0xFF, 0xFF, 0xFF, 0xFF};
    // The comma expression lets one return statement close the descriptor and leave a void
    // function. Closing matters on this path too, because the reader sees its end of input only
    // when the write end is closed.
    if (::write(fd, h, sizeof h) != sizeof h) return ::close(fd), void();
  }
  // One block of 8192 stereo frames (32768 bytes) is reused throughout, so the generator's own
  // memory does not grow with the number of hours.
  std::vector<std::int16_t> block(2 * 8192);
  // The fixed seed gives both programs the same noise. It must not be zero, since the xorshift
  // step below would then yield zero for ever.
  std::uint32_t x = 22222;
  float lowL = 0, lowR = 0;
  // Counts frames, not samples: one hour is 158,760,000. A 32-bit int would overflow after about
  // 13.5 hours, hence long long.
  for (auto left = static_cast<long long>(seconds * 44100); left > 0;) {
    const long n = static_cast<long>(std::min<long long>(left, 8192));
    for (long i = 0; i < n; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      // Read as signed and divided by 2^31, the 32 random bits become a value from -1 to 1.
      const float white = static_cast<float>(static_cast<std::int32_t>(x)) / 2147483648.0f;
      // A one-pole low-pass whose weights add up to 1, so the result stays within -1 to 1. The
      // other channel uses different weights, so left and right differ although they share the
      // white noise.
      lowL = 0.97f * lowL + 0.03f * white;
      lowR = 0.95f * lowR + 0.05f * white;
      // The sum is at most 1.2 in size, so the product stays within 14400 and fits 16 bits without
      // clipping.
      block[2 * i] = static_cast<std::int16_t>(std::lrint(12000 * (lowL + 0.2f * white)));
      block[2 * i + 1] = static_cast<std::int16_t>(std::lrint(12000 * (lowR + 0.2f * white)));
    }
    const auto* p = reinterpret_cast<const char*>(block.data());
    std::size_t bytes = static_cast<std::size_t>(n) * 4;
    while (bytes > 0) {
      // A pipe may take fewer bytes than offered, so the loop goes on from where the write
      // stopped. The write blocks while the pipe is full, which paces the generator to the reader.
      const ssize_t w = ::write(fd, p, bytes);
      if (w <= 0) return ::close(fd), void();
      p += w, bytes -= static_cast<std::size_t>(w);
    }
    left -= n;
  }
  ::close(fd);
}

// The exit of -1 stands for a child that did not end by exiting, such as one ended by a signal.
struct Measured {
  int exit = -1;
  double seconds = 0;
  long peakKb = 0;
};

// Runs `argv` with its standard input fed by the generator through a FIFO.
Measured measure(const std::vector<std::string>& argv, double seconds, bool header) {
  const std::string dir = tempDir(), fifo = dir + "/feed";
  ::mkfifo(fifo.c_str(), 0600);
  // Started before the fork, so the time covers program start-up and any waiting for the generator
  // as well as the rendering.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Opening a FIFO for reading waits for a writer, and the parent's open below waits for a
    // reader, so the two processes meet here.
    const int in = ::open(fifo.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0), ::dup2(null, 1), ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The null ends the list for execvp, which returns only on failure. _exit then ends the child
    // without running the test program's exit handlers or flushing its copied output buffers.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  const int out = ::open(fifo.c_str(), O_WRONLY);
  // Must precede generate: if the child dies early, a write then fails with EPIPE and generate
  // returns, where SIGPIPE would have ended the whole test program.
  std::signal(SIGPIPE, SIG_IGN);
  // generate closes the descriptor, which is the child's end of input. Waiting for the child
  // before that would deadlock, as it would still expect data.
  generate(out, seconds, header);
  int status = 0;
  // wait4 reports the usage of this one child. RUSAGE_CHILDREN would give the largest peak among
  // all children so far, hiding a second program that needs less than the first.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measured m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Linux gives this in kilobytes, hence the division by 1024 where it is printed as MB.
  m.peakKb = usage.ru_maxrss;
  return m;
}

TEST(RenderMeasure, HoursOfStreamWithAllEightEffects) {
  const char* hours = std::getenv("VELMORA_RENDER_HOURS");
  if (!hours) GTEST_SKIP() << "set VELMORA_RENDER_HOURS=1,10 to measure";
  std::stringstream list(hours);
  for (std::string item; std::getline(list, item, ',');) {
    // Text without a number gives 0 and is skipped, as is an empty item. Fractions work: 0.5
    // streams half an hour.
    const double h = std::atof(item.c_str());
    if (h <= 0) continue;
    const std::vector<std::string> ours = {buildDir() + "/velmora-render",
                                           "--effect",
                                           "echo",
                                           "--effect",
                                           "chorus",
                                           "--effect",
                                           "distortion",
                                           "--effect",
                                           "gargle",
                                           "--effect",
                                           "parameq",
                                           "--effect",
                                           "waves",
                                           "--effect",
                                           "compressor",
                                           "--effect",
                                           "flanger",
                                           "-",
                                           "/dev/null"};
    const Measured v = measure(ours, h * 3600, true);
    // Time and memory are printed but not checked, so missing the stated goal does not fail the
    // test.
    EXPECT_EQ(v.exit, 0);
    // Nanoseconds per frame make runs of different length comparable: 15.876 s for one hour is 100
    // ns/frame.
    std::printf(
        "velmora-render, %g h of 44.1 kHz stereo, all eight effects, stdin -> /dev/null (WAV float): "
        "%.1f s wall (%.2f ns/frame), peak RSS %.1f MB (goal <= 64 MB)\n",
        h, v.seconds, v.seconds * 1e9 / (h * 3600 * 44100), v.peakKb / 1024.0);
    if (::access("/usr/bin/sox", X_OK) == 0) {
      // The input options describe the headerless samples that generate makes, and the output is
      // 32-bit float WAV, like that of velmora-render.
      const std::vector<std::string> sox = {"sox",
                                            "-t",
                                            "raw",
                                            "-r",
                                            "44100",
                                            "-e",
                                            "signed",
                                            "-b",
                                            "16",
                                            "-c",
                                            "2",
                                            "-",
                                            "-t",
                                            "wav",
                                            "-e",
                                            "floating-point",
                                            "-b",
                                            "32",
                                            "/dev/null",
                                            "echo",
                                            "0.8",
                                            "0.9",
                                            "500",
                                            "0.3",
                                            "chorus",
                                            "0.5",
                                            "0.9",
                                            "50",
                                            "0.4",
                                            "0.25",
                                            "2",
                                            "-t",
                                            "overdrive",
                                            "10",
                                            "tremolo",
                                            "20",
                                            "40",
                                            "equalizer",
                                            "8000",
                                            "1q",
                                            "6",
                                            "reverb",
                                            "compand",
                                            "0.01,0.2",
                                            "-60,-60,-20,-10,0,-5",
                                            "flanger"};
      // No header here: read as raw audio, its 44 bytes would become 11 extra frames of sound.
      const Measured s = measure(sox, h * 3600, false);
      // The exit status is shown rather than expected, so a failing SoX does not fail the test.
      std::printf(
          "sox, the same stream, echo chorus overdrive tremolo equalizer reverb compand flanger: "
          "%.1f s wall (%.2f ns/frame), peak RSS %.1f MB, exit %d\n",
          s.seconds, s.seconds * 1e9 / (h * 3600 * 44100), s.peakKb / 1024.0, s.exit);
    }
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace velmora::test
