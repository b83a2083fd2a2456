// The eight standard effects: identifiers, parameter records and the one table
// of their fields (unit, range, default).
//
// A parameter record is exchanged whole between the program and the platform,
// so its layout is fixed: fields in the order below, 4 bytes each,
// little-endian, no gaps (checked at the end of this file).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velmora::ds {

// Chain order of the effects.
enum class FxKind : int { Echo, Chorus, Distortion, Gargle, ParamEq, WavesReverb, Compressor, Flanger };
constexpr int kFxKindCount = 8;

// Class identifiers (name an effect class in a chain request and a fetch).
inline constexpr const char* GUID_DSFX_STANDARD_ECHO = "GUID_DSFX_STANDARD_ECHO";
inline constexpr const char* GUID_DSFX_STANDARD_CHORUS = "GUID_DSFX_STANDARD_CHORUS";
inline constexpr const char* GUID_DSFX_STANDARD_DISTORTION = "GUID_DSFX_STANDARD_DISTORTION";
inline constexpr const char* GUID_DSFX_STANDARD_GARGLE = "GUID_DSFX_STANDARD_GARGLE";
inline constexpr const char* GUID_DSFX_STANDARD_PARAMEQ = "GUID_DSFX_STANDARD_PARAMEQ";
inline constexpr const char* GUID_DSFX_WAVES_REVERB = "GUID_DSFX_WAVES_REVERB";
inline constexpr const char* GUID_DSFX_STANDARD_COMPRESSOR = "GUID_DSFX_STANDARD_COMPRESSOR";
inline constexpr const char* GUID_DSFX_STANDARD_FLANGER = "GUID_DSFX_STANDARD_FLANGER";

// Interface identifiers (name the typed view a fetch returns).
inline constexpr const char* IID_DirectSoundFXEcho = "IID_DirectSoundFXEcho";
inline constexpr const char* IID_DirectSoundFXChorus = "IID_DirectSoundFXChorus";
inline constexpr const char* IID_DirectSoundFXDistortion = "IID_DirectSoundFXDistortion";
inline constexpr const char* IID_DirectSoundFXGargle = "IID_DirectSoundFXGargle";
inline constexpr const char* IID_DirectSoundFXParamEq = "IID_DirectSoundFXParamEq";
inline constexpr const char* IID_DirectSoundFXWavesReverb = "IID_DirectSoundFXWavesReverb";
inline constexpr const char* IID_DirectSoundFXCompressor = "IID_DirectSoundFXCompressor";
inline constexpr const char* IID_DirectSoundFXFlanger = "IID_DirectSoundFXFlanger";

// Enumerated values.
constexpr std::int32_t DSFXECHO_PANDELAY_MIN = 0, DSFXECHO_PANDELAY_MAX = 1;
constexpr std::int32_t DSFX_WAVE_TRIANGLE = 0, DSFX_WAVE_SINE = 1;  // chorus, flanger
constexpr std::int32_t DSFXGARGLE_WAVE_TRIANGLE = 0, DSFXGARGLE_WAVE_SQUARE = 1;
constexpr std::int32_t DSFX_PHASE_NEG_180 = 0, DSFX_PHASE_NEG_90 = 1, DSFX_PHASE_ZERO = 2, DSFX_PHASE_90 = 3,
                       DSFX_PHASE_180 = 4;

struct EchoParams {
  float wetDryMix;        // %, share of the wet signal
  float feedback;         // %, share of the output fed back
  float leftDelay;        // ms
  float rightDelay;       // ms
  std::int32_t panDelay;  // 0/1: echoes alternate sides
  static constexpr FxKind kind = FxKind::Echo;
};

struct ChorusParams {
  float wetDryMix;        // %
  float depth;            // %, LFO swing as a share of the delay
  float feedback;         // %, -99..99
  float frequency;        // Hz, LFO rate
  std::int32_t waveform;  // DSFX_WAVE_*
  float delay;            // ms, centre delay
  std::int32_t phase;     // DSFX_PHASE_*: right LFO minus left
  static constexpr FxKind kind = FxKind::Chorus;
};

struct DistortionParams {
  float gain;                   // dB after the shaper
  float edge;                   // %, intensity
  float postEQCenterFrequency;  // Hz
  float postEQBandwidth;        // Hz
  float preLowpassCutoff;       // Hz
  static constexpr FxKind kind = FxKind::Distortion;
};

struct GargleParams {
  std::int32_t rateHz;     // Hz, modulation rate
  std::int32_t waveShape;  // DSFXGARGLE_WAVE_*
  static constexpr FxKind kind = FxKind::Gargle;
};

struct ParamEQParams {
  float center;     // Hz
  float bandwidth;  // semitones
  float gain;       // dB
  static constexpr FxKind kind = FxKind::ParamEq;
};

struct WavesReverbParams {
  float inGain;           // dB
  float reverbMix;        // dB: 0 fully wet, lower values drier
  float reverbTime;       // ms, decay to -60 dB
  float highFreqRTRatio;  // high-band decay time as a share of reverbTime
  static constexpr FxKind kind = FxKind::WavesReverb;
};

struct CompressorParams {
  float gain;       // dB make-up
  float attack;     // ms
  float release;    // ms
  float threshold;  // dB
  float ratio;      // n:1
  float predelay;   // ms look-ahead
  static constexpr FxKind kind = FxKind::Compressor;
};

struct FlangerParams {
  float wetDryMix;
  float depth;
  float feedback;
  float frequency;
  std::int32_t waveform;
  float delay;
  std::int32_t phase;
  static constexpr FxKind kind = FxKind::Flanger;
};

// A record of any kind, big enough for the largest; used where the kind is
// only known at run time (the engine's parameter hand-over, the fuzzers).
struct AnyParams {
  alignas(4) std::array<std::byte, 28> bytes{};
};

enum class FieldType { F32, I32, Enum };

struct FieldInfo {
  const char* name;  // as the record spells it: "wetDryMix"
  const char* unit;  // "%", "ms", "Hz", "dB", "semitones", "" ...
  FieldType type;
  std::size_t offset;
  double min, max, def;     // for Enum: the set is min..max (whole numbers)
  bool clampToThirdOfRate;  // also clamped to sampleRate / 3
};

struct FxInfo {
  FxKind kind;
  const char* name;     // "echo", "chorus", ..., "parameq", "waves", ...
  const char* classId;  // GUID_DSFX_*
  const char* iid;      // IID_DirectSoundFX*
  std::size_t recordSize;
  std::span<const FieldInfo> fields;
};

// All eight, in chain order.
std::span<const FxInfo> allFx();
const FxInfo& fxInfo(FxKind kind);
// Exact match, letter case included; nullptr when none matches.
const FxInfo* findFxByClassId(std::string_view classId);
const FxInfo* findFxByName(std::string_view nameCaseInsensitive);
const FieldInfo* findField(const FxInfo& fx, std::string_view name);

// Writes the documented defaults into out (recordSize bytes).
void defaultRecord(const FxInfo& fx, void* out);

// Reads one field of a record as a double, and writes one.
double getField(const FieldInfo& f, const void* record);
void setField(const FieldInfo& f, void* record, double value);

// The accepted-values rule. Checks `in` (recordSize bytes) for a buffer of
// the given sample rate and writes the record the effect holds into `out`:
//  - a non-finite number, or an enumerated field outside its set: refused
//    with DSERR_INVALIDPARAM, `out` untouched;
//  - a number outside its range (or above a third of the sample rate where
//    the field says so): clamped to the nearest end, result S_ADJUSTED;
//  - otherwise copied as is, DS_OK.
// When `adjusted` is given, each clamp appends "leftDelay 0 adjusted to 1".
Status acceptRecord(const FxInfo& fx, const void* in, void* out, double sampleRate,
                    std::vector<std::string>* adjusted = nullptr);

template <class P>
P defaults() {
  P p{};
  defaultRecord(fxInfo(P::kind), &p);
  return p;
}

#define VELMORA_FIELD_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " offset")
static_assert(sizeof(EchoParams) == 20);
VELMORA_FIELD_AT(EchoParams, wetDryMix, 0);
VELMORA_FIELD_AT(EchoParams, feedback, 4);
VELMORA_FIELD_AT(EchoParams, leftDelay, 8);
VELMORA_FIELD_AT(EchoParams, rightDelay, 12);
VELMORA_FIELD_AT(EchoParams, panDelay, 16);
static_assert(sizeof(ChorusParams) == 28);
VELMORA_FIELD_AT(ChorusParams, wetDryMix, 0);
VELMORA_FIELD_AT(ChorusParams, depth, 4);
VELMORA_FIELD_AT(ChorusParams, feedback, 8);
VELMORA_FIELD_AT(ChorusParams, frequency, 12);
VELMORA_FIELD_AT(ChorusParams, waveform, 16);
VELMORA_FIELD_AT(ChorusParams, delay, 20);
VELMORA_FIELD_AT(ChorusParams, phase, 24);
static_assert(sizeof(DistortionParams) == 20);
VELMORA_FIELD_AT(DistortionParams, gain, 0);
VELMORA_FIELD_AT(DistortionParams, edge, 4);
VELMORA_FIELD_AT(DistortionParams, postEQCenterFrequency, 8);
VELMORA_FIELD_AT(DistortionParams, postEQBandwidth, 12);
VELMORA_FIELD_AT(DistortionParams, preLowpassCutoff, 16);
static_assert(sizeof(GargleParams) == 8);
VELMORA_FIELD_AT(GargleParams, rateHz, 0);
VELMORA_FIELD_AT(GargleParams, waveShape, 4);
static_assert(sizeof(ParamEQParams) == 12);
VELMORA_FIELD_AT(ParamEQParams, center, 0);
VELMORA_FIELD_AT(ParamEQParams, bandwidth, 4);
VELMORA_FIELD_AT(ParamEQParams, gain, 8);
static_assert(sizeof(WavesReverbParams) == 16);
VELMORA_FIELD_AT(WavesReverbParams, inGain, 0);
VELMORA_FIELD_AT(WavesReverbParams, reverbMix, 4);
VELMORA_FIELD_AT(WavesReverbParams, reverbTime, 8);
VELMORA_FIELD_AT(WavesReverbParams, highFreqRTRatio, 12);
static_assert(sizeof(CompressorParams) == 24);
VELMORA_FIELD_AT(CompressorParams, gain, 0);
VELMORA_FIELD_AT(CompressorParams, attack, 4);
VELMORA_FIELD_AT(CompressorParams, release, 8);
VELMORA_FIELD_AT(CompressorParams, threshold, 12);
VELMORA_FIELD_AT(CompressorParams, ratio, 16);
VELMORA_FIELD_AT(CompressorParams, predelay, 20);
static_assert(sizeof(FlangerParams) == 28);
VELMORA_FIELD_AT(FlangerParams, wetDryMix, 0);
VELMORA_FIELD_AT(FlangerParams, depth, 4);
VELMORA_FIELD_AT(FlangerParams, feedback, 8);
VELMORA_FIELD_AT(FlangerParams, frequency, 12);
VELMORA_FIELD_AT(FlangerParams, waveform, 16);
VELMORA_FIELD_AT(FlangerParams, delay, 20);
VELMORA_FIELD_AT(FlangerParams, phase, 24);
#undef VELMORA_FIELD_AT

}  // namespace velmora::ds
