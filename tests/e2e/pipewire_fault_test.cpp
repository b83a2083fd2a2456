// The PipeWire stack fails under a sound that plays on "Default Output":
// pipewire (and with it the whole stack and its sinks) restarted,
// wireplumber (and with it every link and the sinks) restarted,
// pipewire-pulse restarted, the sink removed and made again, the default
// moved to another sink. The device's clock runs on
// meanwhile, every call on the window's thread returns at once (a watchdog
// ends the program when one does not), and the sound is back at the sink,
// fading in, soon after the stack or the sink is: the time from the return
// to the first sound at the sink is read from the sink as it plays, and
// printed. The same faults while the output rests: a Play after them is
// heard, on the sink that is the default then.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "pipewire_stack.h"
#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "support/support.h"

namespace velmora::test {
namespace {

namespace ds = velmora::ds;
using namespace std::chrono_literals;

constexpr auto kStepBound = 10s;        // any step of the test
constexpr auto kCallBound = 2s;         // a call on the window's thread: one that waits on the server exceeds it
constexpr double kHealBoundMs = 200;    // from the return to sound at the sink
constexpr auto kListenFor = 1200ms;     // after the return
constexpr double kToneAmplitude = 0.2;  // writeTone's

enum class Fault { PipewireRestarted, WireplumberRestarted, PipewirePulseRestarted, SinkReAdded, DefaultChanged };

struct FaultCase {
  const char* name;
  Fault fault;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PipeWireFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PipeWireFault, TheSoundIsBackSoonAndNoCallWaits) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "PipeWire's own threads are not built for ThreadSanitizer";
  const FaultCase& c = GetParam();
  const PwSink capture;
  const PwSink other{"other", "Other", 48000};
  PipeWireStack stack(c.fault == Fault::DefaultChanged ? std::vector<PwSink>{capture, other}
                                                       : std::vector<PwSink>{capture});
  VELMORA_REQUIRE_PIPEWIRE(stack);
  Watchdog watchdog(-1, kStepBound);
  std::map<std::string, double> slowest;  // the window's thread, per call, in ms
  auto call = [&](const char* what, auto&& body) {
    Watchdog guard(-1, kCallBound);
    guard.step(what);
    const auto start = Clock::now();
    const bool ok = body();
    slowest[what] = std::max(slowest[what], std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return ok;
  };

  watchdog.step("opening and playing");
  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(call("createDirectX8", [&] { return ds::createDirectX8(root).ok(); }));
  std::shared_ptr<ds::DirectSoundEnum8> list;
  ASSERT_TRUE(call("GetDSEnum", [&] { return root->GetDSEnum(list).ok(); }));
  std::string guid;
  ASSERT_TRUE(list->GetGuid(1, guid).ok());
  ASSERT_TRUE(guid.starts_with("pipewire:")) << guid;
  std::shared_ptr<ds::DirectSound8> device;
  ASSERT_TRUE(call("DirectSoundCreate", [&] { return root->DirectSoundCreate(guid, device).ok(); }));
  ds::BufferDescription desc{};
  desc.lFlags = ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  const std::string wav = writeTone(1.0);
  ASSERT_TRUE(call("CreateSoundBuffer", [&] { return device->CreateSoundBufferFromFile(wav, desc, buffer).ok(); }));
  ASSERT_TRUE(call("Play", [&] { return buffer->Play(ds::DSBPLAY_LOOPING).ok(); }));
  EXPECT_TRUE(waitFor(2s, [&] { return stack.ourStream(); })) << "no stream of ours in the graph";
  std::this_thread::sleep_for(300ms);

  watchdog.step("the fault");
  const std::string heardOn = c.fault == Fault::DefaultChanged ? other.name : capture.name;
  Clock::time_point backAt;
  std::unique_ptr<SinkListener> listener;
  auto listen = [&] {
    listener = std::make_unique<SinkListener>(stack, heardOn, 48000);
    ASSERT_TRUE(listener->started());
  };
  switch (c.fault) {
    case Fault::PipewireRestarted:
      ASSERT_TRUE(stack.restart(PipeWireStack::Pipewire)) << stack.log();
      backAt = Clock::now();
      listen();
      break;
    case Fault::WireplumberRestarted:
      ASSERT_TRUE(stack.restart(PipeWireStack::Wireplumber)) << stack.log();
      backAt = Clock::now();
      listen();
      break;
    case Fault::PipewirePulseRestarted:
      ASSERT_TRUE(stack.restart(PipeWireStack::PipewirePulse)) << stack.log();
      backAt = Clock::now();
      listen();
      break;
    case Fault::SinkReAdded:
      ASSERT_TRUE(stack.removeSink(capture.name)) << stack.log();
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(stack.addSink(capture)) << stack.log();
      backAt = Clock::now();
      listen();
      break;
    case Fault::DefaultChanged:
      listen();
      std::this_thread::sleep_for(200ms);
      backAt = Clock::now();
      ASSERT_TRUE(stack.setDefault(other.name)) << stack.log();
      break;
  }
  if (HasFatalFailure()) return;

  watchdog.step("calls while the sound comes back");
  std::int32_t first = 0, later = 0, status = 0;
  EXPECT_TRUE(call("GetCurrentPosition", [&] { return buffer->GetCurrentPosition(first).ok(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(call("GetCurrentPosition", [&] { return buffer->GetCurrentPosition(later).ok(); }));
  EXPECT_NE(first, later) << "the device's clock stands still";
  EXPECT_TRUE(call("GetStatus", [&] { return buffer->GetStatus(status).ok(); }));
  EXPECT_EQ(status, ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING);
  EXPECT_TRUE(call("SetVolume", [&] { return buffer->SetVolume(0).ok(); }));
  EXPECT_TRUE(call("SetPan", [&] { return buffer->SetPan(0).ok(); }));
  std::this_thread::sleep_for(kListenFor);
  listener->stop();

  watchdog.step("looking at what the sink got");
  Clock::time_point onset;
  long onsetFrame = 0;
  ASSERT_TRUE(listener->onsetAfter(backAt - 1s, onset, &onsetFrame))
      << "no sound at the sink within " << std::chrono::duration<double>(kListenFor).count() << " s of the return";
  const double healMs = std::max(0.0, std::chrono::duration<double, std::milli>(onset - backAt).count());
  std::printf("%s: sound at the sink %.0f ms after the return\n", c.name, healMs);
  std::printf("  slowest calls on the window's thread, ms:");
  for (const auto& [what, ms] : slowest) std::printf(" %s %.1f;", what.c_str(), ms);
  std::printf("\n");
  EXPECT_LT(healMs, kHealBoundMs) << "the sound came back late";

  const std::vector<float> got = listener->frames();
  const std::vector<double> left = channel(got, 0);
  if (onsetFrame >= 480) {
    // The return itself is in the recording (after 10 ms of silence, not
    // at its first frame): it fades in, with no click.
    double firstPeak = 0, step = 0;
    for (long i = onsetFrame; i < onsetFrame + 48 && i < static_cast<long>(left.size()); ++i)
      firstPeak = std::max(firstPeak, std::fabs(left[static_cast<std::size_t>(i)]));
    for (long i = onsetFrame; i < onsetFrame + 960 && i < static_cast<long>(left.size()); ++i)
      step = std::max(step, std::fabs(left[static_cast<std::size_t>(i)] - left[static_cast<std::size_t>(i - 1)]));
    EXPECT_LT(firstPeak, 0.5 * kToneAmplitude) << "the sound came back at full level at once";
    EXPECT_LT(step, 0.03) << "a click where the sound came back";
  }
  double peak = 0;
  for (std::size_t i = static_cast<std::size_t>(onsetFrame) + 4800; i < left.size(); ++i)
    peak = std::max(peak, std::fabs(left[i]));
  EXPECT_NEAR(peak, kToneAmplitude, 0.01) << "the loop is not back at its level";

  watchdog.step("releasing");
  call("release", [&] {
    buffer.reset();
    device.reset();
    list.reset();
    root.reset();
    return true;
  });
  watchdog.step("done");
}

const auto kFaults = ::testing::Values(FaultCase{"PipewireRestarted", Fault::PipewireRestarted},
                                      FaultCase{"WireplumberRestarted", Fault::WireplumberRestarted},
                                      FaultCase{"PipewirePulseRestarted", Fault::PipewirePulseRestarted},
                                      FaultCase{"SinkReAdded", Fault::SinkReAdded},
                                      FaultCase{"DefaultChanged", Fault::DefaultChanged});
const auto kFaultName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Stack, PipeWireFault, kFaults, kFaultName);

// The same faults while the output rests (its stream kept but not run):
// a Play afterwards is heard, on the sink that is the default then.
class PipeWireFaultAtRest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PipeWireFaultAtRest, APlayAfterTheFaultIsHeard) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "PipeWire's own threads are not built for ThreadSanitizer";
  const FaultCase& c = GetParam();
  const PwSink capture;
  const PwSink other{"other", "Other", 48000};
  PipeWireStack stack(c.fault == Fault::DefaultChanged ? std::vector<PwSink>{capture, other}
                                                       : std::vector<PwSink>{capture});
  VELMORA_REQUIRE_PIPEWIRE(stack);
  Watchdog watchdog(-1, kStepBound);
  watchdog.step("opening, playing and resting");
  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root).ok());
  std::shared_ptr<ds::DirectSoundEnum8> list;
  ASSERT_TRUE(root->GetDSEnum(list).ok());
  std::string guid;
  ASSERT_TRUE(list->GetGuid(1, guid).ok());
  std::shared_ptr<ds::DirectSound8> device;
  ASSERT_TRUE(root->DirectSoundCreate(guid, device).ok());
  ds::BufferDescription desc{};
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  ASSERT_TRUE(device->CreateSoundBufferFromFile(writeTone(0.3), desc, buffer).ok());
  ASSERT_TRUE(buffer->Play(0).ok());
  EXPECT_TRUE(waitFor(2s, [&] { return stack.ourStream(); })) << "no stream of ours in the graph";
  EXPECT_TRUE(waitFor(5s, [&] { return !stack.ourStream(); })) << "the graph still runs our stream at rest";

  watchdog.step("the fault");
  switch (c.fault) {
    case Fault::PipewireRestarted: ASSERT_TRUE(stack.restart(PipeWireStack::Pipewire)) << stack.log(); break;
    case Fault::WireplumberRestarted: ASSERT_TRUE(stack.restart(PipeWireStack::Wireplumber)) << stack.log(); break;
    case Fault::PipewirePulseRestarted:
      ASSERT_TRUE(stack.restart(PipeWireStack::PipewirePulse)) << stack.log();
      break;
    case Fault::SinkReAdded:
      ASSERT_TRUE(stack.removeSink(capture.name)) << stack.log();
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(stack.addSink(capture)) << stack.log();
      break;
    case Fault::DefaultChanged: ASSERT_TRUE(stack.setDefault(other.name)) << stack.log(); break;
  }
  std::this_thread::sleep_for(500ms);  // the connection sees the stack as it is now

  watchdog.step("a Play after it");
  SinkListener listener(stack, c.fault == Fault::DefaultChanged ? other.name : capture.name, 48000);
  ASSERT_TRUE(listener.started());
  std::this_thread::sleep_for(300ms);
  const auto played = Clock::now();
  ASSERT_TRUE(buffer->Play(0).ok());
  Clock::time_point heard;
  EXPECT_TRUE(waitFor(2s, [&] { return listener.onsetAfter(played, heard); })) << "a Play after the fault is not heard";
  if (heard != Clock::time_point{})
    std::printf("%s at rest: a Play heard %.1f ms after it\n", c.name,
                std::chrono::duration<double, std::milli>(heard - played).count());
  listener.stop();
  watchdog.step("releasing");
  buffer.reset();
  device.reset();
  list.reset();
  root.reset();
  watchdog.step("done");
}

INSTANTIATE_TEST_SUITE_P(Stack, PipeWireFaultAtRest, kFaults, kFaultName);

}  // namespace
}  // namespace velmora::test
