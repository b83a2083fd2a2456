// What a screen reader learns about the window's controls: names that say
// what each control is, and the values of sliders and scroll bars in words.
#pragma once

#include <QString>

namespace velmora::app {

// A control that can say its value in words ("Left Delay: 10 ms", "75%").
class ValueWords {
 public:
  virtual QString valueWords() const = 0;

 protected:
  ~ValueWords() = default;
};

// Installs, once per process, the accessible views of the layout table's
// labels (named by their page and text), frames (groupings), the device list
// (named by its caption, its entry as the value) and of the
// sliders and scroll bars (their value in words as the accessible value and,
// since the desktop's accessibility bus carries no value text, also as the
// description).
void installAccessibility();

}  // namespace velmora::app
