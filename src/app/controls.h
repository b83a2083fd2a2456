// The ui/ helpers (ui/controls.h) under the window's own namespace, for the
// end-to-end tests that still call them so. Everything else includes
// "ui/controls.h" and writes ui::.
#pragma once

#include "ui/controls.h"

namespace velmora::app {

using ui::checkBoxValue;
using ui::Message;
using ui::setCaption;
using ui::setCheckBoxValue;
using ui::setMessageHook;
using ui::showMessage;

}  // namespace velmora::app
