// Recording what the real output sends to the private PulseAudio server's
// null sink "capture" (scripts/pulse.sh), and lining a recording up with a
// reference.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::test {

constexpr int kCaptureRate = 48000;  // the null sink's rate

// Empty when the private server is reachable (PULSE_SERVER is set), else why not.
std::string soundServerMissing();

// These tests cannot run without the server: under CI that is a failure,
// elsewhere the test is skipped.
#define VELMORA_REQUIRE_SOUND_SERVER()                              \
  do {                                                              \
    const std::string why_ = ::velmora::test::soundServerMissing(); \
    if (!why_.empty()) {                                            \
      const char* ci_ = std::getenv("CI");                          \
      if (ci_ && *ci_) FAIL() << why_;                              \
      GTEST_SKIP() << why_;                                         \
    }                                                               \
  } while (0)

// Records the capture sink's monitor (float32 stereo at kCaptureRate) into a
// WAV file until stopped; or another source, at another rate.
class Recorder {
 public:
  explicit Recorder(const std::string& path, const std::string& source = "capture.monitor", int rateHz = kCaptureRate,
                    int channels = 2);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  bool started() const { return started_; }
  void stop();  // SIGINT lets parec finish the file's header

 private:
  pid_t pid_ = 0;
  bool started_ = false;
};

// The sample played once with `pan` through the same engine on an offline
// output at the sink's rate: `frames` interleaved stereo frames, the
// reference a recording is compared with.
// With `loop` the sample plays looped; `rateHz` is the output's rate.
std::vector<float> renderSampleOffline(long frames, std::int32_t pan = 0, int rateHz = kCaptureRate, bool loop = false);

// One side of an interleaved stereo signal.
std::vector<double> channel(const std::vector<float>& stereo, int c);

double energy(const std::vector<double>& x, long from, long count);

// Where `ref` starts inside `rec`: searched around the first sound of each,
// the lag whose normalised correlation over ref[from, from + count) is best.
long align(const std::vector<double>& rec, const std::vector<double>& ref, long from, long count);

}  // namespace velmora::test
