/*
 * Holds the window's controls as one constant table and answers questions about it: the rows, a
 * row by name, a twip length in pixels, and the words a screen reader says. The constexpr helpers
 * fill in the fields shared by each kind of control, so a table entry gives only what differs.
 * frmMain walks the rows to create and place the top area, sorts them by focus place, and follows
 * their caption names to link labels with sliders and scroll bars. Rows refer to each other by
 * name, so renaming a control means changing its caption and frame references and the names fixed
 * in the code below. The table is constant, so nothing here changes state or depends on call
 * order.
 */
#include "app/layout.h"

#include <cmath>

namespace velmora::app::layout {
namespace {

using K = Kind;
constexpr int kTop = kTopArea;

// Lengths are in twips, here and in every helper below. A label gets focus place -1, which keeps
// it out of frmMain's focus order, since that takes only rows with a place of 0 or more.
constexpr Control label(const char* name, const char* text, int left, int top, int width, int height, int page = kTop) {
  // The braces fill Control by position, so a field added or moved in that type has to be matched
  // in each helper and in the table rows written out in full.
  return {name, K::Label, text, left, top, width, height, page, nullptr, 0, -1, nullptr, {}};
}
// Buttons exist only in the top area, so there is no page argument. The & in the text marks the
// access key that Qt underlines.
constexpr Control button(const char* name, const char* text, int left, int top, int width, int height, int focus) {
  return {name, K::PushButton, text, left, top, width, height, kTop, nullptr, 0, focus, nullptr, {}};
}
// The value comes last and defaults to 0. Focus places count separately per page and for the top
// area, so the same number may recur on different pages.
constexpr Control checkBox(const char* name, const char* text, int left, int top, int width, int page, int focus,
                           int value = 0) {
  return {name, K::CheckBox, text, left, top, width, 255, page, nullptr, value, focus, nullptr, {}};
}
// `frame` names the Frame row the option belongs to, or is null when it sits straight on its page,
// as the Chorus options do. Positions count from the page even inside a frame: Frame2 is only 615
// high, yet its options have tops of 2040 and 2280. In each pair exactly one option has `selected`
// at 1.
constexpr Control option(const char* name, const char* text, int left, int top, int width, int page, const char* frame,
                         int focus, int selected) {
  return {name, K::OptionButton, text, left, top, width, 255, page, frame, selected, focus, nullptr, {}};
}
// Both bars share one width so that their read-outs line up: 1080 + 5295 ends at 6375, which
// leaves 105 twips before the read-out labels at 6480.
constexpr Control scrollBar(const char* name, int left, int top, int focus, const char* caption, Range range) {
  return {name, K::ScrollBar, "", left, top, 5295, 255, kTop, nullptr, 0, focus, caption, range};
}
// A slider's caption label sits 240 twips above it, at its left edge.
constexpr Control sliderCaption(const char* name, const char* text, int labelWidth, int left, int sliderTop, int page) {
  // For a slider at 1200 the caption starts at 960 and, being 195 high, ends at 1155, 45 twips
  // clear of the slider.
  return label(name, text, left, sliderTop - 240, labelWidth, 195, page);
}
// `caption` must be the exact name of the label above the slider, because both its accessible name
// and the label's buddy link are found through it. `initial` has to lie within min and max.
constexpr Control slider(const char* name, int left, int top, int width, int page, int focus, const char* caption,
                         int min, int max, int largeChange, int tickEvery, int initial) {
  // The range is also filled by position. Its third number is fixed at 1 for sliders, while the
  // scroll bars pass their whole range and use 100 and 500 there.
  return {name,
          K::Slider,
          "",
          left,
          top,
          width,
          255,
          page,
          nullptr,
          0,
          focus,
          caption,
          {min, max, 1, largeChange, tickEvery, initial}};
}
// A frame has no text and takes no focus, so its accessible name can only come from kFixedNames.
constexpr Control frame(const char* name, int left, int top, int width, int height, int page) {
  return {name, K::Frame, "", left, top, width, height, page, nullptr, 0, -1, nullptr, {}};
}

// Every page starts with its enable box and status label.
constexpr Control enableBox(const char* name, int page, int value = 0) {
  // Focus place 0 puts the box ahead of the other controls of its page. accessibleName compares
  // this exact text, so a change of wording must be made there too.
  return checkBox(name, "Enable Effect", 120, 360, 1335, page, 0, value);
}
constexpr Control statusLabel(const char* name, int page) {
  return label(name, "Current Status: Unknown", 120, 600, 1785, 195, page);
}

// clang-format off
constexpr Control kControls[] = {
  // Top area (client coordinates). Focus: the sound controls first, then the device list.
  label("lblmisc(4)", "Available Devices:", 120, 0, 1320, 195),
  {"cmbDevices", K::ComboBox, "", 120, 240, 5775, 315, kTop, nullptr, 0, 6, nullptr, {}},
  button("cmdCreate", "&Create", 6000, 240, 1095, 315, 7),
  label("lblmisc(0)", "Current Status:", 120, 600, 1050, 195),
  label("lblmisc(1)", "Volume:", 120, 960, 570, 195),
  scrollBar("scrlVol", 1080, 960, 0, "lblmisc(1)", {-10000, 0, 100, 500, 0, 0}),
  label("lblVol", "100%", 6480, 960, 390, 195),
  label("lblmisc(2)", "Balance:", 120, 1320, 630, 195),
  scrollBar("scrlBalance", 1080, 1320, 1, "lblmisc(2)", {-10000, 10000, 500, 1000, 0, 0}),
  label("lblBalance", "Centered", 6480, 1320, 645, 195),
  checkBox("chkLooping", "Loop Sound Sample", 120, 1680, 1815, kTop, 2),
  button("cmdPlay", "&Play", 2640, 1680, 1335, 375, 3),
  button("cmdStop", "&Stop", 4200, 1680, 1335, 375, 4),
  button("cmdPause", "P&ause", 5760, 1680, 1335, 375, 5),
  {"TabBar1", K::TabWidget, "", 60, 2160, 7095, 2895, kTop, nullptr, 0, 8, nullptr, {}},
  button("cmdApply", "&Apply Effects", 5760, 5160, 1335, 375, 9),

  // 0 Chorus
  enableBox("chkChorus", 0),
  statusLabel("lblStatus(0)", 0),
  sliderCaption("lblmisc(5)", "Feedback:", 765, 120, 1200, 0),
  slider("sld_Chorus_Feedback", 120, 1200, 3015, 0, 1, "lblmisc(5)", -99, 99, 10, 9, 24),
  sliderCaption("lblmisc(6)", "Delay:", 450, 120, 1680, 0),
  slider("sld_Chorus_Delay", 120, 1680, 3015, 0, 2, "lblmisc(6)", 0, 20, 5, 1, 16),
  sliderCaption("lblmisc(7)", "Depth:", 480, 120, 2160, 0),
  slider("sld_Chorus_Depth", 120, 2160, 3015, 0, 3, "lblmisc(7)", 0, 100, 5, 10, 10),
  sliderCaption("lblmisc(8)", "Frequency:", 795, 3840, 1200, 0),
  slider("sld_Chorus_Frequency", 3840, 1200, 3015, 0, 4, "lblmisc(8)", 0, 10, 2, 1, 1),
  sliderCaption("lblmisc(9)", "Phase:", 495, 3840, 1680, 0),
  slider("sld_Chorus_Phase", 3840, 1680, 3015, 0, 5, "lblmisc(9)", 0, 4, 1, 1, 3),
  sliderCaption("lblmisc(10)", "Wet Dry Mix:", 915, 3840, 2160, 0),
  slider("sld_Chorus_WetDry", 3840, 2160, 3015, 0, 6, "lblmisc(10)", 0, 100, 5, 10, 50),
  label("lblmisc(11)", "Wave Form:", 120, 2520, 870, 195, 0),
  option("opt_Chorus_Sine", "Sine Wave", 1200, 2520, 1215, 0, nullptr, 7, 1),
  option("opt_Chorus_Triangle", "Triangle Wave", 2400, 2520, 1455, 0, nullptr, 8, 0),

  // 1 Distortion
  enableBox("chkDistortion", 1, 1),
  statusLabel("lblStatus(1)", 1),
  sliderCaption("lblmisc(12)", "Gain:", 375, 120, 1200, 1),
  slider("sld_Distortion_Gain", 120, 1200, 3015, 1, 1, "lblmisc(12)", -60, 0, 5, 6, -18),
  sliderCaption("lblmisc(13)", "Edge:", 420, 120, 1680, 1),
  slider("sld_Distortion_Edge", 120, 1680, 3015, 1, 2, "lblmisc(13)", 0, 100, 5, 10, 15),
  sliderCaption("lblmisc(14)", "Post EQ Center Frequency:", 1935, 120, 2160, 1),
  slider("sld_Distortion_PostEQCenterFrq", 120, 2160, 3015, 1, 3, "lblmisc(14)", 100, 8000, 5, 320, 2394),
  sliderCaption("lblmisc(15)", "Post EQ Bandwidth:", 1425, 3840, 1200, 1),
  slider("sld_Distortion_PostEQBandWidth", 3840, 1200, 3135, 1, 4, "lblmisc(15)", 100, 8000, 5, 320, 2380),
  sliderCaption("lblmisc(16)", "Prelow Pass Cutoff:", 1380, 3840, 1680, 1),
  slider("sld_Distortion_Prelow", 3840, 1680, 3135, 1, 5, "lblmisc(16)", 100, 8000, 5, 320, 8000),

  // 2 Echo
  enableBox("chkEcho", 2),
  statusLabel("lblStatus(2)", 2),
  sliderCaption("lblmisc(17)", "Feedback:", 765, 120, 1200, 2),
  slider("sld_Echo_Feedback", 120, 1200, 3015, 2, 2, "lblmisc(17)", 0, 10, 5, 1, 10),
  sliderCaption("lblmisc(18)", "Left Delay:", 765, 120, 1680, 2),
  slider("sld_Echo_LeftDelay", 120, 1680, 3015, 2, 3, "lblmisc(18)", 0, 10, 5, 1, 10),
  sliderCaption("lblmisc(19)", "Right Delay:", 870, 120, 2160, 2),
  slider("sld_Echo_RightDelay", 120, 2160, 3015, 2, 4, "lblmisc(19)", 0, 10, 5, 1, 10),
  sliderCaption("lblmisc(20)", "Wet Dry Mix:", 915, 3840, 1200, 2),
  slider("sld_Echo_WetDry", 3840, 1200, 3015, 2, 5, "lblmisc(20)", 0, 10, 2, 1, 10),
  checkBox("chkEcho_PanDelay", "Pan Delay Maximum", 3840, 1560, 2775, 2, 1),

  // 3 Compressor
  enableBox("chkCompressor", 3),
  statusLabel("lblStatus(3)", 3),
  sliderCaption("lblmisc(21)", "Attack:", 510, 120, 1200, 3),
  slider("sld_Compressor_Attack", 120, 1200, 3015, 3, 1, "lblmisc(21)", 1, 500, 5, 50, 9),
  sliderCaption("lblmisc(22)", "Threshold:", 750, 120, 1680, 3),
  slider("sld_Compressor_Threshold", 120, 1680, 3015, 3, 2, "lblmisc(22)", -60, 0, 5, 6, -20),
  sliderCaption("lblmisc(23)", "Gain:", 375, 120, 2160, 3),
  slider("sld_Compressor_Gain", 120, 2160, 3015, 3, 3, "lblmisc(23)", -60, 60, 5, 12, 0),
  sliderCaption("lblmisc(24)", "Ratio:", 420, 3960, 1200, 3),
  slider("sld_Compressor_Ratio", 3960, 1200, 3015, 3, 4, "lblmisc(24)", 1, 100, 5, 10, 3),
  sliderCaption("lblmisc(25)", "Pre-Delay:", 735, 3960, 1680, 3),
  slider("sld_Compressor_PreDelay", 3960, 1680, 3015, 3, 5, "lblmisc(25)", 0, 4, 1, 1, 4),
  sliderCaption("lblmisc(26)", "Release:", 630, 3960, 2160, 3),
  slider("sld_Compressor_Release", 3960, 2160, 3015, 3, 6, "lblmisc(26)", 50, 3000, 5, 300, 193),

  // 4 Flanger
  enableBox("chkFlanger", 4),
  statusLabel("lblStatus(4)", 4),
  sliderCaption("lblmisc(27)", "Feedback:", 765, 120, 1200, 4),
  slider("sld_Flanger_Feedback", 120, 1200, 3015, 4, 1, "lblmisc(27)", -99, 99, 5, 18, -50),
  sliderCaption("lblmisc(28)", "Delay:", 450, 120, 1680, 4),
  slider("sld_Flanger_Delay", 120, 1680, 3015, 4, 2, "lblmisc(28)", 0, 4, 1, 1, 2),
  sliderCaption("lblmisc(29)", "Depth:", 480, 120, 2160, 4),
  slider("sld_Flanger_Depth", 120, 2160, 3015, 4, 3, "lblmisc(29)", 0, 100, 5, 10, 100),
  sliderCaption("lblmisc(30)", "Frequency:", 795, 3960, 1200, 4),
  slider("sld_Flanger_Freq", 3960, 1200, 3015, 4, 4, "lblmisc(30)", 0, 10, 5, 1, 0),
  sliderCaption("lblmisc(31)", "Phase:", 495, 3960, 1680, 4),
  slider("sld_Flanger_Phase", 3960, 1680, 3015, 4, 5, "lblmisc(31)", 0, 4, 1, 1, 2),
  sliderCaption("lblmisc(32)", "Wet Dry Mix:", 915, 3960, 2160, 4),
  slider("sld_Flanger_WetDry", 3960, 2160, 3015, 4, 6, "lblmisc(32)", 0, 100, 5, 10, 50),
  label("lblmisc(33)", "Wave Form:", 120, 2520, 870, 195, 4),
  frame("Frame1", 1080, 2400, 3135, 375, 4),
  option("Opt_Flanger_Sine", "Sine Wave", 1080, 2520, 1215, 4, "Frame1", 7, 1),
  option("Opt_Flanger_Triangle", "Triangle Wave", 2400, 2520, 1575, 4, "Frame1", 8, 0),

  // 5 Gargle
  enableBox("chkGargle", 5),
  statusLabel("lblStatus(5)", 5),
  sliderCaption("lblmisc(34)", "Gargle Rate (hz):", 1200, 120, 1320, 5),
  slider("sld_Gargle_Rate", 120, 1320, 3615, 5, 1, "lblmisc(34)", 1, 1000, 5, 100, 19),
  label("lblmisc(35)", "Wave Type:", 120, 1800, 885, 195, 5),
  frame("Frame2", 120, 2040, 2895, 615, 5),
  option("Opt_Gargle_Square", "Square", 240, 2040, 1695, 5, "Frame2", 2, 0),
  option("Opt_Gargle_Triangle", "Triangle", 240, 2280, 2055, 5, "Frame2", 3, 1),

  // 6 Param EQ
  enableBox("chkParamEQ", 6),
  statusLabel("lblStatus(6)", 6),
  sliderCaption("lblmisc(36)", "Center:", 510, 120, 1200, 6),
  slider("sld_ParamEQ_Center", 120, 1200, 3615, 6, 1, "lblmisc(36)", 80, 16000, 5, 1600, 7970),
  sliderCaption("lblmisc(37)", "Bandwidth:", 795, 120, 1680, 6),
  slider("sld_ParamEQ_BandWidth", 120, 1680, 3615, 6, 2, "lblmisc(37)", 1, 36, 5, 4, 12),
  sliderCaption("lblmisc(38)", "Gain:", 375, 120, 2160, 6),
  slider("sld_ParamEQ_Gain", 120, 2160, 3615, 6, 3, "lblmisc(38)", -15, 15, 5, 3, 0),

  // 7 Waves
  enableBox("chkWaves", 7),
  statusLabel("lblStatus(7)", 7),
  sliderCaption("lblmisc(39)", "In Gain:", 555, 120, 1200, 7),
  slider("sld_Waves_Gain", 120, 1200, 3015, 7, 1, "lblmisc(39)", -96, 0, 5, 10, 0),
  sliderCaption("lblmisc(40)", "Reverb Mix:", 855, 120, 1800, 7),
  slider("sld_Waves_ReverbMix", 120, 1800, 3015, 7, 2, "lblmisc(40)", -96, 0, 5, 10, 0),
  sliderCaption("lblmisc(41)", "Reverb Time:", 960, 3960, 1200, 7),
  slider("sld_Waves_ReverbTime", 3960, 1200, 3015, 7, 3, "lblmisc(41)", 1, 3000, 5, 300, 1000),
  sliderCaption("lblmisc(42)", "High Freq RT Ratio:", 1425, 3960, 1800, 7),
  slider("sld_Waves_HighFrq", 3960, 1800, 3015, 7, 4, "lblmisc(42)", 1, 999, 5, 100, 1),

  // 8 null
  enableBox("chkNull", 8),
  statusLabel("lblStatus(8)", 8),
};
// clang-format on

}  // namespace

// The view covers an array that lasts as long as the program, so callers may keep pointers to its
// rows, as buildFocusOrder does while sorting.
std::span<const Control> controls() { return kControls; }

// Compares whole names, case included, so "Opt_Chorus_Sine" does not find "opt_Chorus_Sine". The
// scan is linear and the first match wins. An unknown name gives null, which the caller must
// check.
const Control* find(std::string_view name) {
  for (const Control& c : kControls)
    if (name == c.name) return &c;
  return nullptr;
}

// An inch has 1440 twips, so at 96 dpi 15 twips make a pixel and a slider height of 255 becomes
// 17. At 120 dpi the same height is 21.25 and rounds to 21. Halves round away from zero, and the
// product is a double, so it cannot overflow an int.
int toPixels(int twips, double logicalDpi) { return static_cast<int>(std::lround(twips * logicalDpi / 1440.0)); }

QString pageCaption(const Control& control) {
  // The check must come before the cast below, which would turn a negative page into a huge index.
  // A page outside the tabs gives an empty caption, which withPage takes to mean no prefix.
  if (control.page < 0 || control.page >= kTabCount) return {};
  return QString::fromUtf8(kTabCaptions[static_cast<std::size_t>(control.page)]);
}

namespace {

// Controls whose name no caption or text of theirs gives.
struct FixedName {
  const char* control;
  const char* name;
};
// accessibleName looks here first, so an entry overrides the rules by kind. chkNull needs that, as
// the check box rule would otherwise build its name from the page caption. The other four have an
// empty text and a kind for which those rules give nothing.
constexpr FixedName kFixedNames[] = {
    {"cmbDevices", "Available Devices"},    {"TabBar1", "Effects"},
    {"Frame1", "Flanger Wave Form"},        {"Frame2", "Gargle Wave Type"},
    {"chkNull", "Enable null (no effect)"},
};

QString withoutAccessKey(const char* text) {
  QString plain = QString::fromUtf8(text);
  // Removes every &, so "P&ause" becomes "Pause"; a doubled && meant to show one ampersand would
  // vanish as well.
  plain.remove(u'&');
  return plain;
}

QString withPage(const QString& page, const QString& text) {
  // Avoids saying the page twice: on a page captioned "Gargle", "Gargle Rate (hz)" stays as it is,
  // while "Feedback" on a page captioned "Chorus" becomes "Chorus Feedback".
  if (page.isEmpty() || text.startsWith(page)) return text;
  return page + u' ' + text;
}

}  // namespace

// Fixed names come first, then a rule for each kind. An empty result means that the table offers
// no name; plain labels end there, and labelName serves them instead.
QString accessibleName(const Control& control) {
  for (const FixedName& fixed : kFixedNames)
    if (std::string_view(fixed.control) == control.name) return QString::fromUtf8(fixed.name);
  const QString page = pageCaption(control);
  switch (control.kind) {
    case Kind::Slider:
    case Kind::ScrollBar: {
      // The null test comes first because find takes a string_view, which must not be built from a
      // null pointer.
      const Control* caption = control.caption ? find(control.caption) : nullptr;
      if (!caption) return {};
      QString text = QString::fromUtf8(caption->text);
      // Captions are written with a colon for the eye, so "Volume:" is spoken as "Volume".
      if (text.endsWith(u':')) text.chop(1);
      return withPage(page, text);
    }
    case Kind::CheckBox:
      // All the enable boxes carry the same text, so the page caption replaces the word "Effect":
      // with "Echo" the name is "Enable Echo", where withPage would give "Echo Enable Effect".
      if (std::string_view(control.text) == "Enable Effect") return QStringLiteral("Enable ") + page;
      return withPage(page, withoutAccessKey(control.text));
    case Kind::OptionButton:
    case Kind::PushButton: return withPage(page, withoutAccessKey(control.text));
    // These kinds are listed instead of using a default, so a compiler that checks switches over
    // enums can point out a kind added later.
    case Kind::Label:
    case Kind::ComboBox:
    case Kind::TabWidget:
    case Kind::Frame: break;
  }
  return {};
}

// The text is passed in rather than read from the row, because status lines and read-outs change
// while the program runs. The result holds that text, so it has to be asked for again after each
// change.
QString labelName(const Control& control, const QString& text) {
  if (control.page != kTopArea) return withPage(pageCaption(control), text);
  const std::string_view name = control.name;
  // The two read-outs show a bare value such as "100%" or "Centered", which means little when
  // spoken alone, so the name says what it measures: "Volume Read-out 100%".
  if (name == "lblVol") return QStringLiteral("Volume Read-out ") + text;
  if (name == "lblBalance") return QStringLiteral("Balance Read-out ") + text;
  return text;
}

}  // namespace velmora::app::layout
