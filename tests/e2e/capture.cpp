/*
 * Supports the end-to-end sound tests by capturing what a sound server plays and producing the
 * signal to compare it with. A check of the environment comes first, then a parec child process
 * writes the recording while the program under test plays. The recording can be read once the
 * recorder has been stopped. The reference comes from an offline render, and normalised
 * correlation finds the shift between the two, since a recording starts at an arbitrary moment.
 */
#include "capture.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "process.h"
#include "sound_server.h"
#include "support/support.h"

namespace velmora::test {

// An empty result means the test can run; otherwise the text is the reason it can't. A variable
// set to nothing counts as unset.
std::string soundServerMissing() {
  const char* server = std::getenv("PULSE_SERVER");
  if (!server || !*server)
    return "PULSE_SERVER is not set: this test needs the private PulseAudio server with the null sink "
           "\"capture\" that scripts/test.sh starts (or `source scripts/pulse.sh` in your shell)";
  // Asked to test PipeWire, the test must not end up on another server.
  if (serverUnderTest() == ServerKind::PipeWire && ds::realOutputSystem() != "pipewire")
    return "VELMORA_E2E_SERVER=pipewire, but no PipeWire daemon answers here: this test needs the private PipeWire "
           "stack with the sink \"capture\" that scripts/test.sh starts (or `source scripts/pipewire.sh`)";
  return {};
}

Recorder::Recorder(const std::string& path, const std::string& source, int rateHz, int channels) {
  const std::vector<std::string> args = {"parec",
                                   "-d",
                                   source,
                                   "--format=float32le",
                                   "--rate=" + std::to_string(rateHz),
                                   "--channels=" + std::to_string(channels),
                                   "--latency-msec=20",
                                   "--file-format=wav",
                                   path};
  pid_ = spawn({args, environmentWith({}, {}), "/dev/null"});
  // Tells only that the process was spawned, not that sound is already being captured.
  started_ = pid_ > 0;
}

Recorder::~Recorder() { stop(); }

void Recorder::stop() {
  if (!started_) return;
  // Cleared before the signal, so that the destructor after an explicit stop() doesn't signal or
  // wait for a process id already reaped.
  started_ = false;
  kill(pid_, SIGINT);
  int status = 0;
  // Blocks until parec has exited on the interrupt, so its file is no longer being written when
  // stop() returns.
  waitpid(pid_, &status, 0);
}

std::vector<float> renderSampleOffline(long frames, std::int32_t pan, int rateHz, bool loop) {
  namespace ds = velmora::ds;
  ds::OfflineSystem::Options options;
  options.sampleRate = rateHz;
  auto system = std::make_shared<ds::OfflineSystem>(options);
  std::shared_ptr<ds::DirectX8> root;
  std::shared_ptr<ds::DirectSound8> device;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  ds::BufferDescription desc{};
  desc.lFlags = ds::DSBCAPS_CTRLPAN | ds::DSBCAPS_CTRLVOLUME;
  EXPECT_TRUE(ds::createDirectX8(root, system).ok());
  EXPECT_TRUE(root->DirectSoundCreate("offline:default", device).ok());
  EXPECT_TRUE(device->CreateSoundBufferFromFile(samplePath(), desc, buffer).ok());
  // The EXPECT checks above don't end the function, so a failed load gives an empty result here
  // instead of a null dereference.
  if (!buffer) return {};
  EXPECT_TRUE(buffer->SetPan(pan).ok());
  EXPECT_TRUE(buffer->Play(loop ? ds::DSBPLAY_LOOPING : 0).ok());
  return system->render(static_cast<int>(frames));
}

// Expects interleaved pairs: from L0 R0 L1 R1, c = 1 picks R0 R1.
std::vector<double> channel(const std::vector<float>& stereo, int c) {
  std::vector<double> out(stereo.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i + static_cast<std::size_t>(c)];
  return out;
}

// A plain sum, not divided by count, so compare only windows of equal length.
double energy(const std::vector<double>& x, long from, long count) {
  double e = 0;
  for (long i = from; i < from + count; ++i) e += x[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(i)];
  return e;
}

// Returns the lag at which rec[lag + i] matches ref[i]. With onsets at 5000 in rec and 10 in ref
// the guess is 4990, and lags 3990 to 5990 are tried. ref must hold from + count samples. If no
// window fits inside rec, the guess comes back unchanged, so callers check the range themselves.
long align(const std::vector<double>& rec, const std::vector<double>& ref, long from, long count) {
  const auto onset = [](const std::vector<double>& x) {
    for (std::size_t i = 0; i < x.size(); ++i)
      if (std::fabs(x[i]) > 1e-3) return static_cast<long>(i);
    return -1L;
  };
  const long guess = onset(rec) - onset(ref);
  const double refEnergy = energy(ref, from, count);
  long best = guess;
  // Below the lowest possible correlation of -1, so the first lag that fits is always taken.
  double bestScore = -2;
  for (long lag = guess - 1000; lag <= guess + 1000; ++lag) {
    if (lag + from < 0 || lag + from + count > static_cast<long>(rec.size())) continue;
    double xy = 0, yy = 0;
    for (long i = from; i < from + count; ++i) {
      const double y = rec[static_cast<std::size_t>(lag + i)];
      xy += ref[static_cast<std::size_t>(i)] * y;
      yy += y * y;
    }
    // Dividing by both energies keeps a louder stretch from winning on level alone; the floor
    // avoids dividing by zero on silence.
    const double score = xy / std::sqrt(std::max(yy * refEnergy, 1e-30));
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

}  // namespace velmora::test
