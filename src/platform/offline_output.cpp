/*
 * Mixes every attached device into one stereo sum in memory, block by block, whenever a caller
 * pulls frames through render(). OfflineBackend opens an OfflineOutput, whose start() and close()
 * reach the shared Impl as attach() and detach(); until shutdown each posts a Change, which
 * applyChanges() carries out at the next block. The queue and active_ hold bare pointers, so
 * attached_ keeps a mixer alive until it is marked released.
 */
#include "platform/offline_output.h"

#include <algorithm>

#include "platform/dsp/denormals.h"
#include "platform/wave_file.h"

namespace velmora::ds {
namespace {

constexpr const char* kPrefix = "offline:";

class OfflineOutput final : public engine::Output {
 public:
  explicit OfflineOutput(std::shared_ptr<OfflineSystem::Impl> system) : system_(std::move(system)) {}
  ~OfflineOutput() override { close(); }

  int sampleRate() const override { return system_->options.sampleRate; }

  void start(std::shared_ptr<engine::Mixer> mixer) override {
    mixer_ = mixer.get();
    system_->attach(std::move(mixer));
  }

  void close() override {
    // A second close, or one without start(), does nothing, so the destructor can follow an
    // explicit close and devicesOpen drops once per start.
    if (!mixer_) return;
    system_->detach(mixer_);
    mixer_ = nullptr;
  }

 private:
  std::shared_ptr<OfflineSystem::Impl> system_;
  engine::Mixer* mixer_ = nullptr;
};

OfflineSystem::Options checked(OfflineSystem::Options o) {
  o.sampleRate = std::clamp(o.sampleRate, kMinWaveRateHz, kMaxWaveRateHz);
  // render() advances by min(blockFrames, frames), so a block size of 0 would keep its loop
  // running for ever.
  o.blockFrames = std::max(1, o.blockFrames);
  return o;
}

}  // namespace

// ---- OfflineSystem::Impl ----------------------------------------------------------

OfflineSystem::Impl::Impl(Options o) : options(checked(std::move(o))) {
  deviceBlock_.assign(2 * static_cast<std::size_t>(options.blockFrames), 0.0f);
}

OfflineSystem::Impl::~Impl() { shutDown(); }

std::vector<engine::OutputEntry> OfflineSystem::Impl::outputs() const {
  std::vector<engine::OutputEntry> list = engine::defaultOutputList(kPrefix);
  for (const std::string& name : options.outputs) engine::addOutputEntry(list, kPrefix, name);
  return list;
}

Status OfflineSystem::Impl::canOpen(std::string_view guid) {
  // A closed device counts against kMaxDevices until its mixer is released, so released ones are
  // dropped before the count is tested.
  collect();
  bool known = guid.empty();
  for (const engine::OutputEntry& e : outputs()) known |= guid == e.guid;
  if (!known) return Status::failure(DSERR_NODRIVER, "there is no output \"" + std::string(guid) + "\"");
  if (attached_.size() >= static_cast<std::size_t>(kMaxDevices))
    return Status::failure(DSERR_NODRIVER,
                           "the offline system has " + std::to_string(kMaxDevices) + " devices open already");
  return Status::success();
}

void OfflineSystem::Impl::attach(std::shared_ptr<engine::Mixer> mixer) {
  ++devicesOpen;
  if (shutDown_) {
    // No render will come to release it, and once released the mixer carries out its commands
    // within post().
    mixer->markReleased();
    return;
  }
  // Set before the pointer is posted, because the render side may mix with it from the next block
  // on.
  mixer->setClipping(options.clip);
  post(Change{true, mixer.get()});
  attached_.push_back(std::move(mixer));
}

void OfflineSystem::Impl::detach(engine::Mixer* mixer) {
  --devicesOpen;
  if (!shutDown_) post(Change{false, mixer});
  collect();
}

void OfflineSystem::Impl::post(const Change& change) {
  while (!overflow_.empty() && changes_.push(overflow_.front())) overflow_.pop_front();
  if (!overflow_.empty() || !changes_.push(change)) overflow_.push_back(change);
}

void OfflineSystem::Impl::collect() {
  std::erase_if(attached_, [](const std::shared_ptr<engine::Mixer>& m) { return m->released(); });
}

void OfflineSystem::Impl::shutDown() {
  shutDown_ = true;
  for (const auto& m : attached_) m->markReleased();
  attached_.clear();
}

void OfflineSystem::Impl::applyChanges() {
  Change c;
  while (changes_.pop(c)) {
    if (c.attach) {
      active_[activeCount_++] = c.mixer;
      continue;
    }
    auto end = active_.begin() + activeCount_;
    auto it = std::find(active_.begin(), end, c.mixer);
    if (it != end) {
      std::copy(it + 1, end, it);  // keep the order, for a deterministic sum
      --activeCount_;
    }
    // Comes after the mixer has left active_, because the main side may drop its reference as soon
    // as it sees the flag.
    c.mixer->markReleased();
  }
}

void OfflineSystem::Impl::render(float* out, int frames) {
  dsp::ScopedNoDenormals flush;
  while (frames > 0) {
    const int n = std::min(options.blockFrames, frames);
    applyChanges();
    std::fill(out, out + 2 * n, 0.0f);
    for (int d = 0; d < activeCount_; ++d) {
      active_[d]->mix(deviceBlock_.data(), n);
      for (int i = 0; i < 2 * n; ++i) out[i] += deviceBlock_[i];
    }
    // A single device was already clipped by its own mixer. Two devices at 0.8 each sum to 1.6,
    // which is held to 1 here.
    if (activeCount_ > 1 && options.clip)
      for (int i = 0; i < 2 * n; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
    out += 2 * n;
    frames -= n;
  }
}

// ---- OfflineSystem -----------------------------------------------------------------

OfflineSystem::OfflineSystem() : OfflineSystem(Options{}) {}
OfflineSystem::OfflineSystem(Options options) : impl(std::make_shared<Impl>(std::move(options))) {}
// Outputs share the Impl and may outlive this object; after the shutdown their close() lowers the
// count and posts nothing.
OfflineSystem::~OfflineSystem() { impl->shutDown(); }

int OfflineSystem::sampleRate() const { return impl->options.sampleRate; }
int OfflineSystem::blockFrames() const { return impl->options.blockFrames; }

int OfflineSystem::openDevices() const {
  impl->collect();
  return impl->devicesOpen;
}

void OfflineSystem::render(float* out, int frames) { impl->render(out, frames); }

std::vector<float> OfflineSystem::render(int frames) {
  std::vector<float> out(2 * static_cast<std::size_t>(std::max(0, frames)));
  render(out.data(), frames);
  return out;
}

namespace engine {
namespace {

class OfflineBackend final : public Backend {
 public:
  explicit OfflineBackend(std::shared_ptr<OfflineSystem::Impl> system) : system_(std::move(system)) {}

  std::vector<OutputEntry> outputs() override { return system_->outputs(); }

  Status open(std::string_view guid, std::unique_ptr<Output>& out) override {
    const Status s = system_->canOpen(guid);
    if (s.failed()) return s;
    out = std::make_unique<OfflineOutput>(system_);
    return Status::success();
  }

 private:
  std::shared_ptr<OfflineSystem::Impl> system_;
};

}  // namespace

std::shared_ptr<Backend> makeOfflineBackend(std::shared_ptr<OfflineSystem::Impl> system) {
  return std::make_shared<OfflineBackend>(std::move(system));
}

}  // namespace engine

}  // namespace velmora::ds
