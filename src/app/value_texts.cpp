#include "app/value_texts.h"

#include <QStringList>
#include <cstring>

#include "app/layout.h"
#include "effects/catalogue.h"
#include "platform/fx_params.h"

namespace velmora::app {
namespace {

struct SliderField {
  const ds::FxInfo* fx = nullptr;
  const ds::FieldInfo* field = nullptr;
};

SliderField fieldOf(const char* sliderName) {
  for (const effects::EffectEntry& entry : effects::catalogue()) {
    for (const effects::FieldBinding& binding : entry.fields) {
      if (std::strcmp(binding.control, sliderName) != 0) continue;
      const ds::FxInfo& fx = ds::fxInfo(entry.kind);
      return {&fx, ds::findField(fx, binding.field)};
    }
  }
  return {};
}

QString number(double value) { return QString::number(value, 'g', 6); }

// A value with its unit as the field table writes it: "%" and ":1" follow
// the number directly, a plain ratio has none, an enumerated field whose
// unit lists its meanings ("0..4 = -180,-90,0,90,180 deg") shows the meaning.
QString withUnit(const ds::FieldInfo& field, double value) {
  const QString unit = QString::fromUtf8(field.unit);
  if (field.type == ds::FieldType::Enum) {
    const qsizetype equals = unit.indexOf(QStringLiteral(" = "));
    if (equals >= 0) {
      QString meanings = unit.mid(equals + 3);
      QString meaningUnit;
      if (const qsizetype space = meanings.lastIndexOf(u' '); space >= 0) {
        meaningUnit = meanings.mid(space + 1);
        meanings.truncate(space);
      }
      const QStringList list = meanings.split(u',');
      const auto index = static_cast<qsizetype>(value - field.min);
      if (index >= 0 && index < list.size())
        return meaningUnit.isEmpty() ? list[index] : list[index] + u' ' + meaningUnit;
    }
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
  ds::AnyParams record, held;
  ds::defaultRecord(*slider.fx, record.bytes.data());
  ds::setField(*slider.field, record.bytes.data(), position);
  const double rate = sampleRate > 0 ? sampleRate : 1e12;  // unknown: no third-of-rate limit
  double value = position;
  if (ds::acceptRecord(*slider.fx, record.bytes.data(), held.bytes.data(), rate).ok())
    value = ds::getField(*slider.field, held.bytes.data());

  const QString shown = withUnit(*slider.field, value);
  if (value == position) return caption + QStringLiteral(": ") + shown;
  return caption + QStringLiteral(": ") + QString::number(position) + QStringLiteral(" -> ") + shown;
}

}  // namespace velmora::app
