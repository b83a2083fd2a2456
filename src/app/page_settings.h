// The effect pages' side of a settings file (platform/settings_file.h),
// worked out from the layout table and the rack's catalogue alone, without
// Qt, so that the window and velmora-render judge a file alike: what the
// pages' controls can hold, and the values they start with.
#pragma once

#include <string>

#include "platform/settings_file.h"

namespace velmora::app {

// Every enable box off and every page control at its design value, as the
// window starts.
ds::EffectSettings initialSettings();

// Why the pages cannot hold `settings`, empty when they can: a slider takes
// a whole number within its range, a check box or an option pair 0 or 1
// ("line 3: echo: leftDelay 500 is out of range (0 .. 10 on its slider)").
// A value out of range is refused, not clamped.
std::string whyPagesCannotHold(const ds::EffectSettings& settings);

}  // namespace velmora::app
