// The output goes away while playing: the sound server is killed and started
// again, stopped (SIGSTOP) and continued, or its only sink is removed and
// loaded again. Nothing hangs and no
// call fails; the device and its buffers keep their state and their clock
// meanwhile (positions advance, a one-shot play ends on time), and the sound
// comes back by itself, fading in, once the output is there again: the same
// output for a named entry, the new default for "Default Output".
//
// Each test starts a server of its own (the server under test,
// sound_server.h: PulseAudio, or the whole PipeWire stack); the shared
// server of the other end-to-end tests is left alone. A watchdog ends the
// program if any step takes longer than it may.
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

constexpr auto kStepBound = 10s;        // any single step
constexpr auto kRecordFor = 1500ms;     // after the output is back
constexpr double kToneAmplitude = 0.2;  // writeTone's

enum class Loss { ServerRestarted, SinkReloaded, ServerStopped };

struct LossCase {
  const char* name;
  Loss loss;
  bool defaultOutput;  // "Default Output" rather than the sink by name
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class OutputLost : public ::testing::TestWithParam<LossCase> {};

TEST_P(OutputLost, TheSoundComesBackByItself) {
  const LossCase& c = GetParam();
  const Sink sink;
  const auto server = SoundServer::start({sink});
  VELMORA_REQUIRE_SERVER(server);
  Watchdog watchdog(server->pid(), kStepBound);
  const std::string loopWav = writeTone(1.0);
  const std::string shortWav = writeTone(0.3);

  watchdog.step("opening the output");
  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root).ok());
  std::string guid;
  if (c.defaultOutput) {
    std::shared_ptr<ds::DirectSoundEnum8> list;
    ASSERT_TRUE(root->GetDSEnum(list).ok());
    ASSERT_TRUE(list->GetGuid(1, guid).ok());
  } else {
    guid = outputGuid(*root, sink.description);
  }
  ASSERT_FALSE(guid.empty()) << "the output list does not show this test's server";
  std::shared_ptr<ds::DirectSound8> device;
  const ds::Status opened = root->DirectSoundCreate(guid, device);
  ASSERT_TRUE(opened.ok()) << opened.reason;
  ds::BufferDescription desc{};
  desc.lFlags = ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN | ds::DSBCAPS_CTRLFX;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  ASSERT_TRUE(device->CreateSoundBufferFromFile(loopWav, desc, buffer).ok());
  ASSERT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());
  std::this_thread::sleep_for(300ms);

  watchdog.step("losing the output");
  if (c.loss == Loss::ServerRestarted)
    server->kill();
  else if (c.loss == Loss::ServerStopped)
    server->pause();
  else
    ASSERT_TRUE(server->removeSink(sink.name)) << server->log();
  std::this_thread::sleep_for(400ms);

  watchdog.step("calls while the output is away");
  std::int32_t status = -1, first = 0, later = 0;
  EXPECT_TRUE(buffer->GetStatus(status).ok());
  EXPECT_EQ(status, ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING) << "the loop stopped with the output";
  EXPECT_TRUE(buffer->GetCurrentPosition(first).ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(buffer->GetCurrentPosition(later).ok());
  EXPECT_NE(first, later) << "the device's clock stands still without its output";
  EXPECT_TRUE(device->SetCooperativeLevel(0, ds::DSSCL_NORMAL).ok());
  EXPECT_TRUE(buffer->SetVolume(-300).ok());
  EXPECT_TRUE(buffer->SetPan(0).ok());
  EXPECT_TRUE(buffer->SetVolume(0).ok());
  // A one-shot play ends on time with nothing to play into.
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> shot;
  ds::BufferDescription shotDesc{};
  const ds::Status made = device->CreateSoundBufferFromFile(shortWav, shotDesc, shot);
  ASSERT_TRUE(made.ok()) << made.reason;
  ASSERT_TRUE(shot->Play(0).ok());
  EXPECT_TRUE(shot->GetStatus(status).ok());
  EXPECT_EQ(status, ds::DSBSTATUS_PLAYING);
  EXPECT_TRUE(waitFor(2s, [&] { return shot->GetStatus(status).ok() && status == 0; }))
      << "a 0.3 s play has not ended 2 s later";
  shot.reset();

  watchdog.step("bringing the output back");
  const std::string recording = tempDir() + "/back.wav";
  if (c.loss == Loss::ServerRestarted) {
    ASSERT_TRUE(server->restart()) << server->log();
    watchdog.server(server->pid());
  } else if (c.loss == Loss::ServerStopped) {
    server->resume();
  } else {
    ASSERT_TRUE(server->addSink(sink)) << server->log();
  }
  const auto backAt = Clock::now();
  SinkRecording recorder(*server, sink.name, recording, sink.rateHz, 2);
  ASSERT_TRUE(recorder.started());
  const bool streamBack = waitFor(5s, [&] { return server->ourStream(); });
  const double streamMs = std::chrono::duration<double, std::milli>(Clock::now() - backAt).count();
  EXPECT_TRUE(streamBack) << "no stream of ours on the server 5 s after the output came back";
  std::this_thread::sleep_for(kRecordFor);
  recorder.stop();

  watchdog.step("looking at the recording");
  Wav rec;
  ASSERT_TRUE(readWav(recording, rec));
  const std::vector<double> left = channel(rec.samples, 0);
  long onset = -1;
  for (std::size_t i = 0; i < left.size() && onset < 0; ++i)
    if (std::fabs(left[i]) > 1e-4) onset = static_cast<long>(i);
  ASSERT_GE(onset, 0) << "no sound recorded within " << std::chrono::duration<double>(kRecordFor).count()
                      << " s after the output came back";
  const double onsetMs = 1000.0 * onset / rec.sampleRate;
  std::printf(
      "%s: our stream was back on the server after %.0f ms; sound %.0f ms into a recording started "
      "when the output was back\n",
      c.name, streamMs, onsetMs);
  // (A stopped server, continued, takes its own while to catch up with its
  // clock; the bound is for an output that comes back anew.)
  if (c.loss != Loss::ServerStopped) {
    EXPECT_LT(onsetMs, 1000.0) << "the sound took more than 1 s to come back";
  }
  // A stopped server, continued, first plays out what it held from before
  // it stopped, mid-sound: the fade-in is ours only after that.
  if (c.loss != Loss::ServerStopped && onset > rec.sampleRate / 100) {
    // The recording holds the return itself: it fades in, with no click.
    const long fade = rec.sampleRate / 1000;  // the first millisecond
    double firstPeak = 0, step = 0;
    for (long i = onset; i < onset + fade && i < static_cast<long>(left.size()); ++i)
      firstPeak = std::max(firstPeak, std::fabs(left[static_cast<std::size_t>(i)]));
    for (long i = onset; i < onset + rec.sampleRate / 50 && i < static_cast<long>(left.size()); ++i)
      step = std::max(step, std::fabs(left[static_cast<std::size_t>(i)] - left[static_cast<std::size_t>(i - 1)]));
    EXPECT_LT(firstPeak, 0.5 * kToneAmplitude) << "the sound came back at full level at once";
    EXPECT_LT(step, 0.03) << "a click where the sound came back";
  } else if (onset <= rec.sampleRate / 100) {
    std::printf("(the recorder started after the sound was back: the fade-in is not in the recording)\n");
  }
  double peak = 0;
  for (long i = onset + rec.sampleRate / 10; i < static_cast<long>(left.size()); ++i)
    peak = std::max(peak, std::fabs(left[static_cast<std::size_t>(i)]));
  EXPECT_NEAR(peak, kToneAmplitude, 0.01) << "the loop is not back at its level";

  watchdog.step("releasing");
  buffer.reset();
  device.reset();
  root.reset();
  watchdog.step("done");
}

INSTANTIATE_TEST_SUITE_P(Losses, OutputLost,
                         ::testing::Values(LossCase{"ServerRestarted", Loss::ServerRestarted, false},
                                           LossCase{"SinkReloaded", Loss::SinkReloaded, false},
                                           LossCase{"SinkReloadedOnDefault", Loss::SinkReloaded, true},
                                           LossCase{"ServerStopped", Loss::ServerStopped, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
