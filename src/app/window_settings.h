// The window's effect settings (platform/settings_file.h) and its pages:
// read from the eight enable boxes and the page controls, and set into them
// as a user sets them (what they can hold: app/page_settings.h).
//
// [main] All of it runs on the window's thread.
#pragma once

#include <QString>
#include <QWidget>

#include "platform/settings_file.h"

namespace velmora::app {

// The enable boxes (on unless unchecked) and every page control as they are now.
ds::EffectSettings settingsOfPages(QWidget& window);

// Sets the enable boxes, sliders, option buttons and check box to
// `settings` the way a user does: each control's own change events run.
void setPages(QWidget& window, const ds::EffectSettings& settings);

}  // namespace velmora::app
