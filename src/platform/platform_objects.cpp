// The platform's objects as the program holds them: root, device list,
// device, sound buffer and effect object. All of this runs on the thread
// that holds them (dsound.h); what the audio thread must know goes to it as
// commands, gain targets and parameter slots (voice.h, mixer.h, fx_chain.h).
#include "platform/platform_objects.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/disk_stream.h"
#include "platform/dsp/effect.h"
#include "platform/fx_chain.h"
#include "platform/mixer.h"
#include "platform/offline_output.h"
#include "platform/output.h"
#include "platform/pipewire_output.h"
#include "platform/pulse_output.h"
#include "platform/sdl_output.h"
#include "platform/sound_source.h"
#include "platform/voice.h"
#include "platform/wave_file.h"

namespace velmora::ds {
namespace {

using engine::Command;
using engine::FxChain;
using engine::Mixer;
using engine::ParamSlot;
using engine::Voice;

// Runs `body`, turning a failed allocation into DSERR_OUTOFMEMORY.
template <class F>
Status guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Status::failure(DSERR_OUTOFMEMORY, "out of memory");
  }
}

// Linear gain of an attenuation in hundredths of a decibel; -100 dB and
// below is silence.
float gainOf(std::int32_t hundredthsDb) {
  if (hundredthsDb <= DSBVOLUME_MIN) return 0.0f;
  return static_cast<float>(std::pow(10.0, hundredthsDb / 2000.0));
}

// ---- Device list -------------------------------------------------------------------

class DeviceList final : public DirectSoundEnum8 {
 public:
  explicit DeviceList(std::vector<engine::OutputEntry> entries) : entries_(std::move(entries)) {}

  Status GetCount(std::int32_t& count) override {
    count = static_cast<std::int32_t>(entries_.size());
    return Status::success();
  }
  Status GetDescription(std::int32_t index, std::string& out) override {
    const engine::OutputEntry* e = entry(index);
    if (!e) return outOfRange(index);
    out = e->description;
    return Status::success();
  }
  Status GetGuid(std::int32_t index, std::string& out) override {
    const engine::OutputEntry* e = entry(index);
    if (!e) return outOfRange(index);
    out = e->guid;
    return Status::success();
  }

 private:
  const engine::OutputEntry* entry(std::int32_t index) const {
    if (index < 1 || index > static_cast<std::int32_t>(entries_.size())) return nullptr;
    return &entries_[static_cast<std::size_t>(index - 1)];
  }
  Status outOfRange(std::int32_t index) const {
    return Status::failure(DSERR_INVALIDPARAM, "there is no output number " + std::to_string(index) + " (1 to " +
                                                   std::to_string(entries_.size()) + ")");
  }

  std::vector<engine::OutputEntry> entries_;  // a copy: outlives the root
};

// ---- Device --------------------------------------------------------------------------

// What a device and its buffers share. The output closes with the device
// object; the mixer lives on while any buffer still refers to it. An output
// that goes away after the device was made is the output's business: it
// keeps the device's clock running and comes back by itself, so no call here
// ever fails for it.
// How a root's buffers hold their files.
struct Loading {
  std::int64_t streamAboveBytes = kStreamAboveBytes;  // longer files play from disk
  bool waitForFrames = false;                         // an offline render waits for the decoder
};

struct DeviceCore {
  std::shared_ptr<Mixer> mixer;
  std::unique_ptr<engine::Output> output;
  Loading loading;

  void close() {
    if (output) output->close();
  }
  void wake() {
    if (output) output->wake();
  }
};

// ---- Effect object ---------------------------------------------------------------------

class FxObject final : public DirectSoundFX {
 public:
  FxObject(const dsp::EffectDescription& info, double sampleRateHz, std::shared_ptr<ParamSlot> slot,
           const dsp::AnyRecord& held)
      : info_(info), sampleRateHz_(sampleRateHz), slot_(std::move(slot)), held_(held) {}

  dsp::FxKind kind() const override { return info_.kind; }

  Status GetAllParameters(void* record, std::size_t size) override {
    if (const Status s = checkRecord(record, size); s.failed()) return s;
    std::memcpy(record, held_.bytes.data(), info_.recordSize);
    return Status::success();
  }

  Status SetAllParameters(const void* record, std::size_t size) override {
    if (const Status s = checkRecord(record, size); s.failed()) return s;
    dsp::AnyRecord next;
    const Status s = acceptRecord(info_, record, next.bytes.data(), sampleRateHz_);
    if (s.failed()) return s;  // keeps every previous value
    held_ = next;
    slot_->publish(held_.bytes.data());  // heard from the next block on
    return s;
  }

 private:
  Status checkRecord(const void* record, std::size_t size) const {
    if (!record || size != info_.recordSize)
      return Status::failure(DSERR_INVALIDPARAM, std::string("the ") + info_.name + " record is " +
                                                     std::to_string(info_.recordSize) + " bytes, not " +
                                                     std::to_string(size));
    return Status::success();
  }

  const dsp::EffectDescription& info_;
  double sampleRateHz_;              // the buffer's rate
  std::shared_ptr<ParamSlot> slot_;  // read by the chain while it is in use
  dsp::AnyRecord held_;              // what the effect holds
};

// ---- Sound buffer ----------------------------------------------------------------------

class SoundBuffer final : public DirectSoundSecondaryBuffer8 {
 public:
  SoundBuffer(std::shared_ptr<DeviceCore> core, Voice* voice, std::int32_t flags, const DecodedWave& wave,
              const engine::DiskStream* stream)
      : core_(std::move(core)),
        voice_(voice),
        stream_(stream),
        flags_(flags),
        blockAlign_(wave.format.nBlockAlign),
        bufferBytes_(wave.bufferBytes),
        rateHz_(wave.sampleRate),
        channels_(wave.channels) {}

  ~SoundBuffer() override { post(Command{Command::Type::RemoveVoice, false, 0, voice_}); }

  Status GetStatus(std::int32_t& status) override {
    refresh();
    status = playing_ ? DSBSTATUS_PLAYING | (looping_ ? DSBSTATUS_LOOPING : 0) : 0;
    return Status::success();
  }

  Status Play(std::int32_t flags) override {
    refresh();
    playing_ = true;
    looping_ = (flags & DSBPLAY_LOOPING) != 0;
    core_->wake();  // before the command: a resting output gets ready for it
    post(Command{Command::Type::Play, looping_, ++playSerial_, voice_});
    return Status::success();
  }

  Status Stop() override {
    refresh();
    const std::int64_t at = currentFrame();
    playing_ = looping_ = false;
    movePosition(Command::Type::Stop, at);
    return Status::success();
  }

  Status SetCurrentPosition(std::int32_t bytes) override {
    refresh();
    if (bytes < 0 || bytes >= bufferBytes_)
      return Status::failure(DSERR_INVALIDPARAM, "position " + std::to_string(bytes) + " is outside the buffer (0 to " +
                                                     std::to_string(bufferBytes_ - 1) + " bytes)");
    movePosition(Command::Type::SetPosition, bytes / blockAlign_);
    return Status::success();
  }

  Status GetCurrentPosition(std::int32_t& bytes) override {
    refresh();
    std::int64_t at = currentFrame() * blockAlign_;
    // A file that plays on past the length its header claimed stays inside the buffer.
    if (bufferBytes_ > 0) at = std::min<std::int64_t>(at, bufferBytes_ - blockAlign_);
    bytes = static_cast<std::int32_t>(at);
    return Status::success();
  }

  std::string problem() const { return stream_ ? stream_->problem() : std::string(); }
  bool streams() const { return stream_ != nullptr; }

  Status SetVolume(std::int32_t hundredthsDb) override {
    return setLevel(DSBCAPS_CTRLVOLUME, "volume", hundredthsDb, DSBVOLUME_MIN, DSBVOLUME_MAX, volume_);
  }
  Status GetVolume(std::int32_t& hundredthsDb) override {
    return getLevel(DSBCAPS_CTRLVOLUME, "volume", volume_, hundredthsDb);
  }
  Status SetPan(std::int32_t pan) override {
    return setLevel(DSBCAPS_CTRLPAN, "pan", pan, DSBPAN_LEFT, DSBPAN_RIGHT, pan_);
  }
  Status GetPan(std::int32_t& pan) override { return getLevel(DSBCAPS_CTRLPAN, "pan", pan_, pan); }

  // The analyzer's copy of the sound (platform_objects.h).
  std::shared_ptr<AnalyzerTap> tap() {
    if (!tap_) tap_ = std::make_shared<AnalyzerTap>(rateHz_);
    voice_->setTap(tap_);
    return tap_;
  }
  void untap() { voice_->setTap(nullptr); }
  Voice& voice() { return *voice_; }

  Status SetFX(std::int32_t count, const EffectDescriptor* descriptors, std::int32_t* results) override {
    return guarded([&] { return setFx(count, descriptors, results); });
  }

  Status GetObjectInPath(std::string_view classId, std::int32_t index, std::string_view interfaceId,
                         std::shared_ptr<DirectSoundFX>& out) override {
    out.reset();
    if (!(flags_ & DSBCAPS_CTRLFX)) return noControl("effects");
    if (index < 0) return Status::failure(DSERR_INVALIDPARAM, "effect index " + std::to_string(index) + " is negative");
    const dsp::EffectDescription* info = dsp::findEffectByClassId(classId);
    std::int32_t seen = 0;
    for (const auto& fx : effects_) {
      if (!info || fx->kind() != info->kind || seen++ != index) continue;
      if (interfaceId != info->iid)
        return Status::failure(DSERR_INVALIDPARAM, std::string("\"").append(interfaceId) +
                                                       "\" is not the interface of the " + info->name + " effect");
      out = fx;
      return Status::success();
    }
    return Status::failure(DSERR_OBJECTNOTFOUND,
                           "the chain has no effect \"" + std::string(classId) + "\" number " + std::to_string(index));
  }

 private:
  Status setFx(std::int32_t count, const EffectDescriptor* descriptors, std::int32_t* results) {
    refresh();
    if (!(flags_ & DSBCAPS_CTRLFX)) return noControl("effects");
    if (playing_) return Status::failure(DSERR_INVALIDCALL, "the buffer is playing; effects change only while stopped");
    if (count < 0 || (count > 0 && !descriptors))
      return Status::failure(DSERR_INVALIDPARAM, "bad effect list (" + std::to_string(count) + " entries)");
    const std::size_t n = static_cast<std::size_t>(count);

    // Every entry must name a known class before anything is made.
    std::vector<const dsp::EffectDescription*> infos(n);
    std::string unknown;
    for (std::size_t i = 0; i < n; ++i) {
      const char* id = descriptors[i].guidDSFXClass;
      infos[i] = id ? dsp::findEffectByClassId(id) : nullptr;
      if (!infos[i] && unknown.empty()) unknown = id ? id : "(none)";
    }
    // Writes one answer per entry.
    auto answer = [&](auto&& resultOf) {
      if (results)
        for (std::size_t i = 0; i < n; ++i) results[i] = resultOf(i);
    };
    if (!unknown.empty()) {
      answer([&](std::size_t i) { return infos[i] ? DSFXR_PRESENT : DSFXR_UNKNOWN; });
      return Status::failure(DSERR_FXUNAVAILABLE, "no effect class \"" + unknown + "\"");
    }

    // Make and prepare every effect here, where allocating is allowed.
    auto chain = std::make_unique<FxChain>();
    std::vector<std::shared_ptr<FxObject>> objects;
    for (std::size_t i = 0; i < n; ++i) {
      const dsp::EffectDescription& info = *infos[i];
      std::unique_ptr<dsp::Effect> effect;
      try {
        effect = dsp::makeEffect(info.kind);
        if (effect) effect->prepare(rateHz_, engine::kChunkFrames, channels_);
      } catch (const std::bad_alloc&) {
        effect.reset();
      }
      if (!effect) {
        answer([&](std::size_t k) { return k == i ? DSFXR_FAILED : DSFXR_PRESENT; });
        return Status::failure(DSERR_FXUNAVAILABLE, std::string("the ") + info.name + " effect could not be made");
      }
      dsp::AnyRecord defaults;
      dsp::defaultRecord(info, defaults.bytes.data());
      effect->setParams(defaults.bytes.data());
      auto slot = std::make_shared<ParamSlot>(defaults.bytes.data(), info.recordSize);
      chain->add(info.kind, std::move(effect), slot);
      objects.push_back(std::make_shared<FxObject>(info, rateHz_, std::move(slot), defaults));
    }

    // Hand the chain over; the audio thread gives the old one back.
    Command c{Command::Type::SetChain, false, 0, voice_};
    c.chain = chain->empty() ? nullptr : chain.release();
    post(c);
    effects_ = std::move(objects);
    answer([](std::size_t) { return DSFXR_LOCSOFTWARE; });
    return Status::success();
  }

  // Frees what the audio thread gave back, and notices a one-shot play that
  // has reached its end.
  void refresh() {
    core_->mixer->collect();
    // A loop ends only when its file fails.
    if (playing_ && (!looping_ || stream_) && voice_->endedPlay() == playSerial_) playing_ = looping_ = false;
  }

  // The position the buffer reports, in frames: the audio thread's, unless
  // it has not yet seen the last position we gave it.
  std::int64_t currentFrame() const {
    const std::uint64_t r = voice_->report();
    return Voice::reportSerial(r) == Voice::serialTag(positionSerial_) ? Voice::reportFrame(r) : heldFrame_;
  }

  void movePosition(Command::Type type, std::int64_t frame) {
    heldFrame_ = frame;
    Command c{type, false, ++positionSerial_, voice_};
    c.frame = frame;
    post(c);
  }

  // Pan lowers one side only; volume and pan add up.
  void sendGains() {
    const std::int32_t left = volume_ - std::max(0, pan_);
    const std::int32_t right = volume_ + std::min(0, pan_);
    voice_->setGains(gainOf(left), gainOf(right));
  }

  // Volume and pan: each needs its control and a value in its range, and
  // both move the gains.
  Status setLevel(std::int32_t control, const char* what, std::int32_t value, std::int32_t lo, std::int32_t hi,
                  std::int32_t& held) {
    if (!(flags_ & control)) return noControl(what);
    if (value < lo || value > hi)
      return Status::failure(DSERR_INVALIDPARAM, std::string(what) + " " + std::to_string(value) + " is outside " +
                                                     std::to_string(lo) + " to " + std::to_string(hi));
    held = value;
    sendGains();
    return Status::success();
  }
  Status getLevel(std::int32_t control, const char* what, std::int32_t held, std::int32_t& out) const {
    if (!(flags_ & control)) return noControl(what);
    out = held;
    return Status::success();
  }

  Status noControl(const char* what) const {
    return Status::failure(DSERR_CONTROLUNAVAIL, std::string("the buffer was made without ") + what + " control");
  }

  void post(const Command& c) { core_->mixer->post(c); }

  std::shared_ptr<DeviceCore> core_;
  Voice* voice_;                      // the mixer's; retired only after our RemoveVoice
  const engine::DiskStream* stream_;  // the voice's, when it plays from disk
  const std::int32_t flags_;
  const std::int32_t blockAlign_;
  const std::int32_t bufferBytes_;
  const int rateHz_;
  const int channels_;
  bool playing_ = false;
  bool looping_ = false;
  std::uint32_t playSerial_ = 0;
  std::uint32_t positionSerial_ = 0;
  std::int64_t heldFrame_ = 0;  // the last position we gave the audio thread
  std::int32_t volume_ = DSBVOLUME_MAX;
  std::int32_t pan_ = DSBPAN_CENTER;
  std::vector<std::shared_ptr<FxObject>> effects_;  // the chain, in order
  std::shared_ptr<AnalyzerTap> tap_;                // made at the first tapBuffer
};

class Device final : public DirectSound8 {
 public:
  explicit Device(std::shared_ptr<DeviceCore> core) : core_(std::move(core)) {}
  ~Device() override { core_->close(); }

  Status SetCooperativeLevel(WindowHandle, std::int32_t level) override {
    if (level != DSSCL_NORMAL)
      return Status::failure(DSERR_INVALIDPARAM, "cooperative level " + std::to_string(level) + " is not supported");
    return Status::success();
  }

  Status CreateSoundBufferFromFile(std::string_view path, BufferDescription& desc,
                                   std::shared_ptr<DirectSoundSecondaryBuffer8>& out) override {
    out.reset();
    return guarded([&] {
      core_->mixer->collect();
      OpenedSound sound;
      if (const Status s = openSound(path, core_->loading.streamAboveBytes, sound); s.failed()) return s;
      Voice::Setup setup;
      engine::DiskStream* stream = nullptr;
      if (sound.reader) {
        std::unique_ptr<engine::DiskStream> disk;
        engine::DiskStream::Options options;
        options.waitForFrames = core_->loading.waitForFrames;
        if (const Status s = engine::DiskStream::start(std::move(sound.reader), std::string(path), options, disk);
            s.failed())
          return s;
        stream = disk.get();
        setup.stream = std::move(disk);
      } else {
        setup.frames = sound.wave.frames;
        setup.samples = std::move(sound.wave.samples);
      }
      return addBuffer(std::move(setup), sound.wave, desc, out, stream);
    });
  }

  Status createStreamBuffer(std::unique_ptr<engine::StreamSource> stream, const WaveFormatEx& format,
                            BufferDescription& desc, std::shared_ptr<DirectSoundSecondaryBuffer8>& out) {
    out.reset();
    return guarded([&] {
      core_->mixer->collect();
      DecodedWave wave;  // its shape only; no frames, so no position can be set
      wave.sampleRate = format.lSamplesPerSec;
      wave.channels = format.nChannels;
      wave.format = format;
      Voice::Setup setup;
      setup.stream = std::move(stream);
      return addBuffer(std::move(setup), wave, desc, out, nullptr);
    });
  }

 private:
  Status addBuffer(Voice::Setup setup, const DecodedWave& wave, BufferDescription& desc,
                   std::shared_ptr<DirectSoundSecondaryBuffer8>& out, const engine::DiskStream* stream) {
    setup.channels = wave.channels;
    setup.rateHz = wave.sampleRate;
    setup.outputRateHz = core_->mixer->sampleRate();
    std::unique_ptr<Voice> voice;
    if (const Status s = Voice::create(std::move(setup), voice); s.failed()) return s;

    auto buffer = std::make_shared<SoundBuffer>(core_, voice.get(), desc.lFlags, wave, stream);
    core_->mixer->post(Command{Command::Type::AddVoice, false, 0, voice.release()});
    desc.lBufferBytes = wave.bufferBytes;
    desc.fxFormat = wave.format;
    out = std::move(buffer);
    return Status::success();
  }

  std::shared_ptr<DeviceCore> core_;
};

// ---- Root ------------------------------------------------------------------------------

class Root final : public DirectX8 {
 public:
  Root(std::shared_ptr<engine::Backend> backend, Loading loading) : backend_(std::move(backend)), loading_(loading) {}

  Status GetDSEnum(std::shared_ptr<DirectSoundEnum8>& out) override {
    return guarded([&] {
      out = std::make_shared<DeviceList>(backend_->outputs());
      return Status::success();
    });
  }

  Status DirectSoundCreate(std::string_view guid, std::shared_ptr<DirectSound8>& out) override {
    out.reset();
    return guarded([&] {
      auto core = std::make_shared<DeviceCore>();
      core->loading = loading_;
      if (const Status s = backend_->open(guid, core->output); s.failed()) return s;
      core->mixer = std::make_shared<Mixer>(core->output->sampleRate());
      core->output->start(core->mixer);
      out = std::make_shared<Device>(std::move(core));
      return Status::success();
    });
  }

 private:
  std::shared_ptr<engine::Backend> backend_;
  Loading loading_;
};

std::shared_ptr<engine::Backend> realBackend() {
  const std::string_view system = realOutputSystem();
  if (system == "pipewire") return engine::makePipeWireBackend();
  if (system == "pulse") return engine::makePulseBackend();
  return engine::makeSdlBackend();
}

}  // namespace

std::string_view realOutputSystem() {
  const char* chosen = std::getenv("VELMORA_AUDIO");
  const std::string_view choice = chosen ? chosen : "";
  if (choice == "pipewire" || choice == "pulse" || choice == "sdl") return choice;
  // SDL's own PulseAudio driver is not used: a server that answers it is
  // served by our client.
  const char* driver = std::getenv("SDL_AUDIODRIVER");
  const std::string_view named = driver ? driver : "";
  if (!named.empty() && named != "pulseaudio" && named != "pulse") return "sdl";
  if (named.empty() && engine::pipeWireAnswers()) return "pipewire";
  // A server that is configured but does not answer yet (restarting) is
  // waited for: the client reconnects by itself when it comes.
  if (engine::pulseAnswers() || engine::pulseConfigured()) return "pulse";
  return "sdl";
}

std::shared_ptr<AnalyzerTap> tapBuffer(DirectSoundSecondaryBuffer8& buffer) {
  auto* ours = dynamic_cast<SoundBuffer*>(&buffer);
  return ours ? ours->tap() : nullptr;
}

void untapBuffer(DirectSoundSecondaryBuffer8& buffer) {
  if (auto* ours = dynamic_cast<SoundBuffer*>(&buffer)) ours->untap();
}

void compareDry(DirectSoundSecondaryBuffer8& buffer, bool dry) {
  if (auto* ours = dynamic_cast<SoundBuffer*>(&buffer)) ours->voice().setCompare(dry);
}

void setDryGain(DirectSoundSecondaryBuffer8& buffer, float gain) {
  if (auto* ours = dynamic_cast<SoundBuffer*>(&buffer)) ours->voice().setDryGain(gain);
}

std::string bufferProblem(DirectSoundSecondaryBuffer8& buffer) {
  auto* ours = dynamic_cast<SoundBuffer*>(&buffer);
  return ours ? ours->problem() : std::string();
}

bool bufferStreams(DirectSoundSecondaryBuffer8& buffer) {
  auto* ours = dynamic_cast<SoundBuffer*>(&buffer);
  return ours && ours->streams();
}

Status createDirectX8(std::shared_ptr<DirectX8>& out) {
  return guarded([&] {
    out = std::make_shared<Root>(realBackend(), Loading{});
    return Status::success();
  });
}

Status createStreamBuffer(DirectSound8& device, std::unique_ptr<engine::StreamSource> stream,
                          const WaveFormatEx& format, BufferDescription& desc,
                          std::shared_ptr<DirectSoundSecondaryBuffer8>& out) {
  auto* ours = dynamic_cast<Device*>(&device);
  if (!ours || !stream) return Status::failure(DSERR_INVALIDPARAM, "not a device of this platform, or no stream");
  return ours->createStreamBuffer(std::move(stream), format, desc, out);
}

Status createDirectX8(std::shared_ptr<DirectX8>& out, std::shared_ptr<OfflineSystem> offline) {
  if (!offline) return Status::failure(DSERR_INVALIDPARAM, "no offline system given");
  return guarded([&] {
    out = std::make_shared<Root>(engine::makeOfflineBackend(offline->impl),
                                 Loading{offline->impl->options.streamAboveBytes, true});
    return Status::success();
  });
}

}  // namespace velmora::ds
