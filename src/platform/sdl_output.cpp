#include "platform/sdl_output.h"

#include <SDL.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/dsp/denormals.h"

namespace velmora::ds::engine {
namespace {

constexpr int kFallbackRateHz = 48000;
constexpr int kCallbackFrames = 512;
constexpr const char* kDefaultDescription = "Default Output";
constexpr const char* kDefaultName = "default";

// One hold on SDL's audio subsystem.
class SdlAudio {
 public:
  SdlAudio() {
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Velmora");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "Velmora");
    ok_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (!ok_) error_ = SDL_GetError();
  }
  ~SdlAudio() {
    if (ok_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  SdlAudio(const SdlAudio&) = delete;
  SdlAudio& operator=(const SdlAudio&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string driver() const {
    const char* d = ok_ ? SDL_GetCurrentAudioDriver() : nullptr;
    return d ? d : "none";
  }

 private:
  bool ok_ = false;
  std::string error_;
};

class SdlOutput final : public Output {
 public:
  explicit SdlOutput(std::shared_ptr<SdlAudio> audio) : audio_(std::move(audio)) {}
  ~SdlOutput() override { close(); }

  // [main] `name` nullptr for the system's default output.
  Status open(const char* name, const std::string& shownAs, int preferredRateHz) {
    SDL_AudioSpec want{};
    want.freq = preferredRateHz > 0 ? preferredRateHz : kFallbackRateHz;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = kCallbackFrames;
    want.callback = &SdlOutput::callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    device_ = SDL_OpenAudioDevice(name, 0, &want, &have,
                                  SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (device_ == 0)
      return Status::failure(DSERR_NODRIVER, "the output \"" + shownAs + "\" cannot be opened: " + SDL_GetError());
    rateHz_ = have.freq;
    return Status::success();
  }

  int sampleRate() const override { return rateHz_; }

  // SDL marks a device that disconnected as stopped; its callback goes on
  // being called, on silence, so the mixer still runs.
  bool lost() const override { return device_ != 0 && SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED; }

  void start(std::shared_ptr<Mixer> mixer) override {
    mixer_.store(mixer.get(), std::memory_order_release);
    held_ = std::move(mixer);
    SDL_PauseAudioDevice(device_, 0);
  }

  void close() override {
    if (device_ != 0) {
      SDL_CloseAudioDevice(device_);  // returns once the callback has finished for good
      device_ = 0;
    }
    if (held_) {
      held_->markReleased();
      held_.reset();
    }
    mixer_.store(nullptr, std::memory_order_relaxed);
  }

 private:
  // [audio] SDL's audio thread.
  static void SDLCALL callback(void* self, Uint8* stream, int bytes) {
    dsp::ScopedNoDenormals flush;
    auto* out = reinterpret_cast<float*>(stream);
    const int frames = bytes / static_cast<int>(2 * sizeof(float));
    if (Mixer* m = static_cast<SdlOutput*>(self)->mixer_.load(std::memory_order_acquire))
      m->mix(out, frames);
    else
      std::memset(stream, 0, static_cast<std::size_t>(bytes));
  }

  std::shared_ptr<SdlAudio> audio_;
  SDL_AudioDeviceID device_ = 0;
  int rateHz_ = 0;
  std::atomic<Mixer*> mixer_{nullptr};
  std::shared_ptr<Mixer> held_;  // [main] keeps the mixer alive while pulled
};

class SdlBackend final : public Backend {
 public:
  SdlBackend() : audio_(std::make_shared<SdlAudio>()) {}

  std::vector<OutputEntry> outputs() override {
    const std::string prefix = "sdl:" + audio_->driver() + ":";
    std::vector<OutputEntry> list{{kDefaultDescription, prefix + kDefaultName}};
    if (!audio_->ok()) return list;
    const int n = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < n; ++i)
      if (const char* name = SDL_GetAudioDeviceName(i, 0)) list.push_back({name, prefix + name});
    return list;
  }

  Status open(std::string_view guid, std::unique_ptr<Output>& out) override {
    if (!audio_->ok())
      return Status::failure(DSERR_NODRIVER, "no sound system could be started (" + audio_->error() + ")");
    // "sdl:<driver>:<device>"; an empty identifier means the default output.
    const std::string driver = audio_->driver();
    std::string device = kDefaultName;
    if (!guid.empty()) {
      const std::string prefix = "sdl:" + driver + ":";
      if (guid.substr(0, prefix.size()) != prefix)
        return Status::failure(DSERR_NODRIVER, "the output \"" + std::string(guid) +
                                                   "\" is not one of the \"" + driver + "\" sound driver's");
      device = std::string(guid.substr(prefix.size()));
    }

    int preferredRate = 0;
    const char* name = nullptr;
    std::string shownAs = kDefaultDescription;
    if (device == kDefaultName) {
      char* defaultName = nullptr;
      SDL_AudioSpec spec{};
      if (SDL_GetDefaultAudioInfo(&defaultName, &spec, 0) == 0) preferredRate = spec.freq;
      SDL_free(defaultName);
    } else {
      const int index = findDevice(device);
      if (index < 0)
        return Status::failure(DSERR_NODRIVER, "there is no output \"" + device + "\" (any more)");
      SDL_AudioSpec spec{};
      if (SDL_GetAudioDeviceSpec(index, 0, &spec) == 0) preferredRate = spec.freq;
      name = device.c_str();
      shownAs = device;
    }

    auto output = std::make_unique<SdlOutput>(audio_);
    const Status s = output->open(name, shownAs, preferredRate);
    if (s.failed()) return s;
    out = std::move(output);
    return Status::success();
  }

 private:
  static int findDevice(const std::string& description) {
    const int n = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < n; ++i) {
      const char* name = SDL_GetAudioDeviceName(i, 0);
      if (name && description == name) return i;
    }
    return -1;
  }

  std::shared_ptr<SdlAudio> audio_;
};

}  // namespace

std::shared_ptr<Backend> makeSdlBackend() { return std::make_shared<SdlBackend>(); }

}  // namespace velmora::ds::engine
