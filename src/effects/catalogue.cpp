#include "effects/catalogue.h"

#include <type_traits>
#include <utility>

#include "platform/dsound.h"

namespace velmora::effects {
namespace {

using namespace ds;
using C = Conversion;

// Rejects at compile time a binding whose conversion does not fit the field's type.
template <bool fits>
constexpr FieldBinding checked(FieldBinding binding) {
  static_assert(fits, "conversion does not fit the record field's type");
  return binding;
}

#define VELMORA_BIND(Rec, field, conversion, type, control, zeroOption) \
  checked<std::is_same_v<decltype(Rec::field), type>>(                  \
      FieldBinding{#field, offsetof(Rec, field), conversion, control, zeroOption})
#define F32(Rec, field, slider) VELMORA_BIND(Rec, field, C::F32Slider, float, slider, nullptr)
#define I32(Rec, field, slider) VELMORA_BIND(Rec, field, C::I32Slider, std::int32_t, slider, nullptr)
#define BOX(Rec, field, box) VELMORA_BIND(Rec, field, C::CheckBox, std::int32_t, box, nullptr)
#define OPT(Rec, field, one, zero) VELMORA_BIND(Rec, field, C::Options, std::int32_t, one, zero)

// Fields in read-back order (see EffectEntry::fields).
constexpr FieldBinding kEcho[] = {
    F32(EchoParams, feedback, "sld_Echo_Feedback"),     F32(EchoParams, leftDelay, "sld_Echo_LeftDelay"),
    F32(EchoParams, rightDelay, "sld_Echo_RightDelay"), F32(EchoParams, wetDryMix, "sld_Echo_WetDry"),
    BOX(EchoParams, panDelay, "chkEcho_PanDelay"),
};

constexpr FieldBinding kChorus[] = {
    F32(ChorusParams, delay, "sld_Chorus_Delay"),
    F32(ChorusParams, depth, "sld_Chorus_Depth"),
    F32(ChorusParams, feedback, "sld_Chorus_Feedback"),
    F32(ChorusParams, frequency, "sld_Chorus_Frequency"),
    F32(ChorusParams, wetDryMix, "sld_Chorus_WetDry"),
    I32(ChorusParams, phase, "sld_Chorus_Phase"),
    OPT(ChorusParams, waveform, "opt_Chorus_Sine", "opt_Chorus_Triangle"),
};

constexpr FieldBinding kDistortion[] = {
    F32(DistortionParams, edge, "sld_Distortion_Edge"),
    F32(DistortionParams, gain, "sld_Distortion_Gain"),
    F32(DistortionParams, postEQBandwidth, "sld_Distortion_PostEQBandWidth"),
    F32(DistortionParams, postEQCenterFrequency, "sld_Distortion_PostEQCenterFrq"),
    F32(DistortionParams, preLowpassCutoff, "sld_Distortion_Prelow"),
};

constexpr FieldBinding kGargle[] = {
    I32(GargleParams, rateHz, "sld_Gargle_Rate"),
    OPT(GargleParams, waveShape, "Opt_Gargle_Square", "Opt_Gargle_Triangle"),
};

constexpr FieldBinding kParamEq[] = {
    F32(ParamEQParams, bandwidth, "sld_ParamEQ_BandWidth"),
    F32(ParamEQParams, center, "sld_ParamEQ_Center"),
    F32(ParamEQParams, gain, "sld_ParamEQ_Gain"),
};

constexpr FieldBinding kWaves[] = {
    F32(WavesReverbParams, highFreqRTRatio, "sld_Waves_HighFrq"),
    F32(WavesReverbParams, inGain, "sld_Waves_Gain"),
    F32(WavesReverbParams, reverbMix, "sld_Waves_ReverbMix"),
    F32(WavesReverbParams, reverbTime, "sld_Waves_ReverbTime"),
};

constexpr FieldBinding kCompressor[] = {
    F32(CompressorParams, attack, "sld_Compressor_Attack"),
    F32(CompressorParams, gain, "sld_Compressor_Gain"),
    F32(CompressorParams, predelay, "sld_Compressor_PreDelay"),
    F32(CompressorParams, ratio, "sld_Compressor_Ratio"),
    F32(CompressorParams, release, "sld_Compressor_Release"),
    F32(CompressorParams, threshold, "sld_Compressor_Threshold"),
};

constexpr FieldBinding kFlanger[] = {
    F32(FlangerParams, delay, "sld_Flanger_Delay"),
    F32(FlangerParams, depth, "sld_Flanger_Depth"),
    F32(FlangerParams, feedback, "sld_Flanger_Feedback"),
    F32(FlangerParams, frequency, "sld_Flanger_Freq"),
    F32(FlangerParams, wetDryMix, "sld_Flanger_WetDry"),
    I32(FlangerParams, phase, "sld_Flanger_Phase"),
    OPT(FlangerParams, waveform, "Opt_Flanger_Sine", "Opt_Flanger_Triangle"),
};

#undef OPT
#undef BOX
#undef I32
#undef F32
#undef VELMORA_BIND

constexpr std::array<EffectEntry, kEffectCount> kCatalogue{{
    {FxKind::Echo, GUID_DSFX_STANDARD_ECHO, IID_DirectSoundFXEcho, 2, "chkEcho", sizeof(EchoParams), kEcho},
    {FxKind::Chorus, GUID_DSFX_STANDARD_CHORUS, IID_DirectSoundFXChorus, 0, "chkChorus", sizeof(ChorusParams), kChorus},
    {FxKind::Distortion, GUID_DSFX_STANDARD_DISTORTION, IID_DirectSoundFXDistortion, 1, "chkDistortion",
     sizeof(DistortionParams), kDistortion},
    {FxKind::Gargle, GUID_DSFX_STANDARD_GARGLE, IID_DirectSoundFXGargle, 5, "chkGargle", sizeof(GargleParams), kGargle},
    {FxKind::ParamEq, GUID_DSFX_STANDARD_PARAMEQ, IID_DirectSoundFXParamEq, 6, "chkParamEQ", sizeof(ParamEQParams),
     kParamEq},
    {FxKind::WavesReverb, GUID_DSFX_WAVES_REVERB, IID_DirectSoundFXWavesReverb, 7, "chkWaves",
     sizeof(WavesReverbParams), kWaves},
    {FxKind::Compressor, GUID_DSFX_STANDARD_COMPRESSOR, IID_DirectSoundFXCompressor, 3, "chkCompressor",
     sizeof(CompressorParams), kCompressor},
    {FxKind::Flanger, GUID_DSFX_STANDARD_FLANGER, IID_DirectSoundFXFlanger, 4, "chkFlanger", sizeof(FlangerParams),
     kFlanger},
}};

// Each row sits at its own chain position, and its record is the variant's alternative there.
template <std::size_t... i>
constexpr bool rowsMatchRecords(std::index_sequence<i...>) {
  return ((kCatalogue[i].kind == static_cast<FxKind>(i) &&
           std::variant_alternative_t<i, AnyRecord>::kind == static_cast<FxKind>(i) &&
           kCatalogue[i].recordSize == sizeof(std::variant_alternative_t<i, AnyRecord>)) &&
          ...);
}
static_assert(rowsMatchRecords(std::make_index_sequence<kEffectCount>{}));

constexpr std::array<std::string_view, 9> kStatusLabels{
    "lblStatus(0)", "lblStatus(1)", "lblStatus(2)", "lblStatus(3)", "lblStatus(4)",
    "lblStatus(5)", "lblStatus(6)", "lblStatus(7)", "lblStatus(8)",
};

// Indexed by the result code, DSFXR_PRESENT (0) to DSFXR_UNKNOWN (5).
constexpr std::array<std::string_view, 6> kResultTexts{
    "PRESENT (DSFXR_PRESENT)",         "HARDWARE (DSFXR_LOCHARDWARE)", "SOFTWARE (DSFXR_LOCSOFTWARE)",
    "UNALLOCATED (DSFXR_UNALLOCATED)", "FAILED (DSFXR_FAILED)",        "UNKNOWN (DSFXR_UNKNOWN)",
};

template <std::size_t... i>
AnyRecord zeroRecordAt(std::size_t position, std::index_sequence<i...>) {
  AnyRecord record;
  (void)((position == i ? (record.emplace<i>(), true) : false) || ...);  // emplace<i>() value-initialises: all zero
  return record;
}

}  // namespace

std::span<const EffectEntry, kEffectCount> catalogue() { return kCatalogue; }

const EffectEntry& entryOf(ds::FxKind kind) { return kCatalogue[static_cast<std::size_t>(kind)]; }

const EffectEntry* findByClassId(std::string_view classId) {
  for (const EffectEntry& entry : kCatalogue)
    if (classId == entry.classId) return &entry;
  return nullptr;
}

std::string_view statusLabelName(int tabIndex) { return kStatusLabels.at(static_cast<std::size_t>(tabIndex)); }

AnyRecord zeroRecord(ds::FxKind kind) {
  return zeroRecordAt(static_cast<std::size_t>(kind), std::make_index_sequence<kEffectCount>{});
}

std::byte* recordBytes(AnyRecord& record) {
  return std::visit([](auto& r) { return reinterpret_cast<std::byte*>(&r); }, record);
}

const std::byte* recordBytes(const AnyRecord& record) {
  return std::visit([](const auto& r) { return reinterpret_cast<const std::byte*>(&r); }, record);
}

std::string_view effectResultText(std::int32_t result) {
  if (result < 0 || result >= static_cast<std::int32_t>(kResultTexts.size())) return kResultTexts[ds::DSFXR_UNKNOWN];
  return kResultTexts[static_cast<std::size_t>(result)];
}

}  // namespace velmora::effects
