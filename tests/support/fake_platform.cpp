/*
 * Plays the audio platform in memory: a root makes enumerators and devices, a device makes
 * buffers, and SetFX fills a buffer with effects. The objects share one FakePlatform and keep it
 * alive through a shared pointer. A platform operation reports to FakePlatform::call, which logs
 * it and returns the scripted answer; on a failure the object stops there, otherwise it makes its
 * own checks and changes its state. Constructors and destructors keep the counts of live objects,
 * and the destructors also log the release.
 */
#include "support/fake_platform.h"

#include <algorithm>

namespace velmora::test {
namespace {

std::string classOf(dsp::FxKind kind) { return dsp::describe(kind).classId; }

class FakeEnum final : public ds::DirectSoundEnum8 {
 public:
  explicit FakeEnum(std::shared_ptr<FakePlatform> platform) : platform_(std::move(platform)) {
    ++platform_->live.enums;
  }
  // Releases go straight into the log and past the failure script, so they cannot be made to fail
  // or use up a scripted failure.
  ~FakeEnum() override {
    --platform_->live.enums;
    platform_->logRelease("~DirectSoundEnum8");
  }
  ds::Status GetCount(std::int32_t& count) override {
    ds::Status status = platform_->call("GetCount");
    if (status.ok()) count = static_cast<std::int32_t>(platform_->outputs.size());
    return status;
  }
  ds::Status GetDescription(std::int32_t index, std::string& out) override {
    return entry(platform_->call("GetDescription", std::to_string(index)), index, out,
                 &FakePlatform::Output::description);
  }
  ds::Status GetGuid(std::int32_t index, std::string& out) override {
    return entry(platform_->call("GetGuid", std::to_string(index)), index, out, &FakePlatform::Output::guid);
  }

 private:
  // The caller has already logged the operation under its own name and passes the answer in.
  // Indexes start at 1: index 1 reads outputs[0], while 0 or size + 1 gives DSERR_INVALIDPARAM and
  // leaves out untouched. The member pointer selects which string is returned.
  ds::Status entry(ds::Status status, std::int32_t index, std::string& out, std::string FakePlatform::Output::*field) {
    if (status.failed()) return status;
    if (index < 1 || index > static_cast<std::int32_t>(platform_->outputs.size()))
      return ds::Status::failure(ds::DSERR_INVALIDPARAM, "no output number " + std::to_string(index));
    out = platform_->outputs[index - 1].*field;
    return status;
  }
  std::shared_ptr<FakePlatform> platform_;
};

class FakeDevice final : public ds::DirectSound8 {
 public:
  explicit FakeDevice(std::shared_ptr<FakePlatform> platform) : platform_(std::move(platform)) {
    ++platform_->live.devices;
  }
  ~FakeDevice() override {
    --platform_->live.devices;
    platform_->logRelease("~DirectSound8");
  }
  ds::Status SetCooperativeLevel(ds::WindowHandle window, std::int32_t level) override {
    ds::Status status = platform_->call("SetCooperativeLevel", std::to_string(level));
    if (status.ok()) {
      platform_->lastWindow = window;
      platform_->lastLevel = level;
    }
    return status;
  }
  ds::Status CreateSoundBufferFromFile(std::string_view path, ds::BufferDescription& desc,
                                       std::shared_ptr<ds::DirectSoundSecondaryBuffer8>& out) override {
    // Stored before the script is asked, so a test can see what was requested even when the call
    // is refused.
    platform_->lastPath = std::string(path);
    platform_->lastDescription = desc;
    ds::Status status = platform_->call("CreateSoundBufferFromFile", path);
    if (status.failed()) return status;
    // A second of 48 kHz stereo float.
    desc.fxFormat = ds::WaveFormatEx{3, 2, 48000, 48000 * 8, 8, 32, 0, 0, 0};
    // A frame is 2 channels of 4 bytes, so one second takes 48000 * 8 = 384000 bytes.
    desc.lBufferBytes = 48000 * 8;
    // The format and size are already filled in at this point, so the caller sees a full success
    // except for the null pointer.
    if (platform_->emptyBuffer) {
      out.reset();
      return status;
    }
    auto buffer = std::make_shared<FakeBuffer>(platform_, desc.lFlags);
    // The platform keeps only a weak pointer. The buffer owns a share of the platform, so a strong
    // one would form a cycle in which neither is destroyed and the release is never logged.
    platform_->lastBuffer = buffer;
    out = std::move(buffer);
    return status;
  }

 private:
  std::shared_ptr<FakePlatform> platform_;
};

class FakeRoot final : public ds::DirectX8 {
 public:
  explicit FakeRoot(std::shared_ptr<FakePlatform> platform) : platform_(std::move(platform)) {
    ++platform_->live.roots;
  }
  ~FakeRoot() override {
    --platform_->live.roots;
    platform_->logRelease("~DirectX8");
  }
  ds::Status GetDSEnum(std::shared_ptr<ds::DirectSoundEnum8>& out) override {
    ds::Status status = platform_->call("GetDSEnum");
    if (status.ok()) out = std::make_shared<FakeEnum>(platform_);
    return status;
  }
  ds::Status DirectSoundCreate(std::string_view guid, std::shared_ptr<ds::DirectSound8>& out) override {
    ds::Status status = platform_->call("DirectSoundCreate", guid);
    if (status.failed()) return status;
    const auto& outputs = platform_->outputs;
    // The identifier must equal one in the current list exactly. The test comes after the call is
    // logged, so an attempt on an unknown output still appears in calls.
    if (std::none_of(outputs.begin(), outputs.end(), [&](const auto& o) { return o.guid == guid; }))
      return ds::Status::failure(ds::DSERR_NODRIVER, "no output " + std::string(guid));
    out = std::make_shared<FakeDevice>(platform_);
    return status;
  }

 private:
  std::shared_ptr<FakePlatform> platform_;
};

}  // namespace

// ---- FakePlatform ----

void FakePlatform::setOutputs(const std::vector<std::string>& descriptions) {
  // The old list is replaced as a whole. Numbering from i + 1 matches the 1-based indexes of the
  // enumerator: for {"Speakers", "Headphones"}, GetGuid(2) gives "{fake-output-2}".
  outputs.clear();
  for (std::size_t i = 0; i < descriptions.size(); ++i)
    outputs.push_back({descriptions[i], "{fake-output-" + std::to_string(i + 1) + "}"});
}

void FakePlatform::failOn(std::string op, ds::HResult code, std::string reason, std::string arg, int nth, int times) {
  failures_.push_back({std::move(op), std::move(arg), ds::Status{code, std::move(reason)}, nth, times});
}

// A line matches if it is the bare name or the name followed directly by a bracket. "SetFX" thus
// finds "SetFX()" and "SetFX(GUID_A)", but not an operation whose longer name merely begins the
// same way.
Calls FakePlatform::callsOf(std::string_view op) const {
  Calls lines;
  for (const std::string& line : calls)
    if (line == op || (line.size() > op.size() && line.compare(0, op.size(), op) == 0 && line[op.size()] == '('))
      lines.push_back(line);
  return lines;
}

ds::Status FakePlatform::call(std::string_view op, std::string_view arg) {
  std::string line(op);
  if (!arg.empty() || op == "SetFX") line.append("(").append(arg).append(")");
  calls.push_back(line);
  // Rules are tried in the order they were added, and the first one that is due answers. Rules
  // after it do not see that call, so their own seen does not advance.
  for (Failure& f : failures_) {
    if (f.op != op || (!f.arg.empty() && f.arg != arg)) continue;
    ++f.seen;
    // With nth 2 and times 1, the first match has seen 1 and passes, the second answers because 2
    // < 2 + 1, and the third passes again. A negative times has no end.
    if (f.seen >= f.nth && (f.times < 0 || f.seen < f.nth + f.times)) return f.status;
  }
  return ds::Status::success();
}

// The factory holds a shared pointer, so the platform lives as long as any copy of the factory.
// shared_from_this needs an object already owned by a shared_ptr, which make() and the private
// constructor ensure.
std::function<ds::Status(std::shared_ptr<ds::DirectX8>&)> FakePlatform::rootFactory() {
  return [self = shared_from_this()](std::shared_ptr<ds::DirectX8>& out) { return self->makeRoot(out); };
}

ds::Status FakePlatform::makeRoot(std::shared_ptr<ds::DirectX8>& out) {
  ds::Status status = call("DirectX8");
  if (status.ok()) out = std::make_shared<FakeRoot>(shared_from_this());
  return status;
}

// ---- FakeBuffer ----

FakeBuffer::FakeBuffer(std::shared_ptr<FakePlatform> platform, std::int32_t flags_)
    : flags(flags_), platform_(std::move(platform)) {
  ++platform_->live.buffers;
}

FakeBuffer::~FakeBuffer() {
  // Members are destroyed only after this body, so without the clear the effects would log their
  // release after the buffer. An effect someone else still holds stays alive beyond this point.
  chain.clear();
  --platform_->live.buffers;
  platform_->logRelease("~DirectSoundSecondaryBuffer8");
}

ds::Status FakeBuffer::GetStatus(std::int32_t& status) {
  ds::Status answer = platform_->call("GetStatus");
  if (answer.failed()) return answer;
  // The queued answers are used up one per successful call; a call the script fails leaves the
  // queue as it is. After them comes the override, and only then the real state, where the looping
  // bit needs playing as well.
  if (!statusAnswers.empty()) {
    status = statusAnswers.front();
    statusAnswers.erase(statusAnswers.begin());
  } else {
    status = statusOverride ? *statusOverride
                            : (playing ? ds::DSBSTATUS_PLAYING : 0) | (playing && looping ? ds::DSBSTATUS_LOOPING : 0);
  }
  return answer;
}

ds::Status FakeBuffer::Play(std::int32_t playFlags) {
  ds::Status status = platform_->call("Play", std::to_string(playFlags));
  if (status.ok()) {
    playing = true;
    // Set anew on each successful call, so a Play without the looping flag turns a looping buffer
    // into a one-shot. The position is not touched.
    looping = (playFlags & ds::DSBPLAY_LOOPING) != 0;
  }
  return status;
}

// The position stays where it is, unlike in finishPlaying, which also goes back to 0.
ds::Status FakeBuffer::Stop() {
  ds::Status status = platform_->call("Stop");
  if (status.ok()) playing = looping = false;
  return status;
}

ds::Status FakeBuffer::SetCurrentPosition(std::int32_t bytes) {
  ds::Status status = platform_->call("SetCurrentPosition", std::to_string(bytes));
  if (status.ok()) position = bytes;
  return status;
}

ds::Status FakeBuffer::GetCurrentPosition(std::int32_t& bytes) {
  ds::Status status = platform_->call("GetCurrentPosition");
  if (status.ok()) bytes = position;
  return status;
}

// The order decides which error a test sees: first the script, then the missing control flag, then
// the range. A buffer made without the volume flag refuses even a valid value, and a refusal
// leaves the old volume in place.
ds::Status FakeBuffer::SetVolume(std::int32_t v) {
  ds::Status status = platform_->call("SetVolume", std::to_string(v));
  if (status.failed()) return status;
  if (!(flags & ds::DSBCAPS_CTRLVOLUME)) return ds::Status::failure(ds::DSERR_CONTROLUNAVAIL, "no volume control");
  if (v < ds::DSBVOLUME_MIN || v > ds::DSBVOLUME_MAX)
    return ds::Status::failure(ds::DSERR_INVALIDPARAM, "volume out of range");
  volume = v;
  return status;
}

ds::Status FakeBuffer::GetVolume(std::int32_t& v) {
  ds::Status status = platform_->call("GetVolume");
  if (status.ok()) v = volume;
  return status;
}

// Checks in the same order as SetVolume, with the pan flag and the pan limits.
ds::Status FakeBuffer::SetPan(std::int32_t p) {
  ds::Status status = platform_->call("SetPan", std::to_string(p));
  if (status.failed()) return status;
  if (!(flags & ds::DSBCAPS_CTRLPAN)) return ds::Status::failure(ds::DSERR_CONTROLUNAVAIL, "no pan control");
  if (p < ds::DSBPAN_LEFT || p > ds::DSBPAN_RIGHT)
    return ds::Status::failure(ds::DSERR_INVALIDPARAM, "pan out of range");
  pan = p;
  return status;
}

ds::Status FakeBuffer::GetPan(std::int32_t& p) {
  ds::Status status = platform_->call("GetPan");
  if (status.ok()) p = pan;
  return status;
}

ds::Status FakeBuffer::SetFX(std::int32_t count, const ds::EffectDescriptor* descriptors, std::int32_t* results) {
  // The class names are joined with commas into the argument that is logged and that failOn
  // compares, so a script must name the whole chain, as in "GUID_A,GUID_B". A null class adds an
  // empty name.
  std::string classes;
  for (std::int32_t i = 0; i < count; ++i) {
    if (i) classes += ",";
    classes += descriptors[i].guidDSFXClass ? descriptors[i].guidDSFXClass : "";
  }
  ds::Status status = platform_->call("SetFX", classes);
  if (status.failed()) return status;
  if (!(flags & ds::DSBCAPS_CTRLFX)) return ds::Status::failure(ds::DSERR_CONTROLUNAVAIL, "no effects control");
  if (playing) return ds::Status::failure(ds::DSERR_INVALIDCALL, "the buffer is playing");

  // The refusals above leave the old chain as it was; from here on it is gone, even if the request
  // fails below. A count of 0 ends with an empty chain and success.
  chain.clear();
  // The new effects are gathered aside, so an unknown class leaves none of them in the chain;
  // those already made are released on return.
  std::vector<std::shared_ptr<FakeFx>> made;
  bool allKnown = true;
  for (std::int32_t i = 0; i < count; ++i) {
    const dsp::EffectDescription* info =
        dsp::findEffectByClassId(descriptors[i].guidDSFXClass ? descriptors[i].guidDSFXClass : "");
    if (results) results[i] = info ? ds::DSFXR_PRESENT : ds::DSFXR_UNKNOWN;
    // The loop goes on after an unknown class so that every entry gets its result: a known class
    // followed by an unknown one reports DSFXR_PRESENT, then DSFXR_UNKNOWN.
    if (!info) {
      allKnown = false;
      continue;
    }
    made.push_back(std::make_shared<FakeFx>(platform_, info->kind));
  }
  if (!allKnown) return ds::Status::failure(ds::DSERR_FXUNAVAILABLE, "unknown effect class");
  chain = std::move(made);
  // Overwrites the DSFXR_PRESENT entries from above. If fxResults holds one value and count is 2,
  // the second entry gets DSFXR_LOCSOFTWARE. These values change neither the chain nor the
  // returned status.
  for (std::int32_t i = 0; results && i < count; ++i)
    results[i] =
        i < static_cast<std::int32_t>(platform_->fxResults.size()) ? platform_->fxResults[i] : ds::DSFXR_LOCSOFTWARE;
  return status;
}

ds::Status FakeBuffer::GetObjectInPath(std::string_view classId, std::int32_t index, std::string_view interfaceId,
                                       std::shared_ptr<ds::DirectSoundFX>& out) {
  ds::Status status = platform_->call("GetObjectInPath", classId);
  if (status.failed()) return status;
  // The index counts only effects of the wanted class: in a chain A, B, A, index 1 of class A is
  // the third effect. Once that effect is found, a wrong interface is an error of its own and the
  // search does not go on.
  std::int32_t seen = 0;
  for (const auto& fx : chain) {
    if (fx->info().classId != classId) continue;
    if (seen++ != index) continue;
    if (fx->info().iid != interfaceId) return ds::Status::failure(ds::DSERR_INVALIDPARAM, "no such interface");
    out = fx;
    return status;
  }
  return ds::Status::failure(ds::DSERR_OBJECTNOTFOUND, std::string(classId) + " is not in the chain");
}

void FakeBuffer::finishPlaying() {
  playing = looping = false;
  position = 0;
}

// If the chain holds the same kind twice, this gives the first; the later ones are reached through
// GetObjectInPath with an index.
std::shared_ptr<FakeFx> FakeBuffer::effect(dsp::FxKind kind) const {
  for (const auto& fx : chain)
    if (fx->kind() == kind) return fx;
  return nullptr;
}

// ---- FakeFx ----

FakeFx::FakeFx(std::shared_ptr<FakePlatform> platform, dsp::FxKind kind) : platform_(std::move(platform)), kind_(kind) {
  dsp::defaultRecord(info(), record.bytes.data());
  ++platform_->live.effects;
}

FakeFx::~FakeFx() {
  --platform_->live.effects;
  platform_->logRelease("~DirectSoundFX(" + classOf(kind_) + ")");
}

const dsp::EffectDescription& FakeFx::info() const { return dsp::describe(kind_); }

ds::Status FakeFx::GetAllParameters(void* out, std::size_t size) {
  ds::Status status = platform_->call("GetAllParameters", classOf(kind_));
  if (status.failed()) return status;
  // The size must match the record of this kind exactly, since it sets how many bytes are copied
  // into the caller's memory.
  if (size != info().recordSize) return ds::Status::failure(ds::DSERR_INVALIDPARAM, "wrong record size");
  std::memcpy(out, record.bytes.data(), size);
  return status;
}

ds::Status FakeFx::SetAllParameters(const void* in, std::size_t size) {
  ds::Status status = platform_->call("SetAllParameters", classOf(kind_));
  if (status.failed()) return status;
  if (size != info().recordSize) return ds::Status::failure(ds::DSERR_INVALIDPARAM, "wrong record size");
  dsp::AnyRecord given;
  std::memcpy(given.bytes.data(), in, size);
  // Kept before the accepted-values rule runs, so a record the rule refuses is listed too. One
  // with the wrong size, or one the script fails, is not.
  applied.push_back(given);
  if (!platform_->acceptRule) {
    record = given;
    return status;
  }
  ds::Status accepted = ds::acceptRecord(info(), in, record.bytes.data(), platform_->sampleRate);
  // A refusal by the rule wins over the script. Otherwise a scripted success code other than
  // DS_OK, such as S_ADJUSTED, is returned in place of the rule's own answer.
  return accepted.failed() || status.code == ds::DS_OK ? accepted : status;
}

}  // namespace velmora::test
