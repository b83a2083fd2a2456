// The platform's check of a parameter record, worked out from the effect's
// description (platform/dsp/description.h: fields, ranges, defaults; the
// records themselves and their identifiers are in each effect's header,
// platform/dsp/effects.h lists them).
#pragma once

#include <string>
#include <vector>

#include "platform/dsp/effects.h"
#include "platform/result.h"

namespace velmora::ds {

// The accepted-values rule. Checks `in` (recordSize bytes) for a buffer of
// the given sample rate and writes the record the effect holds into `out`:
//  - a non-finite number, or an enumerated field outside its set: refused
//    with DSERR_INVALIDPARAM, `out` untouched;
//  - a number outside its range (or above a third of the sample rate where
//    the field says so): clamped to the nearest end, result S_ADJUSTED;
//  - otherwise copied as is, DS_OK.
// When `adjusted` is given, each clamp appends "leftDelay 0 adjusted to 1".
Status acceptRecord(const dsp::EffectDescription& fx, const void* in, void* out, double sampleRate,
                    std::vector<std::string>* adjusted = nullptr);

}  // namespace velmora::ds
