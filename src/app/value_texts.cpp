#include "app/value_texts.h"

#include <cstring>

#include "app/layout.h"
#include "effects/catalogue.h"
#include "platform/fx_params.h"

namespace velmora::app {
namespace {

struct SliderField {
  const dsp::EffectDescription* fx = nullptr;
  const dsp::FieldDescription* field = nullptr;
};

SliderField fieldOf(const char* sliderName) {
  for (const effects::EffectEntry& entry : effects::catalogue()) {
    for (const effects::FieldBinding& binding : entry.fields) {
      if (std::strcmp(binding.control, sliderName) != 0) continue;
      return {entry.effect, binding.field};
    }
  }
  return {};
}

QString number(double value) { return QString::number(value, 'g', 6); }

// A value with its unit as the field table writes it: "%" and ":1" follow
// the number directly, a plain ratio has none, an enumerated field whose
// choices stand for amounts in a unit (the phase: "-180" ... "180", "deg")
// shows the amount.
QString withUnit(const dsp::FieldDescription& field, double value) {
  const QString unit = QString::fromUtf8(field.unit);
  if (field.type == dsp::FieldType::Enum) {
    if (!unit.isEmpty())
      for (const dsp::Choice& choice : field.choices)
        if (choice.value == value) return QString::fromUtf8(choice.name) + u' ' + unit;
    return number(value);
  }
  if (unit.isEmpty() || unit == QStringLiteral("ratio")) return number(value);
  if (unit == QStringLiteral("%") || unit.startsWith(u':')) return number(value) + unit;
  return number(value) + u' ' + unit;
}

}  // namespace

QString sliderValueText(const char* sliderName, int position, double sampleRate) {
  const layout::Control* row = layout::find(sliderName);
  const SliderField slider = fieldOf(sliderName);
  if (!row || row->kind != layout::Kind::Slider || !slider.field) return {};
  const layout::Control* captionRow = layout::find(row->caption);
  QString caption = captionRow ? QString::fromUtf8(captionRow->text) : QString();
  if (caption.endsWith(u':')) caption.chop(1);

  // What the effect would hold: its own accepted-values rule on a record
  // that carries this position.
  dsp::AnyRecord record, held;
  dsp::defaultRecord(*slider.fx, record.bytes.data());
  dsp::writeField(*slider.field, record.bytes.data(), position);
  const double rate = sampleRate > 0 ? sampleRate : 1e12;  // unknown: no third-of-rate limit
  double value = position;
  if (ds::acceptRecord(*slider.fx, record.bytes.data(), held.bytes.data(), rate).ok())
    value = dsp::readField(*slider.field, held.bytes.data());

  const QString shown = withUnit(*slider.field, value);
  if (value == position) return caption + QStringLiteral(": ") + shown;
  return caption + QStringLiteral(": ") + QString::number(position) + QStringLiteral(" -> ") + shown;
}

}  // namespace velmora::app
