#include "audio/readouts.h"

#include <cmath>
#include <string>

#include "ui/controls.h"

namespace velmora::audio {
namespace {

// The nearest whole number, halves to the even neighbour (2.5 -> 2, 3.5 -> 4),
// as a 16-bit number. Percentages of the scroll bars' ranges always fit.
std::int16_t roundHalfEven(double value) {
  std::int16_t whole = 0;
  toInt16(static_cast<long long>(std::nearbyint(value)), whole);  // nearbyint rounds ties to even
  return whole;
}

// Share of a position in 10000ths as a percentage, worked in this order:
// v / 10000, times 100, absolute value.
double percentOf(std::int16_t position) { return std::fabs(static_cast<double>(position) / 10000.0 * 100.0); }

ds::Status readPosition(const QScrollBar& bar, std::int16_t& out) { return toInt16(bar.value(), out); }

// The Change of a scroll bar: its readout shows the position, and with a
// sound loaded the buffer takes the position, read again, through `set`.
// `what` names the value in a failure.
template <class Set>
Outcome positionChange(AudioState& state, const QScrollBar& bar, QLabel& label, const std::string& what,
                       QString (*text)(std::int16_t), Set set) {
  std::int16_t position = 0;
  ds::Status status = readPosition(bar, position);
  if (status.failed()) return Fault{"Could not read the " + what + ".", status};
  ui::setCaption(label, text(position));
  if (!state.soundLoaded) return {};
  status = readPosition(bar, position);
  if (status.ok()) status = needBuffer(state.soundBuffer);
  if (status.ok()) status = set(*state.soundBuffer, position);
  if (status.failed()) return Fault{"Could not set the " + what + ".", status};
  return {};
}

}  // namespace

QString volumeText(std::int16_t position) { return QString::number(roundHalfEven(100.0 - percentOf(position))) + u'%'; }

QString balanceText(std::int16_t position) {
  if (position == 0) return QStringLiteral("Centered");
  const QString percent = QString::number(roundHalfEven(percentOf(position)));
  return percent + (position < 0 ? QStringLiteral("% Left") : QStringLiteral("% Right"));
}

Outcome volumeChange(AudioState& state, const SoundControls& controls) {
  return positionChange(state, *controls.scrlVol, *controls.lblVol, "volume", volumeText,
                        [](auto& buffer, std::int16_t position) { return buffer.SetVolume(position); });
}

Outcome balanceChange(AudioState& state, const SoundControls& controls) {
  return positionChange(state, *controls.scrlBalance, *controls.lblBalance, "balance", balanceText,
                        [](auto& buffer, std::int16_t position) { return buffer.SetPan(position); });
}

}  // namespace velmora::audio
