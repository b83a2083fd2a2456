// The ui/ helpers under the window's namespace, for code written against
// app:: before they moved to ui/. New code includes "ui/controls.h".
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
