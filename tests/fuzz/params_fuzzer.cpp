// libFuzzer harness for effect parameters: arbitrary bytes become parameter
// records of a chain that then plays a loud sound on the offline system.
// Whatever the records hold, SetAllParameters must take them (clamped) or
// refuse them, what the effect then holds must be in range, and every sample
// that comes out must be finite and within [-1, 1]. A broken promise stops
// the run (__builtin_trap).
//
// Input: a sequence of segments, each one byte and then a record of the
// effect's size (zeros past the end of the input):
//   bits 0-2  the effect kind (chain order of FxKind)
//   bit 6     of the first segment only: play the mono 22.05 kHz sound
//             instead of the stereo 44.1 kHz one
//   bit 7     clear: a new chain entry of that kind (at most 8);
//             set: a change, while playing, to chain entry (bits 3-5) mod the
//             chain's length, whose kind decides the record's size
// The chain is set, its records applied, and it plays 1024 frames; each
// change is then applied with 256 frames after it; 1024 more frames end it.
//
//   cd build-fuzz && ./params_fuzzer -max_total_time=60 corpus-params_fuzzer
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/dsound.h"
#include "platform/platform_objects.h"

namespace {

namespace ds = velmora::ds;
namespace dsp = velmora::dsp;

constexpr int kOutputRateHz = 48000;
constexpr int kMaxChain = 8;
constexpr int kMaxSegments = 24;  // keeps each run short
constexpr int kPlayFrames = 1024;
constexpr int kChangeFrames = 256;

void check(bool promise) {
  if (!promise) __builtin_trap();
}

// Writes a 16-bit PCM WAV of a loud, busy sound: a low sine, a high sine and
// noise, peaking near full scale.
bool writeLoudWav(const std::string& path, int rateHz, int channels, int frames) {
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames) * channels);
  std::uint32_t noise = 12345;
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const double t = static_cast<double>(i) / rateHz;
      const double x = 0.45 * std::sin(2 * M_PI * 110 * t) + 0.3 * std::sin(2 * M_PI * (3000 + 500 * c) * t) +
                       0.24 * (static_cast<double>(noise >> 8) / (1 << 23) - 1.0);
      pcm[static_cast<std::size_t>(i) * channels + c] = static_cast<std::int16_t>(std::lround(x * 32767));
    }
  auto le32 = [](std::uint32_t v) {
    return std::array<std::uint8_t, 4>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                                       std::uint8_t(v >> 24)};
  };
  auto le16 = [](std::uint16_t v) { return std::array<std::uint8_t, 2>{std::uint8_t(v), std::uint8_t(v >> 8)}; };
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(pcm.size() * 2);
  std::vector<std::uint8_t> file;
  auto put = [&file](const auto& bytes) { file.insert(file.end(), std::begin(bytes), std::end(bytes)); };
  put(std::string_view("RIFF"));
  put(le32(36 + dataBytes));
  put(std::string_view("WAVEfmt "));
  put(le32(16));
  put(le16(1));
  put(le16(static_cast<std::uint16_t>(channels)));
  put(le32(static_cast<std::uint32_t>(rateHz)));
  put(le32(static_cast<std::uint32_t>(rateHz * channels * 2)));
  put(le16(static_cast<std::uint16_t>(channels * 2)));
  put(le16(16));
  put(std::string_view("data"));
  put(le32(dataBytes));
  for (std::int16_t s : pcm) put(le16(static_cast<std::uint16_t>(s)));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  return std::fclose(f) == 0 && ok;
}

struct Rig {
  std::shared_ptr<ds::OfflineSystem> system;
  std::shared_ptr<ds::DirectX8> root;
  std::shared_ptr<ds::DirectSound8> device;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffers[2];  // stereo 44.1 kHz, mono 22.05 kHz
  int ratesHz[2] = {44100, 22050};
  std::vector<float> out;
};

Rig& rig() {
  static Rig* r = [] {
    auto* made = new Rig;
    made->system = std::make_shared<ds::OfflineSystem>(ds::OfflineSystem::Options{{"Fuzz"}, kOutputRateHz, 512});
    check(ds::createDirectX8(made->root, made->system).ok());
    check(made->root->DirectSoundCreate("offline:default", made->device).ok());
    char dir[] = "/tmp/velmora-params-fuzz-XXXXXX";
    check(mkdtemp(dir) != nullptr);
    for (int i = 0; i < 2; ++i) {
      const std::string path = std::string(dir) + (i == 0 ? "/stereo.wav" : "/mono.wav");
      check(writeLoudWav(path, made->ratesHz[i], i == 0 ? 2 : 1, made->ratesHz[i] / 4));
      ds::BufferDescription desc{};
      desc.lFlags = ds::DSBCAPS_CTRLFX | ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;
      check(made->device->CreateSoundBufferFromFile(path, desc, made->buffers[i]).ok());
      std::remove(path.c_str());
    }
    rmdir(dir);
    made->out.resize(2 * kPlayFrames);
    return made;
  }();
  return *r;
}

void renderAndCheck(int frames) {
  Rig& r = rig();
  r.system->render(r.out.data(), frames);
  for (int i = 0; i < 2 * frames; ++i)
    check(r.out[static_cast<std::size_t>(i)] >= -1.0f && r.out[static_cast<std::size_t>(i)] <= 1.0f);  // NaN fails
}

// What the effect holds is finite, in range and in its set.
void checkHeld(const dsp::EffectDescription& info, const void* record, int bufferRateHz) {
  for (const dsp::FieldDescription& f : info.fields) {
    const double v = dsp::readField(f, record);
    double hi = f.max;
    if (f.clampToThirdOfRate) hi = std::min(hi, std::floor(bufferRateHz / 3.0));
    // A float end of the range may lie a rounding step outside the double one.
    const double slack = f.type == dsp::FieldType::F32 ? 1e-6 * std::max(1.0, std::fabs(hi)) : 0.0;
    check(std::isfinite(v) && v >= f.min - slack && v <= hi + slack);
  }
}

// Sets `bytes` on the effect and checks the answer against what it then holds.
void apply(ds::DirectSoundFX& fx, const dsp::EffectDescription& info, const dsp::AnyRecord& bytes, int bufferRateHz) {
  dsp::AnyRecord before, after;
  check(fx.GetAllParameters(before.bytes.data(), info.recordSize).ok());
  const ds::Status s = fx.SetAllParameters(bytes.bytes.data(), info.recordSize);
  check(s.code == ds::DS_OK || s.code == ds::S_ADJUSTED || s.code == ds::DSERR_INVALIDPARAM);
  check(s.ok() == s.reason.empty());
  check(fx.GetAllParameters(after.bytes.data(), info.recordSize).ok());
  if (s.failed()) {
    check(std::memcmp(before.bytes.data(), after.bytes.data(), info.recordSize) == 0);
  } else {
    checkHeld(info, after.bytes.data(), bufferRateHz);
    if (s.code == ds::DS_OK) check(std::memcmp(bytes.bytes.data(), after.bytes.data(), info.recordSize) == 0);
  }
}

struct Segment {
  int kind;
  int entry;  // -1: a new chain entry
  dsp::AnyRecord record;
};

}  // namespace

// A record is only worth trying whole, and a long chain with changes takes a
// few hundred bytes: start at full length instead of growing the inputs from
// a few bytes (libFuzzer reads its flags after this), unless told otherwise.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char lenControl[] = "-len_control=0";
  static char maxLen[] = "-max_len=720";
  bool given[2] = {false, false};
  for (int i = 0; i < *argc; ++i) {
    args.push_back((*argv)[i]);
    given[0] |= std::strncmp((*argv)[i], "-len_control=", 13) == 0;
    given[1] |= std::strncmp((*argv)[i], "-max_len=", 9) == 0;
  }
  if (!given[0]) args.push_back(lenControl);
  if (!given[1]) args.push_back(maxLen);
  *argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig& r = rig();
  const int which = size > 0 && (data[0] & 0x40) ? 1 : 0;
  ds::DirectSoundSecondaryBuffer8& buffer = *r.buffers[which];
  const int rateHz = r.ratesHz[which];

  // Parse: kinds first, so that a change knows its entry's record size.
  std::vector<int> chain;
  std::vector<Segment> changes, initial;
  for (std::size_t at = 0; at < size && initial.size() + changes.size() < kMaxSegments;) {
    const std::uint8_t head = data[at++];
    Segment seg{head & 7, -1, {}};
    if ((head & 0x80) && !chain.empty()) {
      seg.entry = ((head >> 3) & 7) % static_cast<int>(chain.size());
      seg.kind = chain[static_cast<std::size_t>(seg.entry)];
    } else if (chain.size() < kMaxChain) {
      chain.push_back(seg.kind);
    } else {
      seg.entry = ((head >> 3) & 7) % static_cast<int>(chain.size());
      seg.kind = chain[static_cast<std::size_t>(seg.entry)];
    }
    const std::size_t recordSize = dsp::describe(static_cast<dsp::FxKind>(seg.kind)).recordSize;
    const std::size_t n = std::min(recordSize, size - at);
    std::memcpy(seg.record.bytes.data(), data + at, n);
    at += n;
    (seg.entry < 0 ? initial : changes).push_back(seg);
  }

  check(buffer.Stop().ok());  // the chain changes once the sound has faded out
  std::vector<ds::EffectDescriptor> descriptors(chain.size());
  for (std::size_t i = 0; i < chain.size(); ++i)
    descriptors[i].guidDSFXClass = dsp::describe(static_cast<dsp::FxKind>(chain[i])).classId;
  check(buffer.SetFX(static_cast<std::int32_t>(chain.size()), descriptors.data(), nullptr).ok());

  // The effect objects, by chain entry.
  std::vector<std::shared_ptr<ds::DirectSoundFX>> effects;
  int seen[dsp::kFxKindCount] = {};
  for (int kind : chain) {
    const dsp::EffectDescription& info = dsp::describe(static_cast<dsp::FxKind>(kind));
    std::shared_ptr<ds::DirectSoundFX> fx;
    check(buffer.GetObjectInPath(info.classId, seen[kind]++, info.iid, fx).ok() && fx);
    effects.push_back(std::move(fx));
  }
  for (std::size_t i = 0; i < initial.size(); ++i)
    apply(*effects[i], dsp::describe(static_cast<dsp::FxKind>(initial[i].kind)), initial[i].record, rateHz);

  check(buffer.SetCurrentPosition(0).ok());
  check(buffer.Play(ds::DSBPLAY_LOOPING).ok());
  renderAndCheck(kPlayFrames);
  for (const Segment& c : changes) {
    apply(*effects[static_cast<std::size_t>(c.entry)], dsp::describe(static_cast<dsp::FxKind>(c.kind)), c.record,
          rateHz);
    renderAndCheck(kChangeFrames);
  }
  renderAndCheck(kPlayFrames);
  return 0;
}
