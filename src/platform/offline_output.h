// The offline sound system: outputs that exist only in memory. Every device
// opened on it is attached to one stream, which OfflineSystem::render pulls
// on the caller's thread; that thread then plays the audio thread's part, so
// attaching and detaching devices goes through a queue just as voices do.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <vector>

#include "platform/offline_system.h"
#include "platform/output.h"

namespace velmora::ds {

struct OfflineSystem::Impl {
  static constexpr int kMaxDevices = 64;

  explicit Impl(Options options);
  ~Impl();

  // [main]
  std::vector<engine::OutputEntry> outputs() const;
  // DSERR_NODRIVER when `guid` names none of the outputs or no more devices fit.
  Status canOpen(std::string_view guid);
  void attach(std::shared_ptr<engine::Mixer> mixer);
  void detach(engine::Mixer* mixer);
  // Drops the mixers the render side has let go of.
  void collect();
  // The OfflineSystem is gone: nothing will render again.
  void shutDown();

  // [render]
  void render(float* out, int frames);

  struct Change {
    bool attach;
    engine::Mixer* mixer;
  };

  Options options;
  int devicesOpen = 0;  // [main] devices attached and not yet closed

 private:
  void post(const Change& change);  // [main]
  void applyChanges();              // [render]

  engine::SpscQueue<Change> changes_{256};
  std::deque<Change> overflow_;                           // [main]
  std::vector<std::shared_ptr<engine::Mixer>> attached_;  // [main] until released
  bool shutDown_ = false;                                 // [main]
  std::array<engine::Mixer*, kMaxDevices> active_{};      // [render]
  int activeCount_ = 0;                                   // [render]
  std::vector<float> deviceBlock_;                        // [render] one device's block
};

namespace engine {
// The outputs of an offline system, for a root made on it.
std::shared_ptr<Backend> makeOfflineBackend(std::shared_ptr<OfflineSystem::Impl> system);
}  // namespace engine

}  // namespace velmora::ds
