// One page of the effect panel TabBar1; the nine differ only in their rows
// of the layout table, which the page turns into its controls: the enable
// box, the status label, the captioned sliders and, on some pages, an option
// pair (one exclusive group per container) or the pan-delay box. Page 8
// belongs to no effect: its box and label are never read or written. No page
// control is connected to any handler: the effect rack reads and writes them
// by object name.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QWidget>
#include <vector>

#include "app/control_builder.h"

namespace velmora::app {

class EffectPage final : public QWidget {
 public:
  // The page of a tab index, 0..8 (layout::kTabCount pages).
  EffectPage(int tabIndex, const Metrics& metrics);

  int tabIndex() const { return tabIndex_; }
  QCheckBox* enableBox() const { return enableBox_; }
  QLabel* statusLabel() const { return statusLabel_; }

  // Places the controls for a page whose top-left corner lies at `origin`
  // (pixels) on TabBar1, so that each shows at its place on TabBar1.
  void place(QPoint origin);
  // The controls that take the keyboard focus, in focus order.
  std::vector<QWidget*> focusOrder() const;

 private:
  struct Item {
    const layout::Control* row;
    QWidget* widget;
  };
  QWidget* control(const char* name) const;

  int tabIndex_;
  Metrics metrics_;
  std::vector<Item> items_;
  QCheckBox* enableBox_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QButtonGroup* optionGroup_ = nullptr;  // the page's option pair, if it has one
};

}  // namespace velmora::app
