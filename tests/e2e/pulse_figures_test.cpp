// How soon a control is heard on PulseAudio through our own client, beside
// paplay, in one run on a private server. Printed (and recorded as test
// properties), not asserted beyond the Play being heard. What playing costs
// there is CpuFigures' part.
//
// Latency, read from the sink's monitor as it plays (parec at 5 ms, the
// same for every player): Play on an open stream to the first sound; Stop,
// a volume step and a balance step to the first change in level; paplay
// from its start to its first sound. Each control comes at a random moment
// of the output's period (a pause of 0-10 ms before it), so that the median
// is not that of one phase. VELMORA_FIGURE_TRIALS sets the number of rounds
// (default 7); for figures:
//
//   VELMORA_FIGURE_TRIALS=40 build/velmora_e2e_tests --gtest_filter='PulseFigures*'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "control_latency.h"
#include "pipewire_stack.h"
#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "pulse_server.h"
#include "support/support.h"

namespace velmora::test {
namespace {

namespace ds = velmora::ds;
using namespace std::chrono_literals;

TEST(PulseFigures, LatencyBesidePaplay) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "figures under ThreadSanitizer say nothing";
  const NullSink sink{"capture", "Capture", 48000, 2, ""};
  PrivateServer server({sink});
  VELMORA_REQUIRE_PRIVATE_SERVER(server);
  ScopedEnv pulse("PULSE_SERVER", server.address());
  ScopedEnv chosen("VELMORA_AUDIO", "pulse");
  SinkListener listener(
      [&](int fd) {
        return server.spawn({"parec", "--device=capture.monitor", "--latency-msec=5", "--raw", "--format=float32le",
                             "--rate=48000", "--channels=2"},
                            server.dir() + "/parec.log", fd);
      },
      48000);
  ASSERT_TRUE(listener.started());

  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root).ok());
  std::shared_ptr<ds::DirectSound8> device;
  ASSERT_TRUE(root->DirectSoundCreate(outputGuid(*root, "Capture"), device).ok());
  ds::BufferDescription desc{};
  desc.lFlags = ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN | ds::DSBCAPS_CTRLFX;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  const std::string tone = writeTone(2.0);
  ASSERT_TRUE(device->CreateSoundBufferFromFile(tone, desc, buffer).ok());
  std::this_thread::sleep_for(300ms);

  // ---- latency
  ControlFigures controls;
  measureControls(*buffer, listener, figureTrials(), controls);
  if (HasFatalFailure()) return;
  Figure paplay;
  measureStarts(listener, 5, paplay, [&] {
    return server.spawn({"paplay", "-d", "capture", tone}, server.dir() + "/paplay.log");
  });
  if (HasFatalFailure()) return;
  auto& [play, stop, volume, balance] = controls;
  ASSERT_FALSE(play.ms.empty()) << "no Play was heard";
  std::printf("On PulseAudio, ms from the call to the sink, median of each:\n");
  std::printf("  Play %.1f, Stop %.1f, volume %.1f, balance %.1f (%zu, %zu, %zu, %zu measured)\n", play.median(),
              stop.median(), volume.median(), balance.median(), play.ms.size(), stop.ms.size(), volume.ms.size(),
              balance.ms.size());
  std::printf("  paplay from its start %.1f\n", paplay.median());
  RecordProperty("pulsePlayMs", std::to_string(play.median()));
  RecordProperty("pulseStopMs", std::to_string(stop.median()));
  RecordProperty("pulseVolumeMs", std::to_string(volume.median()));
}

}  // namespace
}  // namespace velmora::test
