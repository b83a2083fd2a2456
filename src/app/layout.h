// The one table of the main window's layout: every control with its object
// name, kind, text, place and size in twips, container, value domain, design
// value and place in the keyboard focus order. The window and its pages are
// built from these rows and from nothing else.
//
// Twips: 1440 per inch, 15 per pixel at 96 dpi. Top-area controls are placed
// in the window's client area; page controls as seen on TabBar1, measured
// from its top-left corner with the tab strip (the top 300 twips) included.
#pragma once

#include <QString>
#include <array>
#include <span>
#include <string_view>

namespace velmora::app::layout {

enum class Kind { Label, ComboBox, PushButton, CheckBox, OptionButton, ScrollBar, Slider, TabWidget, Frame };

// Value domain of a scroll bar or slider. Sliders move by 1 with the arrow
// keys; scroll bars by their small change.
struct Range {
  int min = 0, max = 0;
  int smallChange = 0, largeChange = 0;
  int tickEvery = 0;  // sliders: ticks below the track every n; 0 for scroll bars
  int initial = 0;
};

constexpr int kTopArea = -1;  // `page` of a control that is not on TabBar1

struct Control {
  const char* name;  // Qt object name: "cmdCreate", "lblmisc(12)", "sld_Echo_Feedback"
  Kind kind;
  const char* text;              // caption with access key marks ("&Create"); "" for none
  int left, top, width, height;  // twips; labels size themselves, the size is that of the design text
  int page;                      // kTopArea or the tab index 0..8
  const char* frame;             // the frame holding the control ("Frame1", "Frame2") or nullptr
  int value;                     // check box 0/1, option button 1 = selected
  int focus;                     // place in the focus order of its area (top area or page), -1 for none
  const char* caption;           // sliders and scroll bars: their caption label, which names them
  Range range;                   // sliders and scroll bars
};

// The window.
inline constexpr const char* kCaption = "Velmora: Applying Realtime Sound Effects";
constexpr int kClientWidth = 7185, kClientHeight = 5595;  // twips (479 x 373 px at 96 dpi)
// The window's font: the toolkit's default family at 8 points, semi-condensed,
// whose text is as wide and as high (13 px) as the sizes in the rows expect.
constexpr int kFontPointSize = 8;
constexpr int kFontStretch = 87;  // QFont::SemiCondensed

// TabBar1: nine tabs in one row, each 300 twips (20 px) high.
inline constexpr std::array<const char*, 9> kTabCaptions{"Chorus", "Distortion", "Echo",  "Compressor", "Flanger",
                                                         "Gargle", "Param EQ",   "Waves", "null"};
constexpr int kTabCount = static_cast<int>(kTabCaptions.size());
constexpr int kTabStripHeight = 300;  // twips
constexpr int kInitialTab = 7;        // "Waves"

// Every control, top area first, then the pages by tab index.
std::span<const Control> controls();
const Control* find(std::string_view name);

// Converts twips to pixels at the given logical dpi (96 gives twips / 15).
int toPixels(int twips, double logicalDpi);

// The name a screen reader gives the control; unique in the window, and the
// shown texts stay as they are. Sliders and scroll bars: their caption
// without the colon, after the page's caption where the caption alone would
// repeat ("Chorus Feedback", "Volume"); enable boxes name their effect
// ("Enable Chorus"); other page controls start with the page's caption
// ("Gargle Square"). Empty for labels, whose name follows their text (see
// labelName).
QString accessibleName(const Control& control);
// A label's accessible name for its current text: the text after what tells
// it from the labels of the same text elsewhere, the page's caption on a page
// ("Echo Feedback:"; "Gargle Rate (hz):" already starts with it) and the
// scroll bar it reads out for lblVol and lblBalance ("Volume Read-out 75%").
QString labelName(const Control& control, const QString& text);
// The caption of the page a row lies on ("Param EQ"), empty in the top area.
QString pageCaption(const Control& control);

}  // namespace velmora::app::layout
