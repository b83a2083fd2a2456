// Any device rate and layout plays clean: sinks at 44.1, 96 and 192 kHz,
// mono and 5.1, each in a private server (the server under test,
// sound_server.h), record the looped sample while it plays; the recording,
// lined up with the offline render of the same engine at the sink's rate,
// has not one inserted run of zeros (a dropout) and matches it in level and
// waveform (the sink's first channel: the left side, or for mono the mix of
// both). On PulseAudio the 96 and 192 kHz sinks record 20 s; on
// PipeWire (the second server CI runs) and under ThreadSanitizer every sink
// records only a few seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "sound_server.h"
#include "support/support.h"

namespace velmora::test {
namespace {

namespace ds = velmora::ds;
using namespace std::chrono_literals;

struct SinkCase {
  const char* name;
  int rateHz;
  int channels;
  int seconds;  // of looped playback recorded
};
void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

class DeviceRate : public ::testing::TestWithParam<SinkCase> {};

TEST_P(DeviceRate, PlaysCleanWithNoDropout) {
  const SinkCase& c = GetParam();
  const bool pipewire = serverUnderTest() == ServerKind::PipeWire;
  const int seconds = kUnderThreadSanitizer || pipewire ? std::min(c.seconds, 3) : c.seconds;
  Sink sink;
  sink.rateHz = c.rateHz;
  sink.channels = c.channels;
  const auto server = SoundServer::start({sink});
  VELMORA_REQUIRE_SERVER(server);
  Watchdog watchdog(server->pid(), std::chrono::seconds(seconds + 30));

  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root).ok());
  const std::string guid = outputGuid(*root, sink.description);
  ASSERT_FALSE(guid.empty());
  std::shared_ptr<ds::DirectSound8> device;
  const ds::Status opened = root->DirectSoundCreate(guid, device);
  ASSERT_TRUE(opened.ok()) << opened.reason;
  ds::BufferDescription desc{};
  desc.lFlags = ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  ASSERT_TRUE(device->CreateSoundBufferFromFile(samplePath(), desc, buffer).ok());

  const std::string path = tempDir() + "/rate.wav";
  SinkRecording recorder(*server, sink.name, path, c.rateHz, c.channels);
  ASSERT_TRUE(recorder.started());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());
  std::this_thread::sleep_for(std::chrono::seconds(seconds) + 300ms);
  recorder.stop();
  buffer.reset();
  device.reset();
  root.reset();

  Wav rec;
  ASSERT_TRUE(readWav(path, rec));
  ASSERT_EQ(rec.channels, c.channels);
  const long frames = static_cast<long>(seconds) * c.rateHz;
  const std::vector<float> ref = renderSampleOffline(frames + c.rateHz, 0, c.rateHz, true);
  ASSERT_FALSE(ref.empty());
  // What the sink's first channel should carry: left, or the mono mix
  // (PulseAudio takes the mean of both sides, PipeWire mixes them at equal
  // power, each at 1/sqrt(2)).
  const double monoGain = pipewire ? 1 / std::sqrt(2.0) : 0.5;
  auto refAt = [&](long i) {
    const float l = ref[2 * static_cast<std::size_t>(i)], r = ref[2 * static_cast<std::size_t>(i) + 1];
    return c.channels == 1 ? monoGain * (l + r) : static_cast<double>(l);
  };
  auto recAt = [&](long i, int ch) {
    return static_cast<double>(rec.samples[static_cast<std::size_t>(i) * c.channels + ch]);
  };
  const long head = std::min<long>(rec.frames(), 3L * c.rateHz);
  std::vector<double> recHead(static_cast<std::size_t>(head)), refHead(static_cast<std::size_t>(3L * c.rateHz));
  for (long i = 0; i < head; ++i) recHead[static_cast<std::size_t>(i)] = recAt(i, 0);
  for (long i = 0; i < static_cast<long>(refHead.size()); ++i) refHead[static_cast<std::size_t>(i)] = refAt(i);
  const long from = c.rateHz / 10;
  const long lag = align(recHead, refHead, from, c.rateHz / 5);
  const long end = std::min<long>(frames - c.rateHz / 10, rec.frames() - lag);
  ASSERT_GT(end, from + c.rateHz) << "the recording is too short";

  // Dropouts: runs of exact zeros on every channel where the reference sounds.
  int dropouts = 0;
  long longest = 0;
  double refEnergy = 0, recEnergy = 0, diffEnergy = 0;
  double rightEnergy = 0, rightDiffEnergy = 0;  // the right side against the first channel, to tell a swap
  for (long i = from, run = 0, sounding = 0; i < end; ++i) {
    bool zero = true;
    for (int ch = 0; ch < c.channels; ++ch) zero &= recAt(lag + i, ch) == 0.0;
    const double x = refAt(i), y = recAt(lag + i, 0);
    if (zero) {
      ++run;
      sounding += std::fabs(x) > 1e-4;
    }
    if (!zero || i + 1 == end) {
      if (run >= 4 && sounding > run / 2) {
        ++dropouts;
        longest = std::max(longest, run);
      }
      run = sounding = 0;
    }
    refEnergy += x * x;
    recEnergy += y * y;
    diffEnergy += (x - y) * (x - y);
    const double r = ref[2 * static_cast<std::size_t>(i) + 1];
    rightEnergy += r * r;
    rightDiffEnergy += (r - y) * (r - y);
  }
  const double levelDb = 10 * std::log10(recEnergy / refEnergy);
  const double snrDb = 10 * std::log10(refEnergy / std::max(diffEnergy, 1e-30));
  std::printf(
      "%s on %s: %.1f s recorded, %d inserted runs of zeros (longest %ld frames), first channel %.2f dB against "
      "the offline render, difference %.1f dB down\n",
      c.name, serverName(server->kind()), static_cast<double>(end - from) / c.rateHz, dropouts, longest, levelDb, snrDb);
  // Mono gets the mix of both sides; any other layout carries them on its
  // first two channels as they are.
  EXPECT_NEAR(levelDb, 0.0, 0.5);
  // Under ThreadSanitizer the audio thread runs several times slower and the
  // 192 kHz stream can slip on a loaded machine: there this test looks for
  // races and the level; dropouts and the match are checked in the plain build.
  if (kUnderThreadSanitizer) return;
  EXPECT_EQ(dropouts, 0);
  // We open at the sink's rate and PipeWire's graph follows it, so on either
  // server nothing converts between us and the sink.
  EXPECT_GT(snrDb, 30.0) << "the first channel against the right side: difference "
                         << 10 * std::log10(rightEnergy / std::max(rightDiffEnergy, 1e-30)) << " dB down";
}

INSTANTIATE_TEST_SUITE_P(Sinks, DeviceRate,
                         ::testing::Values(SinkCase{"Stereo44k", 44100, 2, 3}, SinkCase{"Stereo96k", 96000, 2, 20},
                                           SinkCase{"Stereo192k", 192000, 2, 20}, SinkCase{"Mono48k", 48000, 1, 3},
                                           SinkCase{"Surround51", 48000, 6, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
