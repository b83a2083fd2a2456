// Makes the window's controls from their layout rows: the widget of the
// row's kind with its object name, text, value domain, design value and
// focus policy, placed at the row's twips converted to pixels.
#pragma once

#include <QPoint>
#include <QWidget>
#include <functional>

#include "app/layout.h"

namespace velmora::app {

// Twips to pixels at one logical dpi.
struct Metrics {
  double dpi = 96.0;
  int px(int twips) const { return layout::toPixels(twips, dpi); }
  QPoint px(int left, int top) const { return {px(left), px(top)}; }
};

// The logical dpi of the primary screen (96 when there is none).
Metrics screenMetrics();

// Creates the control of `row` as a child of `parent`, in its design state.
// Not for the tabbed container, which the window makes itself.
QWidget* createControl(const layout::Control& row, QWidget* parent);

// Gives a slider or scroll bar made by createControl the words for its
// positions (its accessible value; a slider's tooltip too). Sliders start
// with the words of their effect field ("Left Delay: 10 ms").
void setValueWords(QWidget& control, std::function<QString(int)> words);

// Moves the control to its row's place. `origin` is where the parent's
// top-left corner lies in the row's coordinates, in pixels: (0, 0) for the
// window, the page's place on TabBar1 for a page, the frame's place on
// TabBar1 for a frame's children.
// Labels keep the size of their text; every other control gets the row's size.
void placeControl(QWidget& control, const layout::Control& row, QPoint origin, const Metrics& metrics);

}  // namespace velmora::app
