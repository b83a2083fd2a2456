// The audio platform as the program sees it: a root object, the list of
// outputs, a device per output, sound buffers made from wave files, and the
// effect chain of a buffer.
//
// Objects are counted references (std::shared_ptr): an object lives while any
// holder keeps a reference. Every operation returns a Status (platform/result.h).
// These are abstract so that a test can put a fake platform in their place.
// All methods of the objects made from one root are called from one thread:
// the program's main thread, or the thread that runs an offline render
// (renderFile, offline_render.h), which makes a root of its own; "[main]"
// in this folder means that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fx_params.h"
#include "platform/result.h"

namespace velmora::ds {

// Buffer description flags.
constexpr std::int32_t DSBCAPS_CTRLPAN = 0x40;
constexpr std::int32_t DSBCAPS_CTRLVOLUME = 0x80;
constexpr std::int32_t DSBCAPS_CTRLFX = 0x200;

// GetStatus bits.
constexpr std::int32_t DSBSTATUS_PLAYING = 0x1;
constexpr std::int32_t DSBSTATUS_LOOPING = 0x4;

// Play flags.
constexpr std::int32_t DSBPLAY_LOOPING = 0x1;

// Cooperative levels.
constexpr std::int32_t DSSCL_NORMAL = 1;

// Volume and pan, in hundredths of a decibel.
constexpr std::int32_t DSBVOLUME_MIN = -10000, DSBVOLUME_MAX = 0;
constexpr std::int32_t DSBPAN_LEFT = -10000, DSBPAN_CENTER = 0, DSBPAN_RIGHT = 10000;

// Per-entry answers of SetFX.
constexpr std::int32_t DSFXR_PRESENT = 0;
constexpr std::int32_t DSFXR_LOCHARDWARE = 1;
constexpr std::int32_t DSFXR_LOCSOFTWARE = 2;
constexpr std::int32_t DSFXR_UNALLOCATED = 3;
constexpr std::int32_t DSFXR_FAILED = 4;
constexpr std::int32_t DSFXR_UNKNOWN = 5;

// Wave format of a buffer, 24 bytes.
struct WaveFormatEx {
  std::int16_t nFormatTag;  // 1 PCM, 3 IEEE float
  std::int16_t nChannels;
  std::int32_t lSamplesPerSec;
  std::int32_t lAvgBytesPerSec;
  std::int16_t nBlockAlign;
  std::int16_t nBitsPerSample;
  std::int16_t nSize;
  std::int16_t nReserved;
  std::int32_t lExtra;
};
static_assert(sizeof(WaveFormatEx) == 24);

// Zero it, set lFlags, hand it to CreateSoundBufferFromFile; the platform
// fills lBufferBytes and fxFormat from the file.
struct BufferDescription {
  std::int32_t lReserved0;
  std::int32_t lFlags;
  std::int32_t lBufferBytes;
  std::int32_t lReserved1;
  WaveFormatEx fxFormat;
  const char* guid3DAlgorithm;  // text reference, left empty
};
static_assert(offsetof(BufferDescription, lFlags) == 4);
static_assert(offsetof(BufferDescription, lBufferBytes) == 8);
static_assert(offsetof(BufferDescription, fxFormat) == 16);
static_assert(offsetof(BufferDescription, guid3DAlgorithm) == 40);

// One entry of a chain request: all zero except the class identifier text.
struct EffectDescriptor {
  std::int32_t lFlags;
  std::int32_t lReserved0;
  const char* guidDSFXClass;
  std::int32_t lReserved1;
  std::int32_t lReserved2;
};
static_assert(offsetof(EffectDescriptor, guidDSFXClass) == 8);

// Native handle of a window, as an integer.
using WindowHandle = std::uintptr_t;

// An effect object in a buffer's chain. The chain owns it; a holder may keep
// it alive after the chain is replaced, but it then affects no sound.
class DirectSoundFX {
 public:
  virtual ~DirectSoundFX() = default;
  virtual dsp::FxKind kind() const = 0;
  // `size` must be the size of the effect's record.
  virtual Status GetAllParameters(void* record, std::size_t size) = 0;
  virtual Status SetAllParameters(const void* record, std::size_t size) = 0;
};

// Whole-record access for an effect of a known description, and typed
// access: both fail with DSERR_INVALIDPARAM when the record is not the
// effect's own.
inline Status getRecord(DirectSoundFX& fx, const dsp::EffectDescription& effect, void* out) {
  if (fx.kind() != effect.kind) return Status::failure(DSERR_INVALIDPARAM, "wrong parameter record for this effect");
  return fx.GetAllParameters(out, effect.recordSize);
}
inline Status setRecord(DirectSoundFX& fx, const dsp::EffectDescription& effect, const void* in) {
  if (fx.kind() != effect.kind) return Status::failure(DSERR_INVALIDPARAM, "wrong parameter record for this effect");
  return fx.SetAllParameters(in, effect.recordSize);
}
template <class P>
Status getParams(DirectSoundFX& fx, P& out) {
  return getRecord(fx, dsp::describe(P::kind), &out);
}
template <class P>
Status setParams(DirectSoundFX& fx, const P& in) {
  return setRecord(fx, dsp::describe(P::kind), &in);
}

class DirectSoundSecondaryBuffer8 {
 public:
  virtual ~DirectSoundSecondaryBuffer8() = default;
  virtual Status GetStatus(std::int32_t& status) = 0;
  virtual Status Play(std::int32_t flags) = 0;  // DSBPLAY_LOOPING or 0
  virtual Status Stop() = 0;
  // Positions are in bytes of the file's format.
  virtual Status SetCurrentPosition(std::int32_t bytes) = 0;
  virtual Status GetCurrentPosition(std::int32_t& bytes) = 0;
  virtual Status SetVolume(std::int32_t hundredthsDb) = 0;
  virtual Status GetVolume(std::int32_t& hundredthsDb) = 0;
  virtual Status SetPan(std::int32_t pan) = 0;
  virtual Status GetPan(std::int32_t& pan) = 0;
  // Replaces the chain with `count` effects; results[i] answers descriptors[i].
  virtual Status SetFX(std::int32_t count, const EffectDescriptor* descriptors, std::int32_t* results) = 0;
  virtual Status GetObjectInPath(std::string_view classId, std::int32_t index, std::string_view interfaceId,
                                 std::shared_ptr<DirectSoundFX>& out) = 0;
};

class DirectSound8 {
 public:
  virtual ~DirectSound8() = default;
  virtual Status SetCooperativeLevel(WindowHandle window, std::int32_t level) = 0;
  // "\" in the path is taken as a separator.
  virtual Status CreateSoundBufferFromFile(std::string_view path, BufferDescription& desc,
                                           std::shared_ptr<DirectSoundSecondaryBuffer8>& out) = 0;
};

// The outputs, numbered 1..count; entry 1 is the system's default output.
// Stays usable after the root that made it is released.
class DirectSoundEnum8 {
 public:
  virtual ~DirectSoundEnum8() = default;
  virtual Status GetCount(std::int32_t& count) = 0;
  virtual Status GetDescription(std::int32_t index, std::string& out) = 0;
  virtual Status GetGuid(std::int32_t index, std::string& out) = 0;
};

class DirectX8 {
 public:
  virtual ~DirectX8() = default;
  virtual Status GetDSEnum(std::shared_ptr<DirectSoundEnum8>& out) = 0;
  // `guid` is an identifier text from GetGuid, also of an earlier root's list.
  virtual Status DirectSoundCreate(std::string_view guid, std::shared_ptr<DirectSound8>& out) = 0;
};

}  // namespace velmora::ds
