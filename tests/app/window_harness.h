// A frmMain under test: its platform injected (a fake or the offline
// engine), its messages caught instead of shown, and the end of the program
// recorded instead of done.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QScrollBar>
#include <QSlider>
#include <QTabBar>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "app/frm_main.h"
#include "platform/platform_objects.h"
#include "support/fake_platform.h"
#include "ui/controls.h"

namespace velmora::test {

struct WindowHarness {
  std::vector<ui::Message> messages;
  int programEnds = 0;
  std::unique_ptr<app::frmMain> window;

  explicit WindowHarness(audio::RootFactory makeRoot, QString programFolder = {}) {
    ui::setMessageHook([this](const ui::Message& m) { messages.push_back(m); });
    window = std::make_unique<app::frmMain>(
        app::frmMain::Options{std::move(makeRoot), [this] { ++programEnds; }, std::move(programFolder)});
  }
  ~WindowHarness() {
    window.reset();
    ui::setMessageHook(nullptr);
  }
  WindowHarness(const WindowHarness&) = delete;
  WindowHarness& operator=(const WindowHarness&) = delete;

  template <class T = QWidget>
  T* control(const std::string& name) const {
    return window->findChild<T*>(QString::fromStdString(name));
  }
  QAbstractButton* button(const std::string& name) const { return control<QAbstractButton>(name); }
  void click(const std::string& name) const { button(name)->click(); }
  QString text(const std::string& name) const { return control<QLabel>(name)->text(); }
  audio::AudioState& state() const { return window->audioState(); }
};

// A fixture: the window on a fake platform with two outputs, shown.
class ShownWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = FakePlatform::make();
    fake->setOutputs({"Speakers", "Headphones"});
    harness = std::make_unique<WindowHarness>(fake->rootFactory());
    harness->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(harness->window.get()));
  }
  app::frmMain& window() { return *harness->window; }

  std::shared_ptr<FakePlatform> fake;
  std::unique_ptr<WindowHarness> harness;
};

// A root factory on an offline sound system.
inline audio::RootFactory offlineRoots(std::shared_ptr<ds::OfflineSystem> offline) {
  return [offline](std::shared_ptr<ds::DirectX8>& out) { return ds::createDirectX8(out, offline); };
}

}  // namespace velmora::test
