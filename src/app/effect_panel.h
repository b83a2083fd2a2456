// TabBar1: the tabbed effect panel. Nine text tabs in one row along the top
// edge, 300 twips high, all visible at once; one page on show at a time.
// While the panel is disabled neither its tabs nor its page controls
// respond, and the page on show stays visible.
#pragma once

#include <QTabWidget>
#include <array>
#include <vector>

#include "app/effect_page.h"

namespace velmora::app {

class EffectPanel final : public QTabWidget {
 public:
  EffectPanel(const Metrics& metrics, QWidget* parent);

  EffectPage* page(int tabIndex) const { return pages_.at(tabIndex); }
  // The tab strip, then the controls of every page in tab order; only those
  // of the page on show can take the focus.
  std::vector<QWidget*> focusOrder() const;

 protected:
  // Keeps the page controls at their places on the panel whenever the page
  // area moves within it (style, font, first show).
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void placePages();

  Metrics metrics_;
  std::array<EffectPage*, layout::kTabCount> pages_{};
  QWidget* pageArea_ = nullptr;
};

}  // namespace velmora::app
