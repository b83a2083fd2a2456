// Conversions from user units to what the effects compute with. Any thread;
// no state.
//
//   dbToGain(db)          decibels to a linear amplitude gain
//   msToFrames(ms, rate)  milliseconds to frames (fractional; round at the caller)
#pragma once

#include <cmath>

namespace velmora::dsp {

inline double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

inline double msToFrames(double ms, double sampleRate) { return ms * sampleRate / 1000.0; }

}  // namespace velmora::dsp
