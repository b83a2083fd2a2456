// The values of the window's sliders and scroll bars as words, for their
// tooltips and for screen readers.
#pragma once

#include <QString>
#include <cstdint>

namespace velmora::app {

// A slider's value as the effect holds it, with the unit of its record field:
// "Left Delay: 10 ms". When the effect would clamp the position, both:
// "High Freq RT Ratio: 1 -> 0.999". `sampleRate` is that of the buffer the
// effect works on, for the fields limited to a third of it; 0 when unknown
// (those limits are then left out). Empty for a name that is no effect slider.
QString sliderValueText(const char* sliderName, int position, double sampleRate = 0);

}  // namespace velmora::app
