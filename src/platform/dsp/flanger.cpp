/*
 * Converts flanger parameters to the shared core's settings and forwards them, keeping no copy.
 */
#include "platform/dsp/flanger.h"

namespace velmora::dsp {

void Flanger::prepare(double sampleRate, int maxBlock, int numChannels) {
  // Passes the defaults, not the parameters last set.
  core_.prepare(sampleRate, maxBlock, numChannels,
                ModulatedDelaySettings::from(ds::defaults<ds::FlangerParams>()));
}

void Flanger::setParams(const ds::FlangerParams& params) {
  core_.setParams(ModulatedDelaySettings::from(params));
}

}  // namespace velmora::dsp
