#include "app/effect_panel.h"

#include <QApplication>
#include <QEvent>
#include <QProxyStyle>
#include <QStackedWidget>
#include <QStyleOptionTab>
#include <QTabBar>

namespace velmora::app {
namespace {

// Tabs of a fixed height and a narrow margin, so that all nine captions fit
// in one row of the panel's width.
class TabStripStyle final : public QProxyStyle {
 public:
  TabStripStyle(int tabHeightPx, QObject* owner)
      : QProxyStyle(QApplication::style()->name()), tabHeightPx_(tabHeightPx) {
    setParent(owner);
  }

  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    if (metric == PM_TabBarTabHSpace) return 12;  // px of margin around a caption, both sides together
    if (metric == PM_TabBarTabVSpace) return 4;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override {
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type == CT_TabBarTab) result.setHeight(tabHeightPx_);
    return result;
  }

 private:
  int tabHeightPx_;
};

}  // namespace

EffectPanel::EffectPanel(const Metrics& metrics, QWidget* parent) : QTabWidget(parent), metrics_(metrics) {
  setObjectName(QStringLiteral("TabBar1"));
  QTabBar* strip = tabBar();
  // The tab strip is the panel's one stop in the focus order; the panel itself
  // (which would hand its focus to the strip a second time) takes none.
  setFocusPolicy(Qt::NoFocus);          // also handed on to the strip...
  strip->setFocusPolicy(Qt::TabFocus);  // ...which takes it back
  strip->setStyle(new TabStripStyle(metrics.px(layout::kTabStripHeight), this));
  strip->setUsesScrollButtons(false);
  strip->setElideMode(Qt::ElideNone);
  strip->setExpanding(false);
  strip->setDrawBase(true);

  for (int k = 0; k < layout::kTabCount; ++k) {
    pages_[k] = new EffectPage(k, metrics);
    addTab(pages_[k], QString::fromUtf8(layout::kTabCaptions[k]));  // the panel owns the page
  }
  setCurrentIndex(layout::kInitialTab);

  pageArea_ = findChild<QStackedWidget*>(QString(), Qt::FindDirectChildrenOnly);
  if (pageArea_) pageArea_->installEventFilter(this);
}

bool EffectPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == pageArea_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) placePages();
  return QTabWidget::eventFilter(watched, event);
}

void EffectPanel::placePages() {
  // Every page fills the page area, whose corner is the pages' origin on the panel.
  const QPoint origin = pageArea_->geometry().topLeft();
  for (EffectPage* page : pages_) page->place(origin);
}

std::vector<QWidget*> EffectPanel::focusOrder() const {
  std::vector<QWidget*> order{tabBar()};
  for (const EffectPage* page : pages_) {
    const std::vector<QWidget*> controls = page->focusOrder();
    order.insert(order.end(), controls.begin(), controls.end());
  }
  return order;
}

}  // namespace velmora::app
