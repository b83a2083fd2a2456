// A long run of faults on a private PulseAudio while a sound loops: the
// server killed and started again, the sink removed and loaded again, in
// turn. After each fault the stream is back on the server within a bound,
// and the time it took is printed (median and worst). Opt-in, as it is a
// soak rather than a check: VELMORA_FAULT_LOOPS=100 runs a hundred faults.
// Built with AddressSanitizer and run with detect_leaks=1, it shows whether
// anything is lost per reconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "pulse_server.h"
#include "support/support.h"

namespace velmora::test {
namespace {

namespace ds = velmora::ds;
using namespace std::chrono_literals;

constexpr auto kStepBound = 10s;  // any single step
constexpr auto kBackBound = 3s;   // the stream is on the server again after a fault

TEST(PulseFaultLoop, EveryFaultHeals) {
  const char* loops = std::getenv("VELMORA_FAULT_LOOPS");
  if (!loops || std::atoi(loops) <= 0) GTEST_SKIP() << "set VELMORA_FAULT_LOOPS to run it";
  const int faults = std::atoi(loops);
  const NullSink sink;
  PrivateServer server({sink});
  VELMORA_REQUIRE_PRIVATE_SERVER(server);
  ScopedEnv pulse("PULSE_SERVER", server.address());
  ScopedEnv chosen("VELMORA_AUDIO", "pulse");
  Watchdog watchdog(server.pid(), kStepBound);

  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root).ok());
  std::shared_ptr<ds::DirectSound8> device;
  ASSERT_TRUE(root->DirectSoundCreate(outputGuid(*root, sink.description), device).ok());
  ds::BufferDescription desc{};
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  ASSERT_TRUE(device->CreateSoundBufferFromFile(writeTone(1.0), desc, buffer).ok());
  ASSERT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());

  auto streaming = [&] {
    std::string inputs;
    return server.pactl({"list", "short", "sink-inputs"}, &inputs) &&
           inputs.find("protocol-native") != std::string::npos;
  };
  ASSERT_TRUE(waitFor(kBackBound, streaming));
  std::vector<double> backMs[2];  // after a restart, after a reload
  for (int i = 0; i < faults; ++i) {
    const bool restart = i % 2 == 0;
    watchdog.step(restart ? "the server killed and started again" : "the sink removed and loaded again");
    if (restart) {
      server.kill();
      ASSERT_TRUE(server.restart()) << server.log();
      watchdog.server(server.pid());
    } else {
      ASSERT_TRUE(server.pactl({"unload-module", "module-null-sink"})) << server.log();
      std::vector<std::string> load{"load-module"};
      std::istringstream words(sink.moduleArguments());
      for (std::string w; words >> w;) load.push_back(w);
      ASSERT_TRUE(server.pactl(load)) << server.log();
    }
    const auto since = Clock::now();
    ASSERT_TRUE(waitFor(kBackBound, streaming)) << "fault " << i << ": the stream did not come back";
    backMs[restart ? 0 : 1].push_back(std::chrono::duration<double, std::milli>(Clock::now() - since).count());
  }
  watchdog.step("done");
  for (int k = 0; k < 2; ++k) {
    std::vector<double>& ms = backMs[k];
    if (ms.empty()) continue;
    std::sort(ms.begin(), ms.end());
    std::printf("%zu %s: stream back on the server after %.0f ms median, %.0f ms at worst (polled every 10 ms)\n",
                ms.size(), k == 0 ? "server restarts" : "sink reloads", ms[ms.size() / 2], ms.back());
  }
}

}  // namespace
}  // namespace velmora::test
