// The eight effects: every effect's header, and their descriptions in chain
// order (the order of FxKind). The one list of them; everything else that
// goes over all effects goes over allEffects() (description.h).
#pragma once

#include <array>

#include "platform/dsp/compressor.h"
#include "platform/dsp/description.h"
#include "platform/dsp/distortion.h"
#include "platform/dsp/echo.h"
#include "platform/dsp/fdn_reverb.h"
#include "platform/dsp/gargle.h"
#include "platform/dsp/modulated_delay.h"
#include "platform/dsp/param_eq.h"

namespace velmora::dsp {

inline constexpr std::array<const EffectDescription*, kFxKindCount> kChain{
    &kEchoDescription,    &kChorusDescription,      &kDistortionDescription, &kGargleDescription,
    &kParamEqDescription, &kWavesReverbDescription, &kCompressorDescription, &kFlangerDescription,
};

}  // namespace velmora::dsp
