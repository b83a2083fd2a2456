// A plain widget holding the effect pages' controls under their object names,
// with the window's design values: what the rack needs from a window, without
// the window itself. Also helpers to look controls up and to watch status
// label writes.
#pragma once

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QSlider>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

#include "ui/controls.h"

namespace velmora::test {

struct SliderDesign {
  // Holds string literals, so the pointers stay valid for the whole run.
  const char* name;
  int min, max, initial;
};

// Name, minimum, maximum and initial position of the 35 sliders.
inline const std::vector<SliderDesign>& sliderDesigns() {
  // Being a static in an inline function, this is one vector shared by every file that includes
  // the header. It is built at the first call, and callers hold a reference to it, not a copy.
  static const std::vector<SliderDesign> designs{
      {"sld_Echo_WetDry", 0, 10, 10},
      {"sld_Echo_Feedback", 0, 10, 10},
      {"sld_Echo_LeftDelay", 0, 10, 10},
      {"sld_Echo_RightDelay", 0, 10, 10},
      {"sld_Chorus_WetDry", 0, 100, 50},
      {"sld_Chorus_Depth", 0, 100, 10},
      {"sld_Chorus_Feedback", -99, 99, 24},
      {"sld_Chorus_Frequency", 0, 10, 1},
      {"sld_Chorus_Delay", 0, 20, 16},
      {"sld_Chorus_Phase", 0, 4, 3},
      {"sld_Distortion_Gain", -60, 0, -18},
      {"sld_Distortion_Edge", 0, 100, 15},
      {"sld_Distortion_PostEQCenterFrq", 100, 8000, 2394},
      {"sld_Distortion_PostEQBandWidth", 100, 8000, 2380},
      {"sld_Distortion_Prelow", 100, 8000, 8000},
      {"sld_Gargle_Rate", 1, 1000, 19},
      {"sld_ParamEQ_Center", 80, 16000, 7970},
      {"sld_ParamEQ_BandWidth", 1, 36, 12},
      {"sld_ParamEQ_Gain", -15, 15, 0},
      {"sld_Waves_Gain", -96, 0, 0},
      {"sld_Waves_ReverbMix", -96, 0, 0},
      {"sld_Waves_ReverbTime", 1, 3000, 1000},
      {"sld_Waves_HighFrq", 1, 999, 1},
      {"sld_Compressor_Gain", -60, 60, 0},
      {"sld_Compressor_Attack", 1, 500, 9},
      {"sld_Compressor_Release", 50, 3000, 193},
      {"sld_Compressor_Threshold", -60, 0, -20},
      {"sld_Compressor_Ratio", 1, 100, 3},
      {"sld_Compressor_PreDelay", 0, 4, 4},
      {"sld_Flanger_WetDry", 0, 100, 50},
      {"sld_Flanger_Depth", 0, 100, 100},
      {"sld_Flanger_Feedback", -99, 99, -50},
      {"sld_Flanger_Freq", 0, 10, 0},
      {"sld_Flanger_Delay", 0, 4, 2},
      {"sld_Flanger_Phase", 0, 4, 2},
  };
  return designs;
}

// chkEcho_PanDelay is left out because it is a setting of the echo page, not a switch for an
// effect. A loop over this array therefore touches the effect switches alone.
inline const char* const kEnableBoxes[] = {"chkChorus",  "chkDistortion", "chkEcho",    "chkCompressor",
                                           "chkFlanger", "chkGargle",     "chkParamEQ", "chkWaves"};

class RackTestPage : public QWidget {
 public:
  RackTestPage() {
    for (const char* name : kEnableBoxes) make<QCheckBox>(this, name);
    // box() gives null for a name it cannot find and the result is dereferenced here, so the loop
    // above must have made the boxes first.
    ui::setCheckBoxValue(*box("chkDistortion"), 1);
    make<QCheckBox>(this, "chkEcho_PanDelay");
    // Makes lblStatus(0) to lblStatus(8). The parentheses and number are part of the object name,
    // and status() must build the same string to find the label.
    for (int k = 0; k <= 8; ++k)
      ui::setCaption(*make<QLabel>(this, ("lblStatus(" + std::to_string(k) + ")").c_str()),
                     QStringLiteral("Current Status: Unknown"));
    for (const SliderDesign& d : sliderDesigns()) {
      auto* slider = make<QSlider>(this, d.name);
      slider->setOrientation(Qt::Horizontal);
      // The range has to come before the value. A new QSlider runs from 0 to 99 and clamps what it
      // is given, so -18 for sld_Distortion_Gain would become 0, and 2394 for
      // sld_Distortion_PostEQCenterFrq would end at 100.
      slider->setRange(d.min, d.max);
      slider->setValue(d.initial);
    }
    // Each option pair has a container of its own, which makes it one group.
    auto* chorus = make<QWidget>(this, "chorusOptions");
    // Radio buttons with the same parent exclude each other, and the checked one cannot be
    // unchecked directly. A test changes a pair by checking its other button.
    make<QRadioButton>(chorus, "opt_Chorus_Sine")->setChecked(true);
    make<QRadioButton>(chorus, "opt_Chorus_Triangle");
    auto* frame1 = make<QWidget>(this, "Frame1");
    make<QRadioButton>(frame1, "Opt_Flanger_Sine")->setChecked(true);
    make<QRadioButton>(frame1, "Opt_Flanger_Triangle");
    auto* frame2 = make<QWidget>(this, "Frame2");
    make<QRadioButton>(frame2, "Opt_Gargle_Square");
    make<QRadioButton>(frame2, "Opt_Gargle_Triangle")->setChecked(true);
  }

  // The lookups give null when no child has both the name and the widget type, so a misspelt name
  // shows up as a null pointer at the caller.
  QSlider* slider(const char* name) const { return child<QSlider>(name); }
  QCheckBox* box(const char* name) const { return child<QCheckBox>(name); }
  QRadioButton* option(const char* name) const { return child<QRadioButton>(name); }
  // Valid for k from 0 to 8; other numbers give null.
  QLabel* status(int k) const { return child<QLabel>(("lblStatus(" + std::to_string(k) + ")").c_str()); }

 private:
  template <class W>
  static W* make(QWidget* parent, const char* name) {
    // The parent owns the new widget and deletes it with the page, so callers must not delete the
    // returned pointer.
    auto* w = new W(parent);
    w->setObjectName(QString::fromLatin1(name));
    return w;
  }
  template <class W>
  W* child(const char* name) const {
    // findChild searches the whole tree below the page, which is how the option buttons are found
    // inside their containers.
    return findChild<W*>(QString::fromLatin1(name));
  }
};

// Every control value of a window, by object name, to compare before and after.
inline std::vector<std::pair<std::string, int>> controlValues(const QWidget& window) {
  // Sliders come first, then check boxes, then options, so two snapshots can be compared with ==
  // as long as the window has the same controls in both.
  std::vector<std::pair<std::string, int>> values;
  for (const QSlider* s : window.findChildren<QSlider*>())
    values.emplace_back(s->objectName().toStdString(), s->value());
  for (const QCheckBox* b : window.findChildren<QCheckBox*>())
    values.emplace_back(b->objectName().toStdString(), ui::checkBoxValue(*b));
  // The checked state is stored as 1 or 0.
  for (const QRadioButton* o : window.findChildren<QRadioButton*>())
    values.emplace_back(o->objectName().toStdString(), o->isChecked());
  return values;
}

// Takes only the labels whose name starts with "lblStatus(", so changes to other labels do not
// disturb a comparison.
inline std::vector<std::pair<std::string, std::string>> labelTexts(const QWidget& window) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const QLabel* l : window.findChildren<QLabel*>())
    if (l->objectName().startsWith(QStringLiteral("lblStatus(")))
      texts.emplace_back(l->objectName().toStdString(), l->text().toStdString());
  return texts;
}

// Records the object names of labels whose text is set while it lives, in
// order (QLabel reports a new text to the accessibility layer).
class LabelWriteLog {
 public:
  LabelWriteLog() {
    // The list is shared by all instances, so a new log empties it. Keep one log alive at a time,
    // since a second would wipe the names of the first.
    log() = {};
    // Qt takes a plain function pointer with no user data, which is why record() and the list it
    // fills are static.
    previous_ = QAccessible::installUpdateHandler(&record);
    // Read before setActive, so that the destructor puts back the state found here.
    wasActive_ = QAccessible::isActive();
    QAccessible::setActive(true);
  }
  ~LabelWriteLog() {
    QAccessible::installUpdateHandler(previous_);
    QAccessible::setActive(wasActive_);
  }
  // A live reference: it grows as labels are written, and the next log clears it. Copy it to keep
  // the names.
  const std::vector<std::string>& names() const { return log(); }

 private:
  static std::vector<std::string>& log() {
    static std::vector<std::string> names;
    return names;
  }
  static void record(QAccessibleEvent* event) {
    // The cast gives null for a missing object or another kind of widget, so the object is used
    // only when it is a label. A label reported twice is listed twice.
    if (event->type() == QAccessible::NameChanged && qobject_cast<QLabel*>(event->object()))
      log().push_back(event->object()->objectName().toStdString());
  }
  QAccessible::UpdateHandler previous_ = nullptr;
  bool wasActive_ = false;
};

}  // namespace velmora::test
