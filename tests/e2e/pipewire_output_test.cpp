// Our own PipeWire client on sinks of every rate and layout, and at rest.
//
// Rates: sinks at 44.1, 96 and 192 kHz, mono and 5.1, each in a stack of
// its own, are read while the looped sample plays; lined up with the
// offline render of the same engine at the sink's rate, the sink's first
// channel has not one inserted run of zeros and matches it in level and
// waveform, down to rounding: the device opens at the sink's rate and the
// graph runs at it, so no converter of PipeWire's comes between (one would
// leave the difference some 20-30 dB down). Where our stream comes first it
// is what moves the graph to the sink's rate; where the reader comes first
// the sink has changed its state since it was listed, and the device must
// still know its rate. PipeWire mixes stereo into a mono sink at equal
// power: each side at 1/sqrt(2).
//
// Rest: once nothing sounds the graph no longer runs our stream, so that
// the sink suspends; a Play then is heard again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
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

struct Opened {
  std::shared_ptr<ds::DirectX8> root;
  std::shared_ptr<ds::DirectSound8> device;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  void open(const std::string& description, const std::string& wav) {
    ASSERT_TRUE(ds::createDirectX8(root).ok());
    const std::string guid = outputGuid(*root, description);
    ASSERT_TRUE(guid.starts_with("pipewire:")) << guid;
    const ds::Status opened = root->DirectSoundCreate(guid, device);
    ASSERT_TRUE(opened.ok()) << opened.reason;
    ds::BufferDescription desc{};
    desc.lFlags = ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;
    ASSERT_TRUE(device->CreateSoundBufferFromFile(wav, desc, buffer).ok());
  }
};

struct RateCase {
  const char* name;
  int rateHz;
  const char* positions;
  bool readFirst;   // the sink is read before the device opens
  double minSnrDb;  // how far down the difference from the offline render is at least
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class PipeWireRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(PipeWireRate, PlaysCleanAtTheSinksRate) {
  const RateCase& c = GetParam();
  const int seconds = kUnderThreadSanitizer ? 2 : 3;
  const PwSink sink{"capture", "Capture", c.rateHz, c.positions};
  const int channels = sink.channels();
  PipeWireStack stack({sink});
  VELMORA_REQUIRE_PIPEWIRE(stack);
  Watchdog watchdog(-1, std::chrono::seconds(seconds + 30));
  std::unique_ptr<SinkListener> listener;
  auto listen = [&] {
    listener = std::make_unique<SinkListener>(stack, sink.name, c.rateHz, channels);
    ASSERT_TRUE(listener->started());
  };
  Opened o;
  if (c.readFirst) {
    // Listed first; then read, so that it wakes from suspend (and says so)
    // before the device opens.
    std::shared_ptr<ds::DirectX8> root;
    ASSERT_TRUE(ds::createDirectX8(root).ok());
    ASSERT_FALSE(outputGuid(*root, sink.description).empty());
    listen();
    if (HasFatalFailure()) return;
    std::string sinks;
    ASSERT_TRUE(waitFor(5s, [&] {
      return stack.run({"pactl", "list", "short", "sinks"}, &sinks) && sinks.find(sink.name) != std::string::npos &&
             sinks.find("SUSPENDED") == std::string::npos;
    })) << sinks;
  }
  o.open(sink.description, samplePath());
  if (HasFatalFailure()) return;
  if (!c.readFirst) listen();
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(o.buffer->Play(ds::DSBPLAY_LOOPING).ok());
  std::this_thread::sleep_for(std::chrono::seconds(seconds) + 300ms);
  listener->stop();
  const std::vector<float> rec = listener->frames();
  o = Opened{};

  const long recFrames = static_cast<long>(rec.size()) / channels;
  const long frames = static_cast<long>(seconds) * c.rateHz;
  const std::vector<float> ref = renderSampleOffline(frames + c.rateHz, 0, c.rateHz, true);
  auto refAt = [&](long i) {
    const float l = ref[2 * static_cast<std::size_t>(i)], r = ref[2 * static_cast<std::size_t>(i) + 1];
    return channels == 1 ? (l + r) / std::sqrt(2.0) : static_cast<double>(l);
  };
  auto recAt = [&](long i, int ch) { return static_cast<double>(rec[static_cast<std::size_t>(i) * channels + ch]); };
  const long head = std::min<long>(recFrames, 3L * c.rateHz);
  std::vector<double> recHead(static_cast<std::size_t>(head)), refHead(static_cast<std::size_t>(3L * c.rateHz));
  for (long i = 0; i < head; ++i) recHead[static_cast<std::size_t>(i)] = recAt(i, 0);
  for (long i = 0; i < static_cast<long>(refHead.size()); ++i) refHead[static_cast<std::size_t>(i)] = refAt(i);
  const long from = c.rateHz / 10;
  const long lag = align(recHead, refHead, from, c.rateHz / 5);
  const long end = std::min<long>(frames - c.rateHz / 10, recFrames - lag);
  ASSERT_GT(end, from + c.rateHz) << "the recording is too short";

  int dropouts = 0;
  double refEnergy = 0, recEnergy = 0, diffEnergy = 0;
  for (long i = from, run = 0, sounding = 0; i < end; ++i) {
    bool zero = true;
    for (int ch = 0; ch < channels; ++ch) zero &= recAt(lag + i, ch) == 0.0;
    const double x = refAt(i), y = recAt(lag + i, 0);
    if (zero) {
      ++run;
      sounding += std::fabs(x) > 1e-4;
    }
    if (!zero || i + 1 == end) {
      if (run >= 4 && sounding > run / 2) ++dropouts;
      run = sounding = 0;
    }
    refEnergy += x * x;
    recEnergy += y * y;
    diffEnergy += (x - y) * (x - y);
  }
  const double levelDb = 10 * std::log10(recEnergy / refEnergy);
  const double snrDb = 10 * std::log10(refEnergy / std::max(diffEnergy, 1e-30));
  std::printf(
      "%s on PipeWire: %.1f s read, %d inserted runs of zeros, first channel %.2f dB against the "
      "offline render, difference %.1f dB down\n",
      c.name, static_cast<double>(end - from) / c.rateHz, dropouts, levelDb, snrDb);
  // Under ThreadSanitizer the real-time thread runs many times slower than
  // its own: there it shows its races, not its timing.
  if (kUnderThreadSanitizer) return;
  EXPECT_EQ(dropouts, 0);
  EXPECT_NEAR(levelDb, 0.0, 0.5);
  EXPECT_GT(snrDb, c.minSnrDb);
}

INSTANTIATE_TEST_SUITE_P(Sinks, PipeWireRate,
                         ::testing::Values(RateCase{"Stereo44k", 44100, "FL FR", false, 60},
                                           RateCase{"Stereo44kReadFirst", 44100, "FL FR", true, 60},
                                           RateCase{"Stereo96k", 96000, "FL FR", true, 60},
                                           RateCase{"Stereo192k", 192000, "FL FR", false, 60},
                                           RateCase{"Mono48k", 48000, "MONO", false, 60},
                                           RateCase{"Surround51", 48000, "FL FR FC LFE RL RR", true, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PipeWireIdle, TheStreamRestsAndTheSinkSuspends) {
  PipeWireStack stack;
  VELMORA_REQUIRE_PIPEWIRE(stack);
  Opened o;
  o.open("Capture", writeTone(0.5));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(o.buffer->Play(ds::DSBPLAY_LOOPING).ok());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(stack.ourStream());
  ASSERT_TRUE(o.buffer->Stop().ok());
  EXPECT_TRUE(waitFor(5s, [&] { return !stack.ourStream(); })) << "the graph still runs our stream while idle";
  std::string sinks;
  // The session manager suspends a sink some seconds after its last stream.
  EXPECT_TRUE(waitFor(
      12s,
      [&] {
        return stack.run({"pactl", "list", "short", "sinks"}, &sinks) && sinks.find("SUSPENDED") != std::string::npos;
      }))
      << "the sink never suspends: " << sinks;
  ASSERT_TRUE(o.buffer->Play(0).ok());
  EXPECT_TRUE(waitFor(2s, [&] { return stack.ourStream(); })) << "a Play after rest makes no stream";
}

}  // namespace
}  // namespace velmora::test
