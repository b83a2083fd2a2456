// A scriptable stand-in for the audio platform (platform/dsound.h), for
// tests that need what the real engine cannot show: a refused call, a
// failing device, a buffer that comes back empty, the exact order of calls.
//
//   auto fake = FakePlatform::make();
//   fake->setOutputs({"Speakers", "Headphones"});
//   fake->failOn("SetFX", ds::DSERR_INVALIDCALL, "buffer is playing");
//   frmMain window({.makeRoot = fake->rootFactory(), ...});
//   EXPECT_EQ(fake->callsOf("GetGuid"), (Calls{"GetGuid(2)"}));
//
// Every operation appends one line to `calls`: its name, and its argument in
// brackets where it has one that tells calls apart:
//   DirectX8                            a new root (the root factory)
//   GetDSEnum  GetCount  GetDescription(1)  GetGuid(2)
//   DirectSoundCreate({fake-output-2})
//   SetCooperativeLevel(1)
//   CreateSoundBufferFromFile(<path>)
//   GetStatus  Play(1)  Stop  SetCurrentPosition(0)  GetCurrentPosition
//   SetVolume(-100)  GetVolume  SetPan(250)  GetPan
//   SetFX(GUID_A,GUID_B)  ("SetFX()" empties the chain)
//   GetObjectInPath(GUID_...)  GetAllParameters(GUID_...)  SetAllParameters(GUID_...)
// and every object logs its release: ~DirectX8, ~DirectSoundEnum8,
// ~DirectSound8, ~DirectSoundSecondaryBuffer8, ~DirectSoundFX(GUID_...).
//
// The fake's objects behave like the engine's where a test relies on it:
// SetFX refuses a playing buffer (DSERR_INVALIDCALL) and one made without
// the effects flag (DSERR_CONTROLUNAVAIL); an unknown class fails the whole
// request (DSERR_FXUNAVAILABLE, that entry DSFXR_UNKNOWN, chain left empty);
// GetObjectInPath answers DSERR_OBJECTNOTFOUND for an effect not in the
// chain; a new effect holds its documented defaults; SetAllParameters
// applies the accepted-values rule (ds::acceptRecord). Sound is not played:
// Play only sets the playing and looping bits until Stop or finishPlaying().
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dsound.h"

namespace velmora::test {

using Calls = std::vector<std::string>;

class FakePlatform;

class FakeFx final : public ds::DirectSoundFX {
 public:
  FakeFx(std::shared_ptr<FakePlatform> platform, dsp::FxKind kind);
  ~FakeFx() override;
  dsp::FxKind kind() const override { return kind_; }
  ds::Status GetAllParameters(void* record, std::size_t size) override;
  ds::Status SetAllParameters(const void* record, std::size_t size) override;

  const dsp::EffectDescription& info() const;
  template <class P>
  P params() const {
    P p{};
    std::memcpy(&p, record.bytes.data(), sizeof p);
    return p;
  }
  template <class P>
  void setParamsDirectly(const P& p) {
    std::memcpy(record.bytes.data(), &p, sizeof p);
  }

  dsp::AnyRecord record;                // what the effect holds now (a test may write it)
  std::vector<dsp::AnyRecord> applied;  // every record SetAllParameters was given, as given

 private:
  std::shared_ptr<FakePlatform> platform_;
  dsp::FxKind kind_;
};

class FakeBuffer final : public ds::DirectSoundSecondaryBuffer8 {
 public:
  FakeBuffer(std::shared_ptr<FakePlatform> platform, std::int32_t flags);
  ~FakeBuffer() override;
  ds::Status GetStatus(std::int32_t& status) override;
  ds::Status Play(std::int32_t flags) override;
  ds::Status Stop() override;
  ds::Status SetCurrentPosition(std::int32_t bytes) override;
  ds::Status GetCurrentPosition(std::int32_t& bytes) override;
  ds::Status SetVolume(std::int32_t hundredthsDb) override;
  ds::Status GetVolume(std::int32_t& hundredthsDb) override;
  ds::Status SetPan(std::int32_t pan) override;
  ds::Status GetPan(std::int32_t& pan) override;
  ds::Status SetFX(std::int32_t count, const ds::EffectDescriptor* descriptors, std::int32_t* results) override;
  ds::Status GetObjectInPath(std::string_view classId, std::int32_t index, std::string_view interfaceId,
                             std::shared_ptr<ds::DirectSoundFX>& out) override;

  // A one-shot play reaching its end: stopped, back at the beginning.
  void finishPlaying();
  // The effect of a kind in the chain, or nullptr.
  std::shared_ptr<FakeFx> effect(dsp::FxKind kind) const;

  std::int32_t flags;
  bool playing = false, looping = false;
  std::int32_t position = 0, volume = 0, pan = 0;
  std::optional<std::int32_t> statusOverride;  // GetStatus answers this when set
  std::vector<std::int32_t> statusAnswers;     // answered first, one per GetStatus, before statusOverride
  std::vector<std::shared_ptr<FakeFx>> chain;

 private:
  std::shared_ptr<FakePlatform> platform_;
};

class FakePlatform : public std::enable_shared_from_this<FakePlatform> {
 public:
  static std::shared_ptr<FakePlatform> make() { return std::shared_ptr<FakePlatform>(new FakePlatform); }

  // ---- Script ----
  struct Output {
    std::string description, guid;
  };
  std::vector<Output> outputs{{"Fake Output", "{fake-output-1}"}};
  // Descriptions in list order; identifiers "{fake-output-1}", "{fake-output-2}", ...
  void setOutputs(const std::vector<std::string>& descriptions);

  // From the nth matching call of `op` on (1-based), `times` calls (-1: all
  // of them) answer `code`. A matching call is one of that name whose
  // argument, as logged, equals `arg` (an empty `arg` matches any). A failure
  // code leaves the operation undone; a success code (S_ADJUSTED) lets it
  // happen and then answers that code.
  void failOn(std::string op, ds::HResult code, std::string reason = "scripted failure", std::string arg = {},
              int nth = 1, int times = -1);
  void clearFailures() { failures_.clear(); }

  bool emptyBuffer = false;             // CreateSoundBufferFromFile succeeds but gives no buffer
  double sampleRate = 48000.0;          // for the accepted-values rule
  bool acceptRule = true;               // SetAllParameters clamps/refuses as the engine does; else stores as given
  std::vector<std::int32_t> fxResults;  // per-entry answers of a successful SetFX (default DSFXR_LOCSOFTWARE)

  // ---- Record ----
  Calls calls;
  Calls callsOf(std::string_view op) const;  // lines of one operation (or release, "~DirectSound8")
  int count(std::string_view op) const { return static_cast<int>(callsOf(op).size()); }
  void clearCalls() { calls.clear(); }

  std::string lastPath;
  ds::BufferDescription lastDescription{};  // as passed in, before the fake fills it
  ds::WindowHandle lastWindow = 0;
  std::int32_t lastLevel = 0;

  // Objects alive now, by type.
  struct Live {
    int roots = 0, enums = 0, devices = 0, buffers = 0, effects = 0;
  };
  Live live;
  // The last buffer made, while it lives.
  std::shared_ptr<FakeBuffer> buffer() const { return lastBuffer.lock(); }
  std::weak_ptr<FakeBuffer> lastBuffer;

  // ---- The platform ----
  // A root factory, as the window takes it: op "DirectX8".
  std::function<ds::Status(std::shared_ptr<ds::DirectX8>&)> rootFactory();
  ds::Status makeRoot(std::shared_ptr<ds::DirectX8>& out);

  // Used by the fake objects: logs the call and answers the script.
  ds::Status call(std::string_view op, std::string_view arg = {});
  void logRelease(std::string_view what) { calls.emplace_back(what); }

 private:
  FakePlatform() = default;
  struct Failure {
    std::string op, arg;
    ds::Status status;
    int nth, times, seen = 0;
  };
  std::vector<Failure> failures_;
};

}  // namespace velmora::test
