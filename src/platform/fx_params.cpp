#include "platform/fx_params.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <sstream>

namespace velmora::ds {
namespace {

using T = FieldType;

#define F(Rec, field, unit, type, lo, hi, def) \
  FieldInfo { #field, unit, type, offsetof(Rec, field), lo, hi, def, false }
#define F3(Rec, field, unit, lo, hi, def) \
  FieldInfo { #field, unit, T::F32, offsetof(Rec, field), lo, hi, def, true }

constexpr FieldInfo kEcho[] = {
    F(EchoParams, wetDryMix, "%", T::F32, 0, 100, 50),    F(EchoParams, feedback, "%", T::F32, 0, 100, 50),
    F(EchoParams, leftDelay, "ms", T::F32, 1, 2000, 500), F(EchoParams, rightDelay, "ms", T::F32, 1, 2000, 500),
    F(EchoParams, panDelay, "0/1", T::Enum, 0, 1, 0),
};

constexpr FieldInfo kChorus[] = {
    F(ChorusParams, wetDryMix, "%", T::F32, 0, 100, 50),
    F(ChorusParams, depth, "%", T::F32, 0, 100, 10),
    F(ChorusParams, feedback, "%", T::F32, -99, 99, 25),
    F(ChorusParams, frequency, "Hz", T::F32, 0, 10, 1.1),
    F(ChorusParams, waveform, "0 triangle/1 sine", T::Enum, 0, 1, 1),
    F(ChorusParams, delay, "ms", T::F32, 0, 20, 16),
    F(ChorusParams, phase, "0..4 = -180,-90,0,90,180 deg", T::Enum, 0, 4, 3),
};

constexpr FieldInfo kDistortion[] = {
    F(DistortionParams, gain, "dB", T::F32, -60, 0, -18),
    F(DistortionParams, edge, "%", T::F32, 0, 100, 15),
    F3(DistortionParams, postEQCenterFrequency, "Hz", 100, 8000, 2400),
    F3(DistortionParams, postEQBandwidth, "Hz", 100, 8000, 2400),
    F3(DistortionParams, preLowpassCutoff, "Hz", 100, 8000, 8000),
};

constexpr FieldInfo kGargle[] = {
    F(GargleParams, rateHz, "Hz", T::I32, 1, 1000, 20),
    F(GargleParams, waveShape, "0 triangle/1 square", T::Enum, 0, 1, 0),
};

constexpr FieldInfo kParamEq[] = {
    F3(ParamEQParams, center, "Hz", 80, 16000, 8000),
    F(ParamEQParams, bandwidth, "semitones", T::F32, 1, 36, 12),
    F(ParamEQParams, gain, "dB", T::F32, -15, 15, 0),
};

constexpr FieldInfo kWaves[] = {
    F(WavesReverbParams, inGain, "dB", T::F32, -96, 0, 0),
    F(WavesReverbParams, reverbMix, "dB", T::F32, -96, 0, 0),
    F(WavesReverbParams, reverbTime, "ms", T::F32, 0.001, 3000, 1000),
    F(WavesReverbParams, highFreqRTRatio, "ratio", T::F32, 0.001, 0.999, 0.001),
};

constexpr FieldInfo kCompressor[] = {
    F(CompressorParams, gain, "dB", T::F32, -60, 60, 0),
    F(CompressorParams, attack, "ms", T::F32, 0.01, 500, 10),
    F(CompressorParams, release, "ms", T::F32, 50, 3000, 200),
    F(CompressorParams, threshold, "dB", T::F32, -60, 0, -20),
    F(CompressorParams, ratio, ":1", T::F32, 1, 100, 3),
    F(CompressorParams, predelay, "ms", T::F32, 0, 4, 4),
};

constexpr FieldInfo kFlanger[] = {
    F(FlangerParams, wetDryMix, "%", T::F32, 0, 100, 50),
    F(FlangerParams, depth, "%", T::F32, 0, 100, 100),
    F(FlangerParams, feedback, "%", T::F32, -99, 99, -50),
    F(FlangerParams, frequency, "Hz", T::F32, 0, 10, 0.25),
    F(FlangerParams, waveform, "0 triangle/1 sine", T::Enum, 0, 1, 1),
    F(FlangerParams, delay, "ms", T::F32, 0, 4, 2),
    F(FlangerParams, phase, "0..4 = -180,-90,0,90,180 deg", T::Enum, 0, 4, 2),
};

#undef F
#undef F3

const FxInfo kFx[] = {
    {FxKind::Echo, "echo", GUID_DSFX_STANDARD_ECHO, IID_DirectSoundFXEcho, sizeof(EchoParams), kEcho},
    {FxKind::Chorus, "chorus", GUID_DSFX_STANDARD_CHORUS, IID_DirectSoundFXChorus, sizeof(ChorusParams), kChorus},
    {FxKind::Distortion, "distortion", GUID_DSFX_STANDARD_DISTORTION, IID_DirectSoundFXDistortion,
     sizeof(DistortionParams), kDistortion},
    {FxKind::Gargle, "gargle", GUID_DSFX_STANDARD_GARGLE, IID_DirectSoundFXGargle, sizeof(GargleParams), kGargle},
    {FxKind::ParamEq, "parameq", GUID_DSFX_STANDARD_PARAMEQ, IID_DirectSoundFXParamEq, sizeof(ParamEQParams), kParamEq},
    {FxKind::WavesReverb, "waves", GUID_DSFX_WAVES_REVERB, IID_DirectSoundFXWavesReverb, sizeof(WavesReverbParams),
     kWaves},
    {FxKind::Compressor, "compressor", GUID_DSFX_STANDARD_COMPRESSOR, IID_DirectSoundFXCompressor,
     sizeof(CompressorParams), kCompressor},
    {FxKind::Flanger, "flanger", GUID_DSFX_STANDARD_FLANGER, IID_DirectSoundFXFlanger, sizeof(FlangerParams), kFlanger},
};

std::string formatNumber(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::span<const FxInfo> allFx() { return kFx; }

const FxInfo& fxInfo(FxKind kind) { return kFx[static_cast<int>(kind)]; }

const FxInfo* findFxByClassId(std::string_view classId) {
  for (const FxInfo& fx : kFx)
    if (classId == fx.classId) return &fx;
  return nullptr;
}

const FxInfo* findFxByName(std::string_view name) {
  for (const FxInfo& fx : kFx)
    if (equalsIgnoreCase(name, fx.name)) return &fx;
  return nullptr;
}

const FieldInfo* findField(const FxInfo& fx, std::string_view name) {
  for (const FieldInfo& f : fx.fields)
    if (name == f.name) return &f;
  return nullptr;
}

double getField(const FieldInfo& f, const void* record) {
  const auto* p = static_cast<const std::byte*>(record) + f.offset;
  if (f.type == FieldType::F32) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void setField(const FieldInfo& f, void* record, double value) {
  auto* p = static_cast<std::byte*>(record) + f.offset;
  if (f.type == FieldType::F32) {
    const float v = static_cast<float>(value);
    std::memcpy(p, &v, sizeof v);
  } else {
    const auto v = static_cast<std::int32_t>(value);
    std::memcpy(p, &v, sizeof v);
  }
}

void defaultRecord(const FxInfo& fx, void* out) {
  std::memset(out, 0, fx.recordSize);
  for (const FieldInfo& f : fx.fields) setField(f, out, f.def);
}

Status acceptRecord(const FxInfo& fx, const void* in, void* out, double sampleRate,
                    std::vector<std::string>* adjusted) {
  AnyParams held;
  std::memcpy(held.bytes.data(), in, fx.recordSize);
  bool clamped = false;
  for (const FieldInfo& f : fx.fields) {
    const double v = getField(f, in);
    if (f.type == FieldType::Enum) {
      if (v < f.min || v > f.max)
        return Status::failure(DSERR_INVALIDPARAM,
                               std::string(f.name) + " " + formatNumber(v) + " is not one of its values");
      continue;
    }
    if (!std::isfinite(v)) return Status::failure(DSERR_INVALIDPARAM, std::string(f.name) + " is not a finite number");
    double lo = f.min, hi = f.max;
    if (f.clampToThirdOfRate) hi = std::min(hi, std::floor(sampleRate / 3.0));
    if (f.type == FieldType::F32) {  // the ends as the record can hold them: 0.01f is not below 0.01f
      lo = static_cast<float>(lo);
      hi = static_cast<float>(hi);
    }
    const double c = std::clamp(v, lo, hi);
    if (c != v) {
      setField(f, held.bytes.data(), c);
      clamped = true;
      if (adjusted)
        adjusted->push_back(std::string(f.name) + " " + formatNumber(v) + " adjusted to " +
                            formatNumber(getField(f, held.bytes.data())));
    }
  }
  std::memcpy(out, held.bytes.data(), fx.recordSize);
  return Status::success(clamped ? S_ADJUSTED : DS_OK);
}

}  // namespace velmora::ds
