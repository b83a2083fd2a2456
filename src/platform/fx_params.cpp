/*
 * Checks a parameter record field by field against its description, editing a private copy that is
 * written out only once every field has passed. The first refused field ends the check, while a
 * clamped one lets it go on.
 */
#include "platform/fx_params.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace velmora::ds {
namespace {

std::string formatNumber(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

}  // namespace

Status acceptRecord(const dsp::EffectDescription& fx, const void* in, void* out, double sampleRate,
                    std::vector<std::string>* adjusted) {
  dsp::AnyRecord held;
  // Copying the whole record first keeps bytes that no field describes, and lets in and out be the
  // same memory.
  std::memcpy(held.bytes.data(), in, fx.recordSize);
  bool clamped = false;
  for (const dsp::FieldDescription& f : fx.fields) {
    const double v = dsp::readField(f, in);
    if (f.type == dsp::FieldType::Enum) {
      if (v < f.min || v > f.max)
        return Status::failure(DSERR_INVALIDPARAM,
                               std::string(f.name) + " " + formatNumber(v) + " is not one of its values");
      continue;
    }
    // Must come before the clamp, which would turn an infinity into a range end.
    if (!std::isfinite(v)) return Status::failure(DSERR_INVALIDPARAM, std::string(f.name) + " is not a finite number");
    double lo = f.min, hi = f.max;
    // At 44100 Hz the upper end is at most 14700.
    if (f.clampToThirdOfRate) hi = std::min(hi, std::floor(sampleRate / 3.0));
    if (f.type == dsp::FieldType::F32) {  // the ends as the record can hold them: 0.01f is not below 0.01f
      lo = static_cast<float>(lo);
      hi = static_cast<float>(hi);
    }
    const double c = std::clamp(v, lo, hi);
    if (c != v) {
      dsp::writeField(f, held.bytes.data(), c);
      clamped = true;
      if (adjusted)
        adjusted->push_back(std::string(f.name) + " " + formatNumber(v) + " adjusted to " +
                            formatNumber(dsp::readField(f, held.bytes.data())));
    }
  }
  std::memcpy(out, held.bytes.data(), fx.recordSize);
  return Status::success(clamped ? S_ADJUSTED : DS_OK);
}

}  // namespace velmora::ds
