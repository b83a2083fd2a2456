// The downmix matrix: each speaker's share of left and right, then one
// scale for both rows so that the larger row's gains add up to at most 1.
//
//   L = FL + a*FC + a*(BL, SL) + a*BC      a = 1/sqrt(2), LFE dropped
//   R = FR + a*FC + a*(BR, SR) + a*BC      then L, R *= 1 / max(row sums, 1)
#include "platform/downmix.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace velmora::ds {

namespace {

using namespace speaker;

constexpr float kMinus3Db = 0.70710678f;

struct Share {
  float left, right;
};

Share shareOf(std::uint32_t speaker) {
  switch (speaker) {
    case FL:
    case FLC: return {1, 0};
    case FR:
    case FRC: return {0, 1};
    case FC:
    case BC:
    case TC:
    case TFC:
    case TBC: return {kMinus3Db, kMinus3Db};
    case BL:
    case SL:
    case TFL:
    case TBL: return {kMinus3Db, 0};
    case BR:
    case SR:
    case TFR:
    case TBR: return {0, kMinus3Db};
    default: return {0, 0};  // LFE and speakers without a place
  }
}

// The default speakers for a channel count, in each container order.
std::vector<std::uint32_t> defaultSpeakers(int channels, decoding::ChannelOrder order) {
  const bool vorbis = order == decoding::ChannelOrder::Vorbis;
  switch (channels) {
    case 3: return vorbis ? std::vector<std::uint32_t>{FL, FC, FR} : std::vector<std::uint32_t>{FL, FR, FC};
    case 4: return {FL, FR, BL, BR};
    case 5:
      return vorbis ? std::vector<std::uint32_t>{FL, FC, FR, BL, BR} : std::vector<std::uint32_t>{FL, FR, FC, BL, BR};
    case 6:
      return vorbis ? std::vector<std::uint32_t>{FL, FC, FR, BL, BR, LFE}
                    : std::vector<std::uint32_t>{FL, FR, FC, LFE, BL, BR};
    case 7:
      return vorbis ? std::vector<std::uint32_t>{FL, FC, FR, SL, SR, BC, LFE}
                    : std::vector<std::uint32_t>{FL, FR, FC, LFE, BC, SL, SR};
    case 8:
      return vorbis ? std::vector<std::uint32_t>{FL, FC, FR, SL, SR, BL, BR, LFE}
                    : std::vector<std::uint32_t>{FL, FR, FC, LFE, BL, BR, SL, SR};
    default: return {};
  }
}

// The usual name of a set of speakers ("5.1"), or the channel count.
std::string layoutName(std::uint32_t set, int channels) {
  struct Named {
    std::uint32_t set;
    const char* name;
  };
  static constexpr Named kNames[] = {
      {FL | FR | FC, "3.0"},
      {FL | FR | BL | BR, "quad"},
      {FL | FR | SL | SR, "quad"},
      {FL | FR | FC | BC, "4.0"},
      {FL | FR | FC | BL | BR, "5.0"},
      {FL | FR | FC | SL | SR, "5.0"},
      {FL | FR | FC | LFE | BL | BR, "5.1"},
      {FL | FR | FC | LFE | SL | SR, "5.1"},
      {FL | FR | FC | LFE | BC | SL | SR, "6.1"},
      {FL | FR | FC | BL | BR | SL | SR, "7.0"},
      {FL | FR | FC | LFE | BL | BR | SL | SR, "7.1"},
      {FL | FR | FC | LFE | BL | BR | FLC | FRC, "7.1 (wide)"},
  };
  for (const Named& n : kNames)
    if (n.set == set) return n.name;
  return std::to_string(channels) + " channels";
}

}  // namespace

ChannelPlan planChannels(int channels, std::uint32_t mask, decoding::ChannelOrder order) {
  const int count = std::clamp(channels, 1, kMaxFileChannels);
  std::vector<std::uint32_t> speakers;
  if (count > 2 && order == decoding::ChannelOrder::Wave && std::popcount(mask) == count)
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1)
      if (mask & bit) speakers.push_back(bit);
  if (speakers.empty()) speakers = defaultSpeakers(count, order);
  if (speakers.empty()) speakers.assign(static_cast<std::size_t>(count), FC);  // mono and stereo: not looked at
  return planSpeakers(speakers);
}

ChannelPlan planSpeakers(const std::vector<std::uint32_t>& speakers) {
  ChannelPlan plan;
  plan.in = std::clamp(static_cast<int>(speakers.size()), 1, kMaxFileChannels);
  if (plan.in <= 2) {  // mono and stereo play as they are, whatever their speakers
    plan.out = plan.in;
    for (int c = 0; c < plan.in; ++c) plan.gain[c * kMaxFileChannels + c] = 1;
    return plan;
  }
  plan.out = 2;
  float rowLeft = 0, rowRight = 0;
  std::uint32_t set = 0;
  for (int i = 0; i < plan.in; ++i) {
    const Share s = shareOf(speakers[i]);
    plan.gain[i] = s.left;
    plan.gain[kMaxFileChannels + i] = s.right;
    rowLeft += s.left;
    rowRight += s.right;
    set |= speakers[i];
  }
  const float scale = 1.0f / std::max({rowLeft, rowRight, 1.0f});
  for (float& g : plan.gain) g *= scale;
  plan.note = layoutName(set, plan.in) + " downmixed to stereo";
  return plan;
}

void ChannelPlan::apply(const float* from, float* to, std::int64_t frames) const {
  for (std::int64_t f = 0; f < frames; ++f) {
    const float* x = from + f * in;
    for (int o = 0; o < out; ++o) {
      const float* g = gain.data() + o * kMaxFileChannels;
      float sum = 0;
      for (int i = 0; i < in; ++i) sum += g[i] * x[i];
      to[f * out + o] = sum;
    }
  }
}

}  // namespace velmora::ds
