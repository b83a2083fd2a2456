// Release while playing: thousands of short-lived buffers are made, played
// and released, on the long-lived device or on a device of their own, the
// buffer or the device first, while one long-lived buffer loops a 1 kHz tone.
// Nothing may fault, the heap must not grow, and the tone must sound at its
// level in every 20 ms of the output from the first cycle to the last.
//
// Two variants: the main thread renders between the calls itself, or a
// second thread renders without pause and plays the audio thread, so that
// every hand-over between the threads is exercised (build with
// -DVELMORA_SANITIZE=thread to check them).
//
//   VELMORA_RELEASE_CYCLES  cycles per variant (default 10000)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "stress.h"

namespace velmora::test {
namespace {

namespace ds = velmora::ds;
namespace dsp = velmora::dsp;
using namespace std::chrono_literals;

constexpr int kRateHz = 48000;
constexpr int kBlockFrames = 512;
constexpr double kToneHz = 1000.0;  // the long-lived buffer
constexpr double kToneAmplitude = 0.25;
constexpr double kBurstHz = 3000.0;  // the short-lived ones: far from the tone
constexpr int kMeterFrames = 960;    // 20 ms: whole cycles of both
constexpr std::int32_t kAllControls = ds::DSBCAPS_CTRLFX | ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;
constexpr long kWarmUpCycles = 200;    // before the heap is first read
constexpr long kHeapSlackBlocks = 16;  // a leak per cycle shows as thousands
constexpr std::size_t kHeapSlackMallocBytes = 1 << 20;

// The amplitude of one frequency in consecutive windows of a stereo stream
// (Goertzel, both channels), keeping the lowest and highest seen. Allocates
// nothing, so the render thread may feed it.
class ToneMeter {
 public:
  ToneMeter(double hz, int rateHz, int windowFrames)
      : coeff_(2 * std::cos(2 * M_PI * hz / rateHz)), window_(windowFrames) {}

  void feed(const float* stereo, int frames) {
    for (int i = 0; i < frames; ++i) {
      for (int c = 0; c < 2; ++c) {
        const double s = stereo[2 * i + c] + coeff_ * s1_[c] - s2_[c];
        s2_[c] = s1_[c];
        s1_[c] = s;
      }
      if (++filled_ < window_) continue;
      for (int c = 0; c < 2; ++c) {
        const double power = s1_[c] * s1_[c] + s2_[c] * s2_[c] - coeff_ * s1_[c] * s2_[c];
        const double amplitude = 2 * std::sqrt(std::max(power, 0.0)) / window_;
        lowest_ = std::min(lowest_, amplitude);
        highest_ = std::max(highest_, amplitude);
        s1_[c] = s2_[c] = 0;
      }
      filled_ = 0;
      ++windows_;
    }
  }
  long windows() const { return windows_; }
  double lowest() const { return lowest_; }
  double highest() const { return highest_; }

 private:
  double coeff_;
  int window_;
  int filled_ = 0;
  double s1_[2] = {0, 0}, s2_[2] = {0, 0};
  long windows_ = 0;
  double lowest_ = 1e9, highest_ = 0;
};

// Renders without pause on its own thread, checking every sample, until
// stopped; pause() lets it render a few more blocks (fades end), then holds
// it until resume().
class RenderThread {
 public:
  RenderThread(ds::OfflineSystem& system, ToneMeter& meter) : system_(system), meter_(meter) {
    thread_ = std::thread([this] { run(); });
  }
  ~RenderThread() { stop(); }

  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool pause() {
    pause_.store(true);
    for (auto until = std::chrono::steady_clock::now() + 5s; !paused_.load();)
      if (std::chrono::steady_clock::now() > until)
        return false;
      else
        std::this_thread::yield();
    return true;
  }
  void resume() { pause_.store(false); }
  long blocks() const { return blocks_.load(); }
  long badSamples() const { return bad_.load(); }

 private:
  void run() {
    float out[2 * kBlockFrames];
    while (!stop_.load(std::memory_order_relaxed)) {
      renderBlocks(out, 1);
      if (!pause_.load()) continue;
      renderBlocks(out, 8);
      paused_.store(true);
      while (pause_.load() && !stop_.load()) std::this_thread::yield();
      paused_.store(false);
    }
  }
  void renderBlocks(float* out, int n) {
    for (int b = 0; b < n; ++b) {
      system_.render(out, kBlockFrames);
      if (stress::firstBadSample(out, 2 * kBlockFrames) >= 0) bad_.fetch_add(1);
      meter_.feed(out, kBlockFrames);
      blocks_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  ds::OfflineSystem& system_;
  ToneMeter& meter_;
  std::atomic<bool> stop_{false}, pause_{false}, paused_{false};
  std::atomic<long> blocks_{0}, bad_{0};
  std::thread thread_;
};

class ReleaseWhilePlaying : public ::testing::Test {
 protected:
  void SetUp() override {
    system_ = std::make_shared<ds::OfflineSystem>(ds::OfflineSystem::Options{{"Release"}, kRateHz, kBlockFrames});
    ASSERT_TRUE(ds::createDirectX8(root_, system_).ok());
    ASSERT_TRUE(root_->DirectSoundCreate("offline:default", device_).ok());
    const std::string dir = tempDir();
    const std::string tone = dir + "/tone.wav";
    ASSERT_TRUE(writeWav(tone, stress::sine(kRateHz, 2, kRateHz / 2, kToneHz, kToneAmplitude)));
    // 20 ms bursts: stereo at the output's rate, and mono that is rate-converted.
    shortFiles_ = {dir + "/burst48.wav", dir + "/burst22.wav"};
    ASSERT_TRUE(writeWav(shortFiles_[0], stress::sine(kRateHz, 2, kRateHz / 50, kBurstHz, 0.25)));
    ASSERT_TRUE(writeWav(shortFiles_[1], stress::sine(22050, 1, 441, kBurstHz, 0.25)));
    ds::BufferDescription desc{};
    desc.lFlags = kAllControls;
    ASSERT_TRUE(device_->CreateSoundBufferFromFile(tone, desc, tone_).ok());
    ASSERT_TRUE(tone_->Play(ds::DSBPLAY_LOOPING).ok());
  }

  std::uint32_t pick(std::uint32_t n) { return rng_() % n; }

  // [offline variant] Renders on this thread, checking and metering.
  void render(int frames) {
    if (threaded_ || frames <= 0) return;
    out_.resize(2 * static_cast<std::size_t>(frames));
    system_->render(out_.data(), frames);
    const long bad = stress::firstBadSample(out_.data(), out_.size());
    if (bad >= 0) ADD_FAILURE() << "sample " << out_[static_cast<std::size_t>(bad)];
    meter_.feed(out_.data(), frames);
    rendered_ += frames;
  }
  void renderSome() { render(pick(3) == 0 ? 0 : 1 + static_cast<int>(pick(700))); }

  // A device of its own. On the threaded variant the offline system may
  // still hold 64 devices that the render thread has not yet let go of.
  std::shared_ptr<ds::DirectSound8> newDevice() {
    std::shared_ptr<ds::DirectSound8> d;
    for (int attempt = 0; attempt < 5000; ++attempt) {
      const ds::Status s = root_->DirectSoundCreate("offline:Release", d);
      if (s.ok()) return d;
      if (!threaded_ || s.code != ds::DSERR_NODRIVER) {
        ADD_FAILURE() << s.reason;
        return nullptr;
      }
      ++deviceWaits_;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no device could be opened for 5 s";
    return nullptr;
  }

  void cycle() {
    const bool ownDevice = pick(2);
    std::shared_ptr<ds::DirectSound8> device = ownDevice ? newDevice() : device_;
    ASSERT_TRUE(device);
    ds::BufferDescription desc{};
    desc.lFlags = pick(4) == 0 ? 0 : kAllControls;
    std::shared_ptr<ds::DirectSoundSecondaryBuffer8> b;
    const ds::Status made = device->CreateSoundBufferFromFile(shortFiles_[pick(2)], desc, b);
    ASSERT_TRUE(made.ok()) << made.reason;
    if (desc.lFlags & ds::DSBCAPS_CTRLFX) {
      std::vector<ds::EffectDescriptor> chain(pick(4));
      for (auto& e : chain) e.guidDSFXClass = dsp::allEffects()[pick(dsp::kFxKindCount)].classId;
      ASSERT_TRUE(b->SetFX(static_cast<std::int32_t>(chain.size()), chain.data(), nullptr).ok());
    }
    ASSERT_TRUE(b->Play(pick(2) ? ds::DSBPLAY_LOOPING : 0).ok());
    renderSome();
    if (ownDevice && pick(2)) {
      device.reset();  // the device goes first; the buffer still answers
      renderSome();
      std::int32_t status = 0;
      EXPECT_TRUE(b->GetStatus(status).ok());
      if (pick(2)) {
        EXPECT_TRUE(b->Stop().ok() && b->Play(0).ok());
      }
    }
    b.reset();
    renderSome();
    device.reset();
    render(1 + static_cast<int>(pick(kBlockFrames)));
  }

  // Lets fades end, frees what was retired, and reads the heap.
  stress::HeapUse settledHeap(RenderThread* thread) {
    if (thread) {
      EXPECT_TRUE(thread->pause()) << "the render thread did not pause";
    }
    render(8 * kBlockFrames);
    system_->openDevices();  // drops the devices the render side let go of
    std::int32_t status = 0;
    EXPECT_TRUE(tone_->GetStatus(status).ok());
    EXPECT_EQ(status, ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING);
    const stress::HeapUse use = stress::heapUse();
    if (thread) thread->resume();
    return use;
  }

  void run(bool threaded) {
    threaded_ = threaded;
    const long cycles = stress::envCount("VELMORA_RELEASE_CYCLES", 10000);
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<RenderThread> thread;
    if (threaded) thread = std::make_unique<RenderThread>(*system_, meter_);
    stress::HeapUse first{};
    for (long i = 0; i < cycles + kWarmUpCycles && !HasFailure(); ++i) {
      cycle();
      if (i + 1 == kWarmUpCycles) first = settledHeap(thread.get());
    }
    const stress::HeapUse last = settledHeap(thread.get());
    if (thread) {
      thread->stop();
      EXPECT_EQ(thread->badSamples(), 0) << "blocks with a sample not finite or outside [-1, 1]";
      rendered_ = thread->blocks() * kBlockFrames;
    }
    const double wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "Release (%s): %ld cycles in %.2f s, %.0f s rendered; tone %.3f to %.3f in %ld windows; "
        "heap %+ld blocks, %+ld malloc bytes; %ld waits for a device\n",
        threaded ? "render thread" : "one thread", cycles + kWarmUpCycles, wallS,
        static_cast<double>(rendered_) / kRateHz, meter_.lowest(), meter_.highest(), meter_.windows(),
        last.blocks - first.blocks, static_cast<long>(last.mallocBytes) - static_cast<long>(first.mallocBytes),
        deviceWaits_);
    EXPECT_LE(last.blocks - first.blocks, kHeapSlackBlocks) << "the heap grew";
    EXPECT_LE(last.mallocBytes, first.mallocBytes + kHeapSlackMallocBytes) << "the C heap grew";
    // The tone was heard at its level (within 2 dB) in every window.
    EXPECT_GT(meter_.windows(), cycles / 10);
    EXPECT_GT(meter_.lowest(), kToneAmplitude * 0.79);
    EXPECT_LT(meter_.highest(), kToneAmplitude * 1.26);
  }

  std::mt19937 rng_{20240917};
  std::shared_ptr<ds::OfflineSystem> system_;
  std::shared_ptr<ds::DirectX8> root_;
  std::shared_ptr<ds::DirectSound8> device_;  // long-lived, with the tone
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> tone_;
  std::vector<std::string> shortFiles_;
  ToneMeter meter_{kToneHz, kRateHz, kMeterFrames};
  std::vector<float> out_;
  bool threaded_ = false;
  long rendered_ = 0;
  long deviceWaits_ = 0;
};

TEST_F(ReleaseWhilePlaying, RendersInterleavedOnOneThread) { run(false); }
TEST_F(ReleaseWhilePlaying, AudioThreadRendersMeanwhile) { run(true); }

}  // namespace
}  // namespace velmora::test
