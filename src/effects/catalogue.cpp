/*
 * Holds the constant table that ties effect fields to the names of window controls, and looks up
 * its rows, status label names and result texts. During compilation bind finds a field by name,
 * entry joins an effect's bindings to its tab and enable box, and rowsAreWhole checks the finished
 * table. catalogue hands the rows out in chain order and entryOf uses an effect's kind as an index
 * into the same rows, so row order and kind values must agree. The tables are constant, so lookups
 * need no set-up call.
 */
#include "effects/catalogue.h"

#include "platform/dsound.h"

namespace velmora::effects {
namespace {

using C = Conversion;

// Binds the field `name` of `fx` to its control. A name the effect lacks, or a
// conversion that does not fit the field, makes the table fail to compile.
constexpr FieldBinding bind(const dsp::EffectDescription& fx, std::string_view name, Conversion conversion,
                            const char* control, const char* zeroOption = nullptr) {
  for (const dsp::FieldDescription& f : fx.fields) {
    if (name != f.name) continue;
    const bool fits = [&] {
      switch (conversion) {
        case C::F32Slider: return f.type == dsp::FieldType::F32;
        // Enumerated fields pass too as long as they are not toggles, which lets a field such as
        // phase sit on a slider.
        case C::I32Slider: return f.type != dsp::FieldType::F32 && !f.toggle;
        case C::CheckBox: return f.toggle;
        // The range must be exactly 0 to 1, since a pair of option buttons can stand for two
        // values and settingsOfPages writes 1 or 0 for them.
        case C::Options: return f.type == dsp::FieldType::Enum && f.min == 0 && f.max == 1 && !f.toggle;
      }
      return false;
    }();
    // The second control name must be given for Options and left out for the other conversions.
    // The throw cannot be evaluated in a constant expression, so a mismatch stops the build.
    if (!fits || (conversion == C::Options) != (zeroOption != nullptr)) throw "conversion does not fit the field";
    // Keeps the address of the description's own field, not of a copy; bindsEveryFieldOnce
    // compares these addresses.
    return {&f, conversion, control, zeroOption};
  }
  throw "the effect has no such field";
}

// Every field of the effect bound exactly once.
constexpr bool bindsEveryFieldOnce(const dsp::EffectDescription& fx, std::span<const FieldBinding> bindings) {
  // Equal sizes together with one match per field also rule out stray bindings. With five echo
  // fields, binding feedback twice and leaving out panDelay keeps the size at 5, but feedback then
  // counts 2 and the check fails.
  if (bindings.size() != fx.fields.size() || bindings.size() > kMaxFields) return false;
  for (const dsp::FieldDescription& f : fx.fields) {
    int times = 0;
    for (const FieldBinding& b : bindings) times += b.field == &f ? 1 : 0;
    if (times != 1) return false;
  }
  return true;
}

// Fields in read-back order (see EffectEntry::fields).
constexpr const dsp::EffectDescription& kEchoFx = dsp::kEchoDescription;
// The position in this array matters: settingsOfPages and setPages use it to pick the matching
// FieldControls. The array is passed to entry as a span, which does not own its elements, so it
// has to live as long as the catalogue.
constexpr FieldBinding kEcho[] = {
    bind(kEchoFx, "feedback", C::F32Slider, "sld_Echo_Feedback"),
    bind(kEchoFx, "leftDelay", C::F32Slider, "sld_Echo_LeftDelay"),
    bind(kEchoFx, "rightDelay", C::F32Slider, "sld_Echo_RightDelay"),
    bind(kEchoFx, "wetDryMix", C::F32Slider, "sld_Echo_WetDry"),
    bind(kEchoFx, "panDelay", C::CheckBox, "chkEcho_PanDelay"),
};

constexpr const dsp::EffectDescription& kChorusFx = dsp::kChorusDescription;
constexpr FieldBinding kChorus[] = {
    bind(kChorusFx, "delay", C::F32Slider, "sld_Chorus_Delay"),
    bind(kChorusFx, "depth", C::F32Slider, "sld_Chorus_Depth"),
    bind(kChorusFx, "feedback", C::F32Slider, "sld_Chorus_Feedback"),
    bind(kChorusFx, "frequency", C::F32Slider, "sld_Chorus_Frequency"),
    bind(kChorusFx, "wetDryMix", C::F32Slider, "sld_Chorus_WetDry"),
    bind(kChorusFx, "phase", C::I32Slider, "sld_Chorus_Phase"),
    bind(kChorusFx, "waveform", C::Options, "opt_Chorus_Sine", "opt_Chorus_Triangle"),
};

constexpr const dsp::EffectDescription& kDistortionFx = dsp::kDistortionDescription;
constexpr FieldBinding kDistortion[] = {
    bind(kDistortionFx, "edge", C::F32Slider, "sld_Distortion_Edge"),
    bind(kDistortionFx, "gain", C::F32Slider, "sld_Distortion_Gain"),
    bind(kDistortionFx, "postEQBandwidth", C::F32Slider, "sld_Distortion_PostEQBandWidth"),
    bind(kDistortionFx, "postEQCenterFrequency", C::F32Slider, "sld_Distortion_PostEQCenterFrq"),
    bind(kDistortionFx, "preLowpassCutoff", C::F32Slider, "sld_Distortion_Prelow"),
};

constexpr const dsp::EffectDescription& kGargleFx = dsp::kGargleDescription;
// The rate is bound as I32Slider, so bind accepts it just because its field is not F32.
constexpr FieldBinding kGargle[] = {
    bind(kGargleFx, "rateHz", C::I32Slider, "sld_Gargle_Rate"),
    bind(kGargleFx, "waveShape", C::Options, "Opt_Gargle_Square", "Opt_Gargle_Triangle"),
};

constexpr const dsp::EffectDescription& kParamEqFx = dsp::kParamEqDescription;
constexpr FieldBinding kParamEq[] = {
    bind(kParamEqFx, "bandwidth", C::F32Slider, "sld_ParamEQ_BandWidth"),
    bind(kParamEqFx, "center", C::F32Slider, "sld_ParamEQ_Center"),
    bind(kParamEqFx, "gain", C::F32Slider, "sld_ParamEQ_Gain"),
};

constexpr const dsp::EffectDescription& kWavesFx = dsp::kWavesReverbDescription;
constexpr FieldBinding kWaves[] = {
    bind(kWavesFx, "highFreqRTRatio", C::F32Slider, "sld_Waves_HighFrq"),
    bind(kWavesFx, "inGain", C::F32Slider, "sld_Waves_Gain"),
    bind(kWavesFx, "reverbMix", C::F32Slider, "sld_Waves_ReverbMix"),
    bind(kWavesFx, "reverbTime", C::F32Slider, "sld_Waves_ReverbTime"),
};

constexpr const dsp::EffectDescription& kCompressorFx = dsp::kCompressorDescription;
constexpr FieldBinding kCompressor[] = {
    bind(kCompressorFx, "attack", C::F32Slider, "sld_Compressor_Attack"),
    bind(kCompressorFx, "gain", C::F32Slider, "sld_Compressor_Gain"),
    bind(kCompressorFx, "predelay", C::F32Slider, "sld_Compressor_PreDelay"),
    bind(kCompressorFx, "ratio", C::F32Slider, "sld_Compressor_Ratio"),
    bind(kCompressorFx, "release", C::F32Slider, "sld_Compressor_Release"),
    bind(kCompressorFx, "threshold", C::F32Slider, "sld_Compressor_Threshold"),
};

constexpr const dsp::EffectDescription& kFlangerFx = dsp::kFlangerDescription;
constexpr FieldBinding kFlanger[] = {
    bind(kFlangerFx, "delay", C::F32Slider, "sld_Flanger_Delay"),
    bind(kFlangerFx, "depth", C::F32Slider, "sld_Flanger_Depth"),
    bind(kFlangerFx, "feedback", C::F32Slider, "sld_Flanger_Feedback"),
    bind(kFlangerFx, "frequency", C::F32Slider, "sld_Flanger_Freq"),
    bind(kFlangerFx, "wetDryMix", C::F32Slider, "sld_Flanger_WetDry"),
    bind(kFlangerFx, "phase", C::I32Slider, "sld_Flanger_Phase"),
    bind(kFlangerFx, "waveform", C::Options, "Opt_Flanger_Sine", "Opt_Flanger_Triangle"),
};

constexpr EffectEntry entry(const dsp::EffectDescription& fx, int tabIndex, const char* enableBox,
                            std::span<const FieldBinding> fields) {
  // The kind is taken from the description itself, so a row cannot name one effect and carry the
  // kind of another.
  return {&fx, fx.kind, tabIndex, enableBox, fields};
}

// Rows stand in chain order while the second argument is the tab, and the two differ: echo is row
// 0 but tab 2, chorus is row 1 but tab 0. Moving a tab means changing its number, not the row's
// place.
constexpr std::array<EffectEntry, kEffectCount> kCatalogue{{
    entry(kEchoFx, 2, "chkEcho", kEcho),
    entry(kChorusFx, 0, "chkChorus", kChorus),
    entry(kDistortionFx, 1, "chkDistortion", kDistortion),
    entry(kGargleFx, 5, "chkGargle", kGargle),
    entry(kParamEqFx, 6, "chkParamEQ", kParamEq),
    entry(kWavesFx, 7, "chkWaves", kWaves),
    entry(kCompressorFx, 3, "chkCompressor", kCompressor),
    entry(kFlangerFx, 4, "chkFlanger", kFlanger),
}};

// Each row sits at its own chain position and binds every field of its record once.
constexpr bool rowsAreWhole() {
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    const EffectEntry& row = kCatalogue[i];
    // Compares addresses, so a row has to refer to the very description object that the chain
    // lists at this position.
    if (row.effect != dsp::kChain[i] || !bindsEveryFieldOnce(*row.effect, row.fields)) return false;
  }
  return true;
}
// Swapping two rows or dropping a binding stops the build here, before a lookup could return the
// wrong row.
static_assert(rowsAreWhole());

constexpr std::array<std::string_view, 9> kStatusLabels{
    "lblStatus(0)", "lblStatus(1)", "lblStatus(2)", "lblStatus(3)", "lblStatus(4)",
    "lblStatus(5)", "lblStatus(6)", "lblStatus(7)", "lblStatus(8)",
};

// Indexed by the result code, DSFXR_PRESENT (0) to DSFXR_UNKNOWN (5).
constexpr std::array<std::string_view, 6> kResultTexts{
    "PRESENT (DSFXR_PRESENT)",         "HARDWARE (DSFXR_LOCHARDWARE)", "SOFTWARE (DSFXR_LOCSOFTWARE)",
    "UNALLOCATED (DSFXR_UNALLOCATED)", "FAILED (DSFXR_FAILED)",        "UNKNOWN (DSFXR_UNKNOWN)",
};

}  // namespace

std::span<const EffectEntry, kEffectCount> catalogue() { return kCatalogue; }

// The index is not range-checked, so kind must be the position of a row in the table.
const EffectEntry& entryOf(dsp::FxKind kind) { return kCatalogue[static_cast<std::size_t>(kind)]; }

// at() throws std::out_of_range past the ninth label; a negative index becomes a very large
// unsigned number in the cast and throws as well.
std::string_view statusLabelName(int tabIndex) { return kStatusLabels.at(static_cast<std::size_t>(tabIndex)); }

std::string_view effectResultText(std::int32_t result) {
  // Codes outside the table, such as -1 or 6, get the UNKNOWN text. The test is made on the signed
  // value, before the cast below could turn a negative code into a huge index.
  if (result < 0 || result >= static_cast<std::int32_t>(kResultTexts.size())) return kResultTexts[ds::DSFXR_UNKNOWN];
  return kResultTexts[static_cast<std::size_t>(result)];
}

}  // namespace velmora::effects
