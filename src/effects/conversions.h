// Value conversions between parameter records and the effect pages' controls.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora::effects {

// A float record field as a slider position: the nearest integer, a value
// exactly halfway going to the even neighbour (2.5 -> 2, 3.5 -> 4,
// -0.5 -> 0). Empty when there is no 32-bit result (not a number, or beyond
// -2147483648..2147483647).
std::optional<std::int32_t> toSliderPosition(float value);

// A slider position as a float record field. Exact for every position of the
// pages' sliders (|position| < 2^24).
inline float fromSliderPosition(std::int32_t position) { return static_cast<float>(position); }

// An int32 record field as a 16-bit check box value; empty outside -32768..32767.
std::optional<std::int16_t> toCheckBoxValue(std::int32_t value);

}  // namespace velmora::effects
