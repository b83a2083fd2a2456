// Small helpers over Qt widgets, shared by the window (app/), the audio
// handlers (audio/) and the effect rack (effects/): check box values 0/1/2,
// labels that size themselves to their text, and modal messages that a test
// can intercept.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <functional>

namespace velmora::ui {

// Check box value: 0 unchecked, 1 checked, 2 greyed (only code sets 2).
// Qt numbers its states differently (Unchecked 0, PartiallyChecked 1, Checked 2).
int checkBoxValue(const QCheckBox& box);
void setCheckBoxValue(QCheckBox& box, int value);  // 0, 1 or 2

// What a text's glyphs ink beyond the box of its advance and the font's line
// height, in whole logical pixels, at a device pixel ratio: left of its start
// (the bar of a "T"), right of its advance, and below the line (underscores,
// parentheses). At a ratio above 1 the glyphs come from a larger font whose
// hinting can take them up to a device pixel further; that is counted in.
struct Overhang {
  int left = 0, right = 0, below = 0;
};
Overhang overhangOf(const QFont& font, const QString& text, double devicePixelRatio);
// The box that holds a text's ink: its advance and the font's line height,
// with the overhang on every side.
QSize captionSize(const QFont& font, const QString& text, double devicePixelRatio);

// Sets a label's text and resizes the label to its size hint (the window's
// labels give captionSize), with an indent as wide as the text's left overhang.
void setCaption(QLabel& label, const QString& text);

struct Message {
  QString text;
  QString title;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Shows a modal message box with one OK button and waits until it is closed,
// or, when a hook is installed (tests), hands the message to the hook instead.
void showMessage(QWidget* parent, const Message& message);
void setMessageHook(std::function<void(const Message&)> hook);

}  // namespace velmora::ui
