// The window's controls that the audio handlers read and write.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QWidget>

namespace velmora::audio {

struct SoundControls {
  QWidget* window = nullptr;  // frmMain: parent of messages, owner of the native handle
  QComboBox* cmbDevices = nullptr;
  QLabel* statusLine = nullptr;  // lblmisc(0)
  QScrollBar* scrlVol = nullptr;
  QScrollBar* scrlBalance = nullptr;
  QPushButton* cmdPlay = nullptr;
  QPushButton* cmdStop = nullptr;
  QPushButton* cmdPause = nullptr;
  QCheckBox* chkLooping = nullptr;
  QTabWidget* TabBar1 = nullptr;
  QLabel* lblVol = nullptr;
  QLabel* lblBalance = nullptr;
};

// Enables or disables the six sound controls and then TabBar1, always all
// seven and in this order: scrlVol, scrlBalance, cmdPlay, cmdStop, cmdPause,
// chkLooping, TabBar1.
inline void setSoundControlsEnabled(const SoundControls& c, bool enabled) {
  for (QWidget* control :
       {static_cast<QWidget*>(c.scrlVol), static_cast<QWidget*>(c.scrlBalance), static_cast<QWidget*>(c.cmdPlay),
        static_cast<QWidget*>(c.cmdStop), static_cast<QWidget*>(c.cmdPause), static_cast<QWidget*>(c.chkLooping),
        static_cast<QWidget*>(c.TabBar1)})
    control->setEnabled(enabled);
}

}  // namespace velmora::audio
