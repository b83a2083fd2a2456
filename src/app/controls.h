// The ui/ helpers (ui/controls.h) under the window's own namespace, as the
// window's code and its tests call them. Code outside app/ includes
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
