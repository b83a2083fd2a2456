/*
 * Turns one tab's rows of the layout table into widgets and keeps each widget paired with its row;
 * lookup by name, placing and focus order all work from that list.
 */
#include "app/effect_page.h"

#include <QAbstractButton>
#include <algorithm>
#include <cstring>

namespace velmora::app {

EffectPage::EffectPage(int tabIndex, const Metrics& metrics) : tabIndex_(tabIndex), metrics_(metrics) {
  setObjectName(QStringLiteral("page(%1)").arg(tabIndex));
  for (const layout::Control& row : layout::controls()) {
    if (row.page != tabIndex) continue;
    // A frame's row must come before those of its children: control() searches only the widgets
    // made so far and would give them a null parent.
    QWidget* parent = row.frame ? control(row.frame) : this;
    QWidget* widget = createControl(row, parent);
    items_.push_back({&row, widget});
    if (row.kind == layout::Kind::OptionButton) {
      // The options of one page share one container: the page or its frame.
      if (!optionGroup_) {
        optionGroup_ = new QButtonGroup(this);
        optionGroup_->setExclusive(true);
      }
      optionGroup_->addButton(static_cast<QAbstractButton*>(widget));
    }
  }
  // The page's first two rows must be the enable box and the status label, in this order: the
  // casts are unchecked.
  enableBox_ = static_cast<QCheckBox*>(items_.at(0).widget);
  statusLabel_ = static_cast<QLabel*>(items_.at(1).widget);
  place(metrics.px(0, layout::kTabStripHeight));
}

QWidget* EffectPage::control(const char* name) const {
  for (const Item& item : items_)
    if (std::strcmp(item.row->name, name) == 0) return item.widget;
  return nullptr;
}

void EffectPage::place(QPoint origin) {
  for (const Item& item : items_) {
    const layout::Control* frame = item.row->frame ? layout::find(item.row->frame) : nullptr;
    // Qt places a child relative to its parent, so a framed control is offset by its frame's
    // corner, any other by the page's.
    const QPoint parentOrigin = frame ? metrics_.px(frame->left, frame->top) : origin;
    placeControl(*item.widget, *item.row, parentOrigin, metrics_);
  }
}

std::vector<QWidget*> EffectPage::focusOrder() const {
  std::vector<Item> focusable;
  std::copy_if(items_.begin(), items_.end(), std::back_inserter(focusable),
               [](const Item& item) { return item.row->focus >= 0; });
  std::sort(focusable.begin(), focusable.end(),
            [](const Item& a, const Item& b) { return a.row->focus < b.row->focus; });
  std::vector<QWidget*> order;
  for (const Item& item : focusable) order.push_back(item.widget);
  return order;
}

}  // namespace velmora::app
