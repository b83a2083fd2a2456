// The window's thread never waits on the sound server: with the sink
// suspended or the server process stopped, during Create and during close,
// every engine call the window makes returns at once. The fault lasts until
// all calls are done, so a call that waited on the server would wait for
// good; the watchdog then fails the test. Each call's time is printed.
//
// And the sound system does not crash the program: a server with no sink,
// or whose only sink went away after it was listed, gives a plain "no sound
// output is available" at Create.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "sound_server.h"
#include "support/support.h"

namespace velmora::test {
namespace {

namespace ds = velmora::ds;
namespace dsp = velmora::dsp;
using namespace std::chrono_literals;

constexpr auto kCallBound = 2s;  // far beyond what any call takes; a call that waits on the server exceeds it

// Runs the engine calls one by one under the watchdog, keeping each one's time.
class Calls {
 public:
  explicit Calls(Watchdog& watchdog) : watchdog_(watchdog) {}
  template <class F>
  auto operator()(const char* what, F&& call) {
    watchdog_.step(what);
    const auto start = Clock::now();
    auto result = call();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    times_[what] = std::max(times_[what], ms);
    return result;
  }
  void print(const char* title) const {
    std::printf("%s, slowest main-thread call time in ms:\n", title);
    for (const auto& [what, ms] : times_) std::printf("  %-28s %7.2f\n", what.c_str(), ms);
  }

 private:
  Watchdog& watchdog_;
  std::map<std::string, double> times_;
};

enum class Fault { SuspendedSink, StoppedServer };
enum class When { DuringCreate, DuringClose };

struct FaultCase {
  const char* name;
  Fault fault;
  When when;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ServerFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ServerFault, NoCallWaitsOnTheServer) {
  const FaultCase& c = GetParam();
  const Sink sink;
  const auto server = SoundServer::start({sink});
  VELMORA_REQUIRE_SERVER(server);
  Watchdog watchdog(server->pid(), kCallBound);
  Calls calls(watchdog);
  const std::string wav = writeTone(1.0);
  auto fault = [&] {
    if (c.fault == Fault::SuspendedSink)
      ASSERT_TRUE(server->suspendSink(sink.name, true)) << server->log();
    else
      server->pause();
  };
  auto ok = [](const ds::Status& s) { return s.ok(); };

  if (c.when == When::DuringCreate) fault();
  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ok(calls("createDirectX8", [&] { return ds::createDirectX8(root); })));
  std::shared_ptr<ds::DirectSoundEnum8> list;
  ASSERT_TRUE(ok(calls("GetDSEnum", [&] { return root->GetDSEnum(list); })));
  std::string guid;
  ASSERT_TRUE(list->GetGuid(1, guid).ok());  // "Default Output": a stopped server lists nothing else
  std::shared_ptr<ds::DirectSound8> device;
  const ds::Status created = calls("DirectSoundCreate", [&] { return root->DirectSoundCreate(guid, device); });
  ASSERT_TRUE(created.ok()) << created.reason;
  ASSERT_TRUE(ok(calls("SetCooperativeLevel", [&] { return device->SetCooperativeLevel(0, ds::DSSCL_NORMAL); })));
  ds::BufferDescription desc{};
  desc.lFlags = ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN | ds::DSBCAPS_CTRLFX;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  ASSERT_TRUE(
      ok(calls("CreateSoundBufferFromFile", [&] { return device->CreateSoundBufferFromFile(wav, desc, buffer); })));
  ASSERT_TRUE(ok(calls("Play", [&] { return buffer->Play(ds::DSBPLAY_LOOPING); })));
  std::this_thread::sleep_for(300ms);
  if (c.when == When::DuringClose) fault();
  std::this_thread::sleep_for(300ms);

  // The device's clock runs on, whatever the server does.
  std::int32_t first = 0, later = 0, status = 0;
  ASSERT_TRUE(ok(calls("GetCurrentPosition", [&] { return buffer->GetCurrentPosition(first); })));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(ok(calls("GetCurrentPosition", [&] { return buffer->GetCurrentPosition(later); })));
  EXPECT_NE(first, later) << "the position stands still while the server does not take sound";
  ASSERT_TRUE(ok(calls("GetStatus", [&] { return buffer->GetStatus(status); })));
  EXPECT_EQ(status, ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING);
  EXPECT_TRUE(ok(calls("SetVolume", [&] { return buffer->SetVolume(-600); })));
  EXPECT_TRUE(ok(calls("SetPan", [&] { return buffer->SetPan(1000); })));
  EXPECT_TRUE(ok(calls("Stop", [&] { return buffer->Stop(); })));
  const ds::EffectDescriptor echo{0, 0, dsp::GUID_DSFX_STANDARD_ECHO, 0, 0};
  std::int32_t result = 0;
  EXPECT_TRUE(ok(calls("SetFX", [&] { return buffer->SetFX(1, &echo, &result); })));
  EXPECT_TRUE(ok(calls("Play", [&] { return buffer->Play(0); })));

  calls("release the buffer", [&] {
    buffer.reset();
    return 0;
  });
  calls("release the device", [&] {
    device.reset();
    return 0;
  });
  calls("release the list and root", [&] {
    list.reset();
    root.reset();
    return 0;
  });

  // A new device while the old one may still be closing behind the scenes.
  ASSERT_TRUE(ok(calls("createDirectX8", [&] { return ds::createDirectX8(root); })));
  const ds::Status again = calls("DirectSoundCreate", [&] { return root->DirectSoundCreate(guid, device); });
  EXPECT_TRUE(again.ok()) << again.reason;
  calls("release the device", [&] {
    device.reset();
    root.reset();
    return 0;
  });

  calls.print(c.name);
  watchdog.step("ending the fault");
  if (c.fault == Fault::StoppedServer) server->resume();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServerFault,
    ::testing::Values(FaultCase{"SuspendedSinkDuringCreate", Fault::SuspendedSink, When::DuringCreate},
                      FaultCase{"SuspendedSinkDuringClose", Fault::SuspendedSink, When::DuringClose},
                      FaultCase{"StoppedServerDuringCreate", Fault::StoppedServer, When::DuringCreate},
                      FaultCase{"StoppedServerDuringClose", Fault::StoppedServer, When::DuringClose}),
    [](const auto& info) { return std::string(info.param.name); });

enum class NoSink { FromTheStart, RemovedAfterListing };
struct NoSinkCase {
  const char* name;
  NoSink how;
};
void PrintTo(const NoSinkCase& c, std::ostream* os) { *os << c.name; }

class NoOutput : public ::testing::TestWithParam<NoSinkCase> {};

TEST_P(NoOutput, CreateFailsInPlainWordsAndNothingCrashes) {
  const NoSinkCase& c = GetParam();
  // pipewire-pulse loads module-always-sink, as on every PipeWire desktop:
  // its "Dummy Output" takes the last sink's place, so such a stack always
  // has an output. No output at all there is no server at all, which
  // DriverChange covers ("the server gone at Create").
  if (serverUnderTest() == ServerKind::PipeWire)
    GTEST_SKIP() << "a PipeWire stack with pipewire-pulse always has an output: its \"Dummy Output\" stands in for "
                    "the last sink";
  const Sink sink;
  const auto server = SoundServer::start(c.how == NoSink::FromTheStart ? std::vector<Sink>{} : std::vector<Sink>{sink});
  VELMORA_REQUIRE_SERVER(server);
  Watchdog watchdog(server->pid(), kCallBound);

  watchdog.step("listing");
  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root).ok());
  std::shared_ptr<ds::DirectSoundEnum8> list;
  ASSERT_TRUE(root->GetDSEnum(list).ok());
  std::int32_t count = 0;
  ASSERT_TRUE(list->GetCount(count).ok());
  std::vector<std::string> guids;
  for (std::int32_t i = 1; i <= count; ++i) {
    std::string g;
    ASSERT_TRUE(list->GetGuid(i, g).ok());
    guids.push_back(g);
  }
  if (c.how == NoSink::FromTheStart) {
    EXPECT_EQ(count, 1) << "only \"Default Output\" is listed";
  } else {
    ASSERT_EQ(count, 2) << "\"Default Output\" and the sink";
    watchdog.step("removing the sink");
    ASSERT_TRUE(server->removeSink(sink.name)) << server->log();
  }

  watchdog.step("creating on each listed entry");
  for (const std::string& guid : guids) {
    std::shared_ptr<ds::DirectSound8> device;
    const ds::Status s = root->DirectSoundCreate(guid, device);
    EXPECT_EQ(s.code, ds::DSERR_NODRIVER) << guid << ": " << s.reason;
    EXPECT_FALSE(device);
    if (guid.ends_with(":default"))
      EXPECT_TRUE(s.reason.starts_with("no sound output is available")) << s.reason;
    else
      EXPECT_FALSE(s.reason.empty());
  }
  watchdog.step("done");
}

INSTANTIATE_TEST_SUITE_P(Servers, NoOutput,
                         ::testing::Values(NoSinkCase{"NoSinkFromTheStart", NoSink::FromTheStart},
                                           NoSinkCase{"SinkRemovedAfterListing", NoSink::RemovedAfterListing}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sound driver SDL ends up with may change between the listing and
// Create (the server was down at start and is back, or the other way
// round): "Default Output" is the system's default whichever driver serves
// it, and an identifier from another driver's list still names its output.
TEST(DriverChange, IdentifiersStayValid) {
  const Sink sink;
  const auto server = SoundServer::start({sink});
  VELMORA_REQUIRE_SERVER(server);
  Watchdog watchdog(server->pid(), kCallBound);
  server->kill();

  watchdog.step("listing with no server");
  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root).ok());
  std::shared_ptr<ds::DirectSoundEnum8> list;
  ASSERT_TRUE(root->GetDSEnum(list).ok());
  std::string defaultGuid;
  ASSERT_TRUE(list->GetGuid(1, defaultGuid).ok());
  EXPECT_TRUE(defaultGuid.starts_with(realOutputSystem()) && defaultGuid.ends_with(":default")) << defaultGuid;

  const std::string wav = writeTone(1.0);
  // Opens `guid` and plays on it; true once the server has our stream.
  auto playsOn = [&](const std::string& guid) {
    std::shared_ptr<ds::DirectSound8> device;
    const ds::Status opened = root->DirectSoundCreate(guid, device);
    EXPECT_TRUE(opened.ok()) << guid << ": " << opened.reason;
    if (!device) return false;
    ds::BufferDescription desc{};
    std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
    EXPECT_TRUE(device->CreateSoundBufferFromFile(wav, desc, buffer).ok());
    if (!buffer || !buffer->Play(ds::DSBPLAY_LOOPING).ok()) return false;
    return waitFor(1500ms, [&] { return server->ourStream(); });
  };

  watchdog.step("the server back at Create");
  ASSERT_TRUE(server->restart()) << server->log();
  watchdog.server(server->pid());
  EXPECT_TRUE(playsOn(defaultGuid)) << "\"Default Output\" listed with no server does not play on the server that came";

  watchdog.step("a name from another driver's list");
  const std::string foreign = "sdl:alsa:" + sink.description;
  EXPECT_TRUE(playsOn(foreign)) << foreign << " does not play on the output of that name";
  std::shared_ptr<ds::DirectSound8> device;

  watchdog.step("the server gone at Create");
  server->kill();
  const ds::Status gone = root->DirectSoundCreate(defaultGuid, device);
  EXPECT_EQ(gone.code, ds::DSERR_NODRIVER) << gone.reason;
  EXPECT_TRUE(gone.reason.starts_with("no sound output is available")) << gone.reason;
  EXPECT_FALSE(device);
  watchdog.step("done");
}

}  // namespace
}  // namespace velmora::test
