// A real engine on an offline system, and the signals and measurements the
// engine tests share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "support/support.h"

namespace velmora::test {

constexpr std::int32_t kAllControls = ds::DSBCAPS_CTRLFX | ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;

// Test signals, interleaved.
Wav sine(int rateHz, int channels, long frames, double hz, double amplitude);
Wav constant(int rateHz, int channels, long frames, float value);

// How the rig's buffers hold their files: decoded whole, or played from
// disk through the decoding thread, whatever their length.
enum class Held { Whole, Streamed };
std::string heldName(Held held);

// Root, device and buffers on an offline system.
class OfflineRig {
 public:
  explicit OfflineRig(int rateHz = 48000, int blockFrames = 512, Held held = Held::Whole);

  // Writes `wav` (libsndfile `format`, 0 = float 32) and makes a buffer of it;
  // nullptr (and a test failure) when that fails.
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> load(const Wav& wav, std::int32_t flags = kAllControls,
                                                        int format = 0);
  std::vector<float> render(long frames);  // interleaved stereo

  std::shared_ptr<ds::OfflineSystem> system;
  std::shared_ptr<ds::DirectX8> root;
  std::shared_ptr<ds::DirectSound8> device;

 private:
  std::string dir_;
  int files_ = 0;
};

std::int32_t statusOf(ds::DirectSoundSecondaryBuffer8& buffer);
std::int32_t positionOf(ds::DirectSoundSecondaryBuffer8& buffer);

// Channel `c` of interleaved stereo, frames [from, to); to < 0: to the end.
std::vector<float> channelOf(const std::vector<float>& stereo, int c, long from = 0, long to = -1);
double rms(const std::vector<float>& x);
double peak(const std::vector<float>& x);
double toDb(double linear);
// Largest step between neighbouring samples: a click shows as a big one.
double largestStep(const std::vector<float>& x);

}  // namespace velmora::test
