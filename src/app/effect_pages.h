// The nine pages of the effect panel TabBar1, one class each. A page makes
// its controls from its rows of the layout table: the enable box, the
// status label, the captioned sliders and, on some pages, an option pair
// (one exclusive group per container) or the pan-delay box. No page control
// is connected to any handler: the effect rack reads and writes them by
// object name.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QWidget>
#include <memory>
#include <vector>

#include "app/control_builder.h"

namespace velmora::app {

class EffectPage : public QWidget {
 public:
  int tabIndex() const { return tabIndex_; }
  QCheckBox* enableBox() const { return enableBox_; }
  QLabel* statusLabel() const { return statusLabel_; }

  // Places the controls for a page whose top-left corner lies at `origin`
  // (pixels) on TabBar1, so that each shows at its place on TabBar1.
  void place(QPoint origin);
  // The controls that take the keyboard focus, in focus order.
  std::vector<QWidget*> focusOrder() const;

 protected:
  EffectPage(int tabIndex, const Metrics& metrics);
  // The page's option pair, or nullptr on a page without one.
  QButtonGroup* optionGroup() const { return optionGroup_; }
  QWidget* control(const char* name) const;

 private:
  struct Item {
    const layout::Control* row;
    QWidget* widget;
  };
  int tabIndex_;
  Metrics metrics_;
  std::vector<Item> items_;
  QCheckBox* enableBox_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QButtonGroup* optionGroup_ = nullptr;
};

class ChorusPage final : public EffectPage {
 public:
  explicit ChorusPage(const Metrics& m) : EffectPage(0, m) {}
  QButtonGroup* waveForm() const { return optionGroup(); }  // sine, triangle
};

class DistortionPage final : public EffectPage {
 public:
  explicit DistortionPage(const Metrics& m) : EffectPage(1, m) {}
};

class EchoPage final : public EffectPage {
 public:
  explicit EchoPage(const Metrics& m) : EffectPage(2, m) {}
  QCheckBox* panDelay() const { return static_cast<QCheckBox*>(control("chkEcho_PanDelay")); }
};

class CompressorPage final : public EffectPage {
 public:
  explicit CompressorPage(const Metrics& m) : EffectPage(3, m) {}
};

class FlangerPage final : public EffectPage {
 public:
  explicit FlangerPage(const Metrics& m) : EffectPage(4, m) {}
  QButtonGroup* waveForm() const { return optionGroup(); }  // in Frame1: sine, triangle
};

class GarglePage final : public EffectPage {
 public:
  explicit GarglePage(const Metrics& m) : EffectPage(5, m) {}
  QButtonGroup* waveShape() const { return optionGroup(); }  // in Frame2: square, triangle
};

class ParamEqPage final : public EffectPage {
 public:
  explicit ParamEqPage(const Metrics& m) : EffectPage(6, m) {}
};

class WavesPage final : public EffectPage {
 public:
  explicit WavesPage(const Metrics& m) : EffectPage(7, m) {}
};

// Belongs to no effect: its box and label are never read or written.
class NullPage final : public EffectPage {
 public:
  explicit NullPage(const Metrics& m) : EffectPage(8, m) {}
};

// The page of a tab index, 0..8.
std::unique_ptr<EffectPage> makeEffectPage(int tabIndex, const Metrics& metrics);

}  // namespace velmora::app
