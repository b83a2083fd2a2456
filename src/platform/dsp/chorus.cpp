/*
 * Turns chorus records into settings for the shared delay core: prepare starts from the defaults,
 * setParams passes on later records.
 */
#include "platform/dsp/chorus.h"

namespace velmora::dsp {

void Chorus::prepare(double sampleRate, int maxBlock, int numChannels) {
  core_.prepare(sampleRate, maxBlock, numChannels,
                ModulatedDelaySettings::from(ds::defaults<ds::ChorusParams>()));
}

void Chorus::setParams(const ds::ChorusParams& params) {
  core_.setParams(ModulatedDelaySettings::from(params));
}

}  // namespace velmora::dsp
