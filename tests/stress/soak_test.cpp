// Soak: long use compressed into seconds. Two buffers (one rate-converted,
// one mono) play on the offline system while a seeded random sequence of
// calls hits them at random moments: play once or looped, pause (stop, play
// on), stop and rewind, seek, volume, pan, chains of any of the eight effects
// in any order (repeats included), and parameter records with values in
// range, out of range and not finite.
//
// Every sample must be finite and within [-1, 1]; every call must answer as
// documented; after each phase both buffers must still go silent on Stop,
// play, sound at the source's level and end by themselves; and the heap must
// hold as many blocks at the end as after the first phase.
//
//   VELMORA_SOAK_SECONDS  simulated seconds of random use (default 120; long form 3600)
//   VELMORA_SOAK_SEED     the random sequence (default 1); a failure prints it
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "stress.h"

namespace velmora::test {
namespace {

namespace ds = velmora::ds;
namespace dsp = velmora::dsp;
using stress::firstBadSample;

constexpr int kRateHz = 48000;  // the offline output
constexpr long kPhaseFrames = 10L * kRateHz;
constexpr std::int32_t kAllControls = ds::DSBCAPS_CTRLFX | ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;
constexpr const char* kNoSuchEffect = "GUID_DSFX_NO_SUCH_EFFECT";
// Blocks the heap may gain between the first and the last phase: a leak per
// call, per chain or per phase shows as hundreds.
constexpr long kHeapSlackBlocks = 16;

struct Source {
  int rateHz;
  int channels;
  long frames;
  double hz;
  double amplitude;
};
constexpr Source kSources[] = {
    {44100, 2, 66150, 441.0, 0.4},  // 1.5 s, converted to 48 kHz
    {48000, 1, 33600, 600.0, 0.4},  // 0.7 s, mono on both sides
};

// One buffer under test and what the test has asked of it.
struct Subject {
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  Source source{};
  std::int32_t bytes = 0;
  std::int32_t blockAlign = 0;
  std::vector<dsp::FxKind> chain;
  std::int32_t volume = 0;
  std::int32_t pan = 0;
};

// A random parameter record and what the platform must make of it.
struct Record {
  dsp::AnyRecord bytes;
  bool refused = false;   // a non-finite number or an enumerated value outside its set
  bool adjusted = false;  // a number outside its range: clamped
  dsp::AnyRecord held;    // what the effect holds afterwards, when not refused
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = static_cast<std::uint32_t>(stress::envCount("VELMORA_SOAK_SEED", 1));
    rng_.seed(seed_);
    system_ = std::make_shared<ds::OfflineSystem>(ds::OfflineSystem::Options{{"Soak"}, kRateHz, 512});
    ASSERT_TRUE(ds::createDirectX8(root_, system_).ok());
    ASSERT_TRUE(root_->DirectSoundCreate("offline:default", device_).ok());
    const std::string dir = tempDir();
    for (const Source& src : kSources) {
      const std::string path = dir + "/soak" + std::to_string(subjects_.size()) + ".wav";
      ASSERT_TRUE(writeWav(path, stress::sine(src.rateHz, src.channels, src.frames, src.hz, src.amplitude)));
      Subject s;
      s.source = src;
      ds::BufferDescription desc{};
      desc.lFlags = kAllControls;
      ASSERT_TRUE(device_->CreateSoundBufferFromFile(path, desc, s.buffer).ok());
      s.bytes = desc.lBufferBytes;
      s.blockAlign = desc.fxFormat.nBlockAlign;
      subjects_.push_back(std::move(s));
    }
    out_.resize(2 * kMaxRender);
  }

  // ---- rendering -------------------------------------------------------------------

  static constexpr long kMaxRender = 4096;

  // Renders `frames` and checks every sample; `keep` collects them.
  void render(long frames, std::vector<float>* keep = nullptr) {
    while (frames > 0) {
      const int n = static_cast<int>(std::min(frames, kMaxRender));
      const auto t0 = std::chrono::steady_clock::now();
      system_->render(out_.data(), n);
      if (n >= 512)
        worstRenderUs_ = std::max(
            worstRenderUs_,
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() * 512.0 / n);
      const long bad = firstBadSample(out_.data(), 2 * static_cast<std::size_t>(n));
      if (bad >= 0 && !sawBadSample_)
        ADD_FAILURE() << "sample " << out_[static_cast<std::size_t>(bad)] << " at "
                      << static_cast<double>(framesRendered_ + bad / 2) / kRateHz << " s";
      sawBadSample_ |= bad >= 0;
      soundingFrames_ += std::any_of(out_.begin(), out_.begin() + 2 * n, [](float x) { return x != 0.0f; }) ? n : 0;
      if (keep) keep->insert(keep->end(), out_.begin(), out_.begin() + 2 * n);
      framesRendered_ += n;
      frames -= n;
    }
  }

  // ---- the random calls ------------------------------------------------------------

  std::uint32_t pick(std::uint32_t n) { return rng_() % n; }
  double unit() { return rng_() / 4294967296.0; }

  void play(Subject& s) {
    const bool loop = pick(2);
    log("play %s", loop ? "looped" : "once");
    ASSERT_TRUE(s.buffer->Play(loop ? ds::DSBPLAY_LOOPING : 0).ok());
    EXPECT_EQ(statusOf(s), ds::DSBSTATUS_PLAYING | (loop ? ds::DSBSTATUS_LOOPING : 0));
  }

  void stop(Subject& s) {
    log("stop");
    ASSERT_TRUE(s.buffer->Stop().ok());
    EXPECT_EQ(statusOf(s), 0);
    expectPositionInside(s);
  }

  void rewind(Subject& s) {
    log("stop and rewind");
    ASSERT_TRUE(s.buffer->Stop().ok());
    ASSERT_TRUE(s.buffer->SetCurrentPosition(0).ok());
    EXPECT_EQ(positionOf(s), 0);
  }

  void seek(Subject& s) {
    if (pick(8) == 0) {
      const std::int32_t outside[] = {-1, s.bytes, s.bytes + 1 + static_cast<std::int32_t>(pick(100000)),
                                      std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max()};
      const std::int32_t at = outside[pick(5)];
      log("seek outside, to %d", at);
      EXPECT_EQ(s.buffer->SetCurrentPosition(at).code, ds::DSERR_INVALIDPARAM);
      expectPositionInside(s);
      return;
    }
    const std::int32_t at = static_cast<std::int32_t>(pick(static_cast<std::uint32_t>(s.source.frames))) * s.blockAlign;
    log("seek to %d", at);
    ASSERT_TRUE(s.buffer->SetCurrentPosition(at).ok());
    EXPECT_EQ(positionOf(s), at);
  }

  // Volume and pan: in range they are taken, outside refused and kept.
  void gain(Subject& s, bool isPan) {
    const std::int32_t lo = isPan ? ds::DSBPAN_LEFT : ds::DSBVOLUME_MIN;
    const std::int32_t hi = isPan ? ds::DSBPAN_RIGHT : ds::DSBVOLUME_MAX;
    std::int32_t& held = isPan ? s.pan : s.volume;
    const bool outside = pick(8) == 0;
    const std::int32_t outsideValues[] = {lo - 1, hi + 1, hi + 10001, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max()};
    const std::int32_t v = outside ? outsideValues[pick(5)] : lo + static_cast<std::int32_t>(pick(hi - lo + 1));
    log("%s %d", isPan ? "pan" : "volume", v);
    const ds::Status r = isPan ? s.buffer->SetPan(v) : s.buffer->SetVolume(v);
    if (outside) {
      EXPECT_EQ(r.code, ds::DSERR_INVALIDPARAM);
    } else {
      ASSERT_TRUE(r.ok()) << r.reason;
      held = v;
    }
    std::int32_t now = 0;
    ASSERT_TRUE((isPan ? s.buffer->GetPan(now) : s.buffer->GetVolume(now)).ok());
    EXPECT_EQ(now, held);
  }
  void volume(Subject& s) { gain(s, false); }
  void pan(Subject& s) { gain(s, true); }

  void chain(Subject& s) {
    std::vector<ds::EffectDescriptor> d(pick(9));  // 0 to 8 entries, any kinds, repeats allowed
    std::vector<dsp::FxKind> kinds;
    for (auto& e : d) {
      kinds.push_back(static_cast<dsp::FxKind>(pick(dsp::kFxKindCount)));
      e.guidDSFXClass = dsp::describe(kinds.back()).classId;
    }
    std::vector<std::int32_t> results(d.size(), -1);
    const bool playing = statusOf(s) & ds::DSBSTATUS_PLAYING;
    if (playing && pick(4) == 0) {
      log("chain of %zu while playing", d.size());
      EXPECT_EQ(s.buffer->SetFX(static_cast<std::int32_t>(d.size()), d.data(), results.data()).code,
                ds::DSERR_INVALIDCALL);
      expectChain(s);
      return;
    }
    ASSERT_TRUE(s.buffer->Stop().ok());
    const bool withUnknown = !d.empty() && pick(10) == 0;
    const std::size_t unknownAt = withUnknown ? pick(static_cast<std::uint32_t>(d.size())) : d.size();
    if (withUnknown) d[unknownAt].guidDSFXClass = kNoSuchEffect;
    log("chain of %zu%s", d.size(), withUnknown ? " with an unknown class" : "");
    const ds::Status r = s.buffer->SetFX(static_cast<std::int32_t>(d.size()), d.data(), results.data());
    for (std::size_t i = 0; i < d.size(); ++i) {
      const std::int32_t expected =
          !withUnknown ? ds::DSFXR_LOCSOFTWARE : (i == unknownAt ? ds::DSFXR_UNKNOWN : ds::DSFXR_PRESENT);
      EXPECT_EQ(results[i], expected) << "entry " << i;
    }
    if (withUnknown) {
      EXPECT_EQ(r.code, ds::DSERR_FXUNAVAILABLE);
    } else {
      ASSERT_TRUE(r.ok()) << r.reason;
      s.chain = kinds;
      ++chains_;
    }
    expectChain(s);
    if (pick(2)) play(s);
  }

  void params(Subject& s) {
    if (s.chain.empty()) return;
    const std::size_t at = pick(static_cast<std::uint32_t>(s.chain.size()));
    const dsp::EffectDescription& info = dsp::describe(s.chain[at]);
    std::shared_ptr<ds::DirectSoundFX> fx = effectAt(s, at);
    ASSERT_TRUE(fx);
    dsp::AnyRecord before, after;
    ASSERT_TRUE(fx->GetAllParameters(before.bytes.data(), info.recordSize).ok());
    if (pick(16) == 0) {
      const std::size_t size = pick(2) ? info.recordSize + 4 : info.recordSize - 4;
      log("%s record of %zu bytes", info.name, size);
      EXPECT_EQ(fx->SetAllParameters(before.bytes.data(), size).code, ds::DSERR_INVALIDPARAM);
      ASSERT_TRUE(fx->GetAllParameters(after.bytes.data(), info.recordSize).ok());
      EXPECT_EQ(std::memcmp(before.bytes.data(), after.bytes.data(), info.recordSize), 0);
      return;
    }
    const Record rec = randomRecord(info, s.source.rateHz);
    log("%s record%s%s", info.name, rec.refused ? ", refused" : "", rec.adjusted ? ", clamped" : "");
    ++records_;
    refused_ += rec.refused;
    clamped_ += rec.adjusted;
    const ds::Status r = fx->SetAllParameters(rec.bytes.bytes.data(), info.recordSize);
    ASSERT_TRUE(fx->GetAllParameters(after.bytes.data(), info.recordSize).ok());
    const dsp::AnyRecord& expected = rec.refused ? before : rec.held;
    EXPECT_EQ(r.code, rec.refused ? ds::DSERR_INVALIDPARAM : rec.adjusted ? ds::S_ADJUSTED : ds::DS_OK) << r.reason;
    for (const dsp::FieldDescription& f : info.fields)
      EXPECT_EQ(dsp::readField(f, after.bytes.data()), dsp::readField(f, expected.bytes.data()))
          << info.name << "." << f.name << " given " << dsp::readField(f, rec.bytes.bytes.data());
  }

  // Each field: mostly in range, sometimes beyond either end or huge, now
  // and then not finite (numbers) or outside the set (enumerations).
  Record randomRecord(const dsp::EffectDescription& info, int bufferRateHz) {
    Record rec;
    for (const dsp::FieldDescription& f : info.fields) {
      double hi = f.max;
      if (f.clampToThirdOfRate) hi = std::min(hi, std::floor(bufferRateHz / 3.0));
      const double span = f.max - f.min;
      const std::uint32_t r = pick(100);
      std::byte* p = rec.bytes.bytes.data() + f.offset;
      double given = 0;  // as the platform reads it
      if (f.type == dsp::FieldType::F32) {
        static constexpr float kOdd[] = {
            1e30f, -1e30f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 1e-40f, -0.0f};
        static constexpr float kNonFinite[] = {std::numeric_limits<float>::quiet_NaN(),
                                               std::numeric_limits<float>::infinity(),
                                               -std::numeric_limits<float>::infinity()};
        float x = 0;
        if (r < 70)
          x = static_cast<float>(f.min + span * unit());
        else if (r < 80)
          x = static_cast<float>(f.min - span * 2 * unit());
        else if (r < 90)
          x = static_cast<float>(f.max + span * 2 * unit());
        else if (r < 95)
          x = kOdd[pick(6)];
        else
          x = kNonFinite[pick(3)];
        std::memcpy(p, &x, 4);
        given = x;
        rec.refused |= !std::isfinite(x);
      } else {
        const std::int32_t outside[] = {static_cast<std::int32_t>(f.min) - 1, static_cast<std::int32_t>(f.max) + 1,
                                        std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max(), 100000};
        const bool inSet = r < 85;
        const std::int32_t v = inSet ? static_cast<std::int32_t>(f.min) +
                                           static_cast<std::int32_t>(pick(static_cast<std::uint32_t>(span) + 1))
                                     : outside[pick(5)];
        std::memcpy(p, &v, 4);
        given = v;
        if (f.type == dsp::FieldType::Enum) rec.refused |= !inSet;
      }
      const double heldValue = std::clamp(given, f.min, hi);
      if (!rec.refused && f.type != dsp::FieldType::Enum && heldValue != given) rec.adjusted = true;
      if (std::isfinite(heldValue)) dsp::writeField(f, rec.held.bytes.data(), heldValue);
    }
    if (rec.refused) rec.adjusted = false;
    return rec;
  }

  // ---- what must hold after every phase --------------------------------------------

  void checkStillResponds() {
    log("phase check");
    // Stop silences everything, tails included, within a few milliseconds.
    for (Subject& s : subjects_) {
      ASSERT_TRUE(s.buffer->Stop().ok());
      EXPECT_EQ(statusOf(s), 0);
    }
    std::vector<float> heard;
    render(kRateHz / 50, &heard);
    EXPECT_EQ(peakOf(heard, heard.size() / 2), 0.0f) << "still sounding 10 ms after Stop";

    for (Subject& s : subjects_) {
      // With its chain as it is, parameters back at the defaults: it plays and sounds.
      for (std::size_t i = 0; i < s.chain.size(); ++i) {
        const dsp::EffectDescription& info = dsp::describe(s.chain[i]);
        dsp::AnyRecord defaults;
        dsp::defaultRecord(info, defaults.bytes.data());
        const std::shared_ptr<ds::DirectSoundFX> fx = effectAt(s, i);
        ASSERT_TRUE(fx);
        EXPECT_TRUE(fx->SetAllParameters(defaults.bytes.data(), info.recordSize).ok()) << info.name;
      }
      ASSERT_TRUE(s.buffer->SetVolume(0).ok() && s.buffer->SetPan(0).ok());
      s.volume = s.pan = 0;
      ASSERT_TRUE(s.buffer->SetCurrentPosition(0).ok());
      ASSERT_TRUE(s.buffer->Play(ds::DSBPLAY_LOOPING).ok());
      EXPECT_EQ(statusOf(s), ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING);
      // Wet-only reverbs in series take a while to speak: allow a second.
      float loudest = 0;
      for (int waited = 0; waited < 100 && loudest == 0.0f; ++waited) {
        heard.clear();
        render(kRateHz / 100, &heard);
        loudest = peakOf(heard, 0);
      }
      EXPECT_GT(loudest, 0.0f) << "silent for a second with a chain of " << s.chain.size();
      ASSERT_TRUE(s.buffer->Stop().ok());
      render(kRateHz / 100);

      // Without effects it sounds at the source's level, and a single play
      // ends by itself, back at the start.
      ASSERT_TRUE(s.buffer->SetFX(0, nullptr, nullptr).ok());
      s.chain.clear();
      ASSERT_TRUE(s.buffer->SetCurrentPosition(0).ok());
      ASSERT_TRUE(s.buffer->Play(0).ok());
      heard.clear();
      render(kRateHz / 10, &heard);
      const double expectedRms = s.source.amplitude / std::sqrt(2.0);
      for (int c = 0; c < 2; ++c)
        EXPECT_NEAR(20 * std::log10(rmsOf(heard, c, kRateHz / 100) / expectedRms), 0.0, 0.5) << "channel " << c;
      render(s.source.frames * kRateHz / s.source.rateHz + 1024);
      EXPECT_EQ(statusOf(s), 0) << "a single play did not end";
      EXPECT_EQ(positionOf(s), 0);
    }
  }

  // ---- small helpers ---------------------------------------------------------------

  std::int32_t statusOf(Subject& s) {
    std::int32_t st = -1;
    EXPECT_TRUE(s.buffer->GetStatus(st).ok());
    return st;
  }
  std::int32_t positionOf(Subject& s) {
    std::int32_t at = -1;
    EXPECT_TRUE(s.buffer->GetCurrentPosition(at).ok());
    return at;
  }
  void expectPositionInside(Subject& s) {
    const std::int32_t at = positionOf(s);
    EXPECT_TRUE(at >= 0 && at < s.bytes && at % s.blockAlign == 0) << "position " << at;
  }

  // The effect object of chain entry `at`: the n-th of its class.
  std::shared_ptr<ds::DirectSoundFX> effectAt(Subject& s, std::size_t at) {
    const dsp::EffectDescription& info = dsp::describe(s.chain[at]);
    const auto nth = std::count(s.chain.begin(), s.chain.begin() + static_cast<std::ptrdiff_t>(at), s.chain[at]);
    std::shared_ptr<ds::DirectSoundFX> fx;
    const ds::Status r = s.buffer->GetObjectInPath(info.classId, static_cast<std::int32_t>(nth), info.iid, fx);
    EXPECT_TRUE(r.ok()) << info.name << " " << nth << ": " << r.reason;
    if (fx) {
      EXPECT_EQ(fx->kind(), info.kind);
    }
    return fx;
  }

  // The chain the platform reports is the one last set: each class as often as asked.
  void expectChain(Subject& s) {
    for (const dsp::EffectDescription& info : dsp::allEffects()) {
      const auto n = std::count(s.chain.begin(), s.chain.end(), info.kind);
      std::shared_ptr<ds::DirectSoundFX> fx;
      EXPECT_EQ(s.buffer->GetObjectInPath(info.classId, static_cast<std::int32_t>(n), info.iid, fx).code,
                ds::DSERR_OBJECTNOTFOUND)
          << info.name;
      if (n > 0) {
        EXPECT_TRUE(s.buffer->GetObjectInPath(info.classId, static_cast<std::int32_t>(n - 1), info.iid, fx).ok())
            << info.name;
      }
    }
  }

  static float peakOf(const std::vector<float>& x, std::size_t from) {
    float p = 0;
    for (std::size_t i = from; i < x.size(); ++i) p = std::max(p, std::fabs(x[i]));
    return p;
  }
  static double rmsOf(const std::vector<float>& stereo, int c, std::size_t fromFrame) {
    double e = 0;
    std::size_t n = 0;
    for (std::size_t i = 2 * fromFrame + static_cast<std::size_t>(c); i < stereo.size(); i += 2, ++n)
      e += static_cast<double>(stereo[i]) * stereo[i];
    return std::sqrt(e / static_cast<double>(std::max<std::size_t>(n, 1)));
  }

  // The last calls, printed when something fails.
  void log(const char* format, ...) {
    Entry& e = log_[logNext_++ % log_.size()];
    e.atFrames = framesRendered_;
    e.subject = current_;
    va_list args;
    va_start(args, format);
    std::vsnprintf(e.text.data(), e.text.size(), format, args);
    va_end(args);
  }
  void printLog() const {
    std::printf("Soak seed %u (VELMORA_SOAK_SEED); the last calls:\n", seed_);
    for (std::size_t k = 0; k < log_.size(); ++k) {
      const Entry& e = log_[(logNext_ + k) % log_.size()];
      if (e.text[0])
        std::printf("  %9.4f s  buffer %d  %s\n", static_cast<double>(e.atFrames) / kRateHz, e.subject, e.text.data());
    }
  }

  using Call = void (Soak::*)(Subject&);
  struct WeightedCall {
    Call call;
    std::uint32_t weight;
  };
  static constexpr WeightedCall kCalls[] = {
      {&Soak::play, 4},   {&Soak::stop, 3}, {&Soak::rewind, 1}, {&Soak::seek, 3},
      {&Soak::volume, 2}, {&Soak::pan, 2},  {&Soak::chain, 2},  {&Soak::params, 6},
  };

  void randomCall() {
    std::uint32_t total = 0;
    for (const WeightedCall& c : kCalls) total += c.weight;
    std::uint32_t r = pick(total);
    current_ = static_cast<int>(pick(static_cast<std::uint32_t>(subjects_.size())));
    ++calls_;
    for (const WeightedCall& c : kCalls) {
      if (r < c.weight) {
        (this->*c.call)(subjects_[static_cast<std::size_t>(current_)]);
        return;
      }
      r -= c.weight;
    }
  }

  struct Entry {
    long atFrames = 0;
    int subject = 0;
    std::array<char, 72> text{};
  };

  std::uint32_t seed_ = 1;
  std::mt19937 rng_;
  std::shared_ptr<ds::OfflineSystem> system_;
  std::shared_ptr<ds::DirectX8> root_;
  std::shared_ptr<ds::DirectSound8> device_;
  std::vector<Subject> subjects_;
  std::vector<float> out_;
  long framesRendered_ = 0;
  long soundingFrames_ = 0;    // in renders that were not all silence
  bool sawBadSample_ = false;  // reported once
  double worstRenderUs_ = 0;   // per 512 frames
  std::array<Entry, 40> log_{};
  std::size_t logNext_ = 0;
  int current_ = 0;
  long calls_ = 0, chains_ = 0, records_ = 0, refused_ = 0, clamped_ = 0;
};

TEST_F(Soak, RandomUseKeepsTheSoundCleanTheCallsAnsweringAndTheHeapFlat) {
  const long seconds = stress::envCount("VELMORA_SOAK_SECONDS", 120);
  const long phases = std::max(2L, seconds * kRateHz / kPhaseFrames);
  const auto started = std::chrono::steady_clock::now();
  stress::HeapUse first{};
  long firstRss = 0;
  for (long phase = 0; phase < phases && !HasFailure(); ++phase) {
    for (long played = 0; played < kPhaseFrames && !HasFailure();) {
      // Mostly short stretches between calls, now and then a long one that
      // lets single plays end and tails ring out.
      const long frames = pick(40) == 0 ? kRateHz / 2 : 1 + pick(2048);
      render(frames);
      played += frames;
      for (std::uint32_t n = pick(4); n > 0 && !HasFailure(); --n) randomCall();
    }
    if (!HasFailure()) checkStillResponds();
    if (phase == 0) {
      first = stress::heapUse();
      firstRss = stress::rssKiB();
    }
  }
  if (HasFailure()) {
    printLog();
    return;
  }
  const stress::HeapUse last = stress::heapUse();
  const long lastRss = stress::rssKiB();
  const double wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "Soak: %ld s of random use (%.0f s rendered) in %.1f s; %ld calls, %ld chains, %ld records "
      "(%ld refused, %ld clamped); sounding %.0f%% of the time; worst render %.0f us per 512 frames; "
      "heap %+ld blocks, %+ld malloc bytes; RSS %ld -> %ld KiB\n",
      phases * kPhaseFrames / kRateHz, static_cast<double>(framesRendered_) / kRateHz, wallS, calls_, chains_, records_,
      refused_, clamped_, 100.0 * soundingFrames_ / framesRendered_, worstRenderUs_, last.blocks - first.blocks,
      static_cast<long>(last.mallocBytes) - static_cast<long>(first.mallocBytes), firstRss, lastRss);
  EXPECT_LE(last.blocks - first.blocks, kHeapSlackBlocks) << "the heap grew over the run";
}

}  // namespace
}  // namespace velmora::test
