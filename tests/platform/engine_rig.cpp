/*
 * Makes test signals, plays them through an engine on an offline system and measures the result.
 * OfflineRig writes a signal to a sound file in its temporary directory and has the device load
 * that file, so signals reach a buffer by the same path as a sound on disk. The rendered blocks
 * come back as interleaved stereo, which channelOf splits so that rms, peak and largestStep can
 * judge one side.
 */
#include "engine_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::test {

Wav sine(int rateHz, int channels, long frames, double hz, double amplitude) {
  Wav w{rateHz, channels, std::vector<float>(static_cast<std::size_t>(frames * channels))};
  // The phase comes from the frame index and not from a running sum, so rounding does not build up
  // and all channels of a frame get the same value.
  for (long i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      w.samples[static_cast<std::size_t>(i * channels + c)] =
          static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rateHz));
  return w;
}

Wav constant(int rateHz, int channels, long frames, float value) {
  return Wav{rateHz, channels, std::vector<float>(static_cast<std::size_t>(frames * channels), value)};
}

std::string heldName(Held held) { return held == Held::Whole ? "Whole" : "Streamed"; }

OfflineRig::OfflineRig(int rateHz, int blockFrames, Held held) : dir_(tempDir()) {
  ds::OfflineSystem::Options options;
  options.sampleRate = rateHz;
  options.blockFrames = blockFrames;
  // A threshold of zero bytes is what makes even a short file stream; Held::Whole keeps the
  // default threshold.
  if (held == Held::Streamed) options.streamAboveBytes = 0;
  system = std::make_shared<ds::OfflineSystem>(options);
  EXPECT_TRUE(ds::createDirectX8(root, system).ok());
  EXPECT_TRUE(root->DirectSoundCreate("offline:default", device).ok());
}

std::shared_ptr<ds::DirectSoundSecondaryBuffer8> OfflineRig::load(const Wav& wav, std::int32_t flags, int format) {
  // The counter gives each load its own file, so a later load cannot overwrite one that a streamed
  // buffer still reads.
  const std::string path = dir_ + "/sound" + std::to_string(files_++) + ".wav";
  if (!writeWav(path, wav, format)) {
    ADD_FAILURE() << "cannot write " << path;
    return nullptr;
  }
  ds::BufferDescription desc{};
  desc.lFlags = flags;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  const ds::Status s = device->CreateSoundBufferFromFile(path, desc, buffer);
  EXPECT_TRUE(s.ok()) << ds::resultName(s.code) << " " << s.reason;
  return buffer;
}

std::vector<float> OfflineRig::render(long frames) { return system->render(static_cast<int>(frames)); }

std::int32_t statusOf(ds::DirectSoundSecondaryBuffer8& buffer) {
  std::int32_t s = -1;
  EXPECT_TRUE(buffer.GetStatus(s).ok());
  return s;
}

std::int32_t positionOf(ds::DirectSoundSecondaryBuffer8& buffer) {
  std::int32_t p = -1;
  EXPECT_TRUE(buffer.GetCurrentPosition(p).ok());
  return p;
}

std::vector<float> channelOf(const std::vector<float>& stereo, int c, long from, long to) {
  const long frames = static_cast<long>(stereo.size() / 2);
  // An end past the last frame is cut to it, and a from at or beyond the end gives an empty
  // result.
  if (to < 0 || to > frames) to = frames;
  std::vector<float> out;
  for (long i = from; i < to; ++i) out.push_back(stereo[static_cast<std::size_t>(2 * i + c)]);
  return out;
}

double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

double peak(const std::vector<float>& x) {
  double p = 0;
  for (float v : x) p = std::max(p, static_cast<double>(std::fabs(v)));
  return p;
}

// Expects an amplitude ratio: 0.5 gives about -6.02 dB, and 0 gives minus infinity.
double toDb(double linear) { return 20.0 * std::log10(linear); }

double largestStep(const std::vector<float>& x) {
  double s = 0;
  for (std::size_t i = 1; i < x.size(); ++i) s = std::max(s, static_cast<double>(std::fabs(x[i] - x[i - 1])));
  return s;
}

}  // namespace velmora::test
