// A file's channels as a buffer plays them: mono and stereo unchanged, any
// layout of 3 to 8 channels mixed down to stereo by the standard matrix
// (ITU-R BS.775: centre and surrounds at -3 dB into their side, LFE left
// out), scaled so that the channels together cannot exceed full scale.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sound_decoder.h"

namespace velmora::ds {

constexpr int kMaxFileChannels = 8;

// WAVE_FORMAT_EXTENSIBLE's speaker bits, the names every container's layout is turned into.
namespace speaker {
enum : std::uint32_t {
  FL = 0x1,
  FR = 0x2,
  FC = 0x4,
  LFE = 0x8,
  BL = 0x10,
  BR = 0x20,
  FLC = 0x40,
  FRC = 0x80,
  BC = 0x100,
  SL = 0x200,
  SR = 0x400,
  TC = 0x800,
  TFL = 0x1000,
  TFC = 0x2000,
  TFR = 0x4000,
  TBL = 0x8000,
  TBC = 0x10000,
  TBR = 0x20000,
};
}  // namespace speaker

struct ChannelPlan {
  int in = 1;   // the file's channels
  int out = 1;  // 1 or 2
  // gain[o * kMaxFileChannels + i]: how much of input channel i goes into output channel o.
  std::array<float, 2 * kMaxFileChannels> gain{};
  std::string note;  // "5.1 downmixed to stereo"; empty when the channels pass unchanged

  bool passesUnchanged() const { return note.empty(); }
  // Mixes `frames` interleaved frames of `in` channels into `out` channels.
  void apply(const float* from, float* to, std::int64_t frames) const;
};

// The plan for `channels` (1 to kMaxFileChannels) laid out as `mask` says
// (WAVE_FORMAT_EXTENSIBLE speaker bits; used when it names exactly that many
// speakers) or else as the container's default order for that count.
ChannelPlan planChannels(int channels, std::uint32_t mask, decoding::ChannelOrder order);
// The plan for channels whose speakers the container names, one bit each.
ChannelPlan planSpeakers(const std::vector<std::uint32_t>& speakers);

}  // namespace velmora::ds
