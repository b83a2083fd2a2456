#include "effects/conversions.h"

#include <cmath>
#include <limits>

namespace velmora::effects {

std::optional<std::int32_t> toSliderPosition(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  // Round half to even by hand, so the result does not hang on the
  // floating-point environment's rounding mode.
  const double x = value;
  const double below = std::floor(x);
  const double fraction = x - below;
  double nearest = below + 1.0;
  if (fraction < 0.5 || (fraction == 0.5 && std::fmod(below, 2.0) == 0.0)) nearest = below;
  if (nearest < std::numeric_limits<std::int32_t>::min() || nearest > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(nearest);
}

std::optional<std::int16_t> toCheckBoxValue(std::int32_t value) {
  if (value < std::numeric_limits<std::int16_t>::min() || value > std::numeric_limits<std::int16_t>::max())
    return std::nullopt;
  return static_cast<std::int16_t>(value);
}

}  // namespace velmora::effects
