#include "effects/rack.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "effects/catalogue.h"
#include "effects/failure_policy.h"
#include "effects/page_controls.h"
#include "ui/controls.h"

namespace velmora::effects {

struct EffectRack::Controls {
  std::array<PageControls, kEffectCount> pages;  // chain order
};

namespace {

using Effects = std::array<std::shared_ptr<ds::DirectSoundFX>, kEffectCount>;
using Records = std::array<dsp::AnyRecord, kEffectCount>;  // value-initialised: every record zero

std::size_t position(dsp::FxKind kind) { return static_cast<std::size_t>(kind); }

// Hands a record whole to its effect, as the entry's own record.
ds::Status pushRecord(ds::DirectSoundFX& fx, const EffectEntry& entry, const dsp::AnyRecord& record) {
  return ds::setRecord(fx, *entry.effect, record.data());
}

// Reads the effect's whole record; `record` takes it only when the read succeeds.
ds::Status pullRecord(ds::DirectSoundFX& fx, const EffectEntry& entry, dsp::AnyRecord& record) {
  dsp::AnyRecord read = record;
  const ds::Status status = ds::getRecord(fx, *entry.effect, read.data());
  if (status.ok()) record = read;
  return status;
}

// One fetch step per effect, in chain order. An effect that is not in the
// chain keeps an empty reference. False when the run has stopped.
bool fetchAll(IgnoreNotFound& run, ds::DirectSoundSecondaryBuffer8& buffer, Effects& effects) {
  for (const EffectEntry& entry : catalogue()) {
    std::shared_ptr<ds::DirectSoundFX>& fx = effects[position(entry.kind)];
    const ds::Status fetched = buffer.GetObjectInPath(entry.effect->classId, 0, entry.effect->iid, fx);
    if (fetched.failed()) fx.reset();
    if (!run.step(fetched)) return false;
  }
  return true;
}

// Control to record for one enabled effect, one step per field.
bool gather(IgnoreNotFound& run, const EffectEntry& entry, const PageControls& page, dsp::AnyRecord& record) {
  std::byte* bytes = record.data();
  for (std::size_t i = 0; i < entry.fields.size(); ++i) {
    const FieldBinding& binding = entry.fields[i];
    const FieldControls& controls = page.fields[i];
    if (binding.conversion != Conversion::Options) {
      if (!run.step(readField(controls, binding, bytes))) return false;
      continue;
    }
    // waveform / waveShape: 1 if the sine (square) option is set, then 0 if
    // the triangle option is set; neither set leaves the zero it starts with.
    for (const auto& [option, value] : {std::pair{controls.one, 1}, std::pair{controls.zero, 0}}) {
      bool selected = false;
      const ds::Status read = readOption(option, selected);
      if (run.holds(read, selected)) dsp::writeField(*binding.field, bytes, value);
      if (run.stopped()) return false;
    }
  }
  return true;
}

// Record to controls for one effect in the chain, one step per control
// write, in the catalogue's read-back order.
bool writeBack(IgnoreNotFound& run, const EffectEntry& entry, const PageControls& page, const dsp::AnyRecord& record) {
  const std::byte* bytes = record.data();
  for (std::size_t i = 0; i < entry.fields.size(); ++i) {
    const FieldBinding& binding = entry.fields[i];
    const FieldControls& controls = page.fields[i];
    if (binding.conversion != Conversion::Options) {
      if (!run.step(writeField(controls, binding, bytes))) return false;
      continue;
    }
    // 1 selects the sine (square) option, 0 the triangle option, any other
    // value neither.
    const double value = dsp::readField(*binding.field, bytes);
    if (value == 1 && !run.step(selectOption(controls.one))) return false;
    if (value == 0 && !run.step(selectOption(controls.zero))) return false;
  }
  return true;
}

QString statusCaption(std::int32_t result) {
  const std::string_view text = effectResultText(result);
  return QStringLiteral("Current Status: ") + QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

EffectRack::EffectRack(QWidget& window, audio::AudioState& state)
    : window_(window), state_(state), controls_(std::make_unique<Controls>()) {
  controls_->pages = findPageControls(window_);
  // Every field control of a page tells its effect when it changes, for live changes.
  for (const EffectEntry& entry : catalogue()) {
    const dsp::FxKind kind = entry.kind;
    auto send = [this, kind] {
      if (live_ && !writingBack_) sendLive(kind);
    };
    for (const FieldControls& field : controls_->pages[position(kind)].fields) {
      if (field.slider) QObject::connect(field.slider, &QSlider::valueChanged, &window_, send);
      if (field.box) QObject::connect(field.box, &QCheckBox::stateChanged, &window_, send);
      for (QRadioButton* option : {field.one, field.zero})
        if (option)
          QObject::connect(option, &QRadioButton::toggled, &window_, [send](bool checked) {
            if (checked) send();  // the option chosen, not the one it clears
          });
    }
  }
}

EffectRack::~EffectRack() = default;

// Pass-through: the first failing step's Status goes to the caller unchanged.
ds::Status EffectRack::SetupEffects() {
  if (!state_.soundBuffer || !state_.soundLoaded) return ds::Status::success();
  ds::DirectSoundSecondaryBuffer8& buffer = *state_.soundBuffer;

  std::int32_t bufferStatus = 0;
  if (ds::Status s = buffer.GetStatus(bufferStatus); s.failed()) return s;
  if (bufferStatus & ds::DSBSTATUS_PLAYING) return ds::Status::success();  // also set while looping

  // A greyed box (2) counts as enabled, like a checked one.
  std::array<bool, kEffectCount> enabled{};
  std::int32_t count = 0;
  for (const EffectEntry& entry : catalogue()) {
    int value = 0;
    if (ds::Status s = readEnableBox(controls_->pages[position(entry.kind)], value); s.failed()) return s;
    enabled[position(entry.kind)] = value != 0;
    count += value != 0 ? 1 : 0;
  }

  // count + 1 entries, all zero; the last one stays zero, so even an empty
  // chain request hands over one entry.
  std::vector<ds::EffectDescriptor> descriptors(static_cast<std::size_t>(count) + 1);
  std::vector<std::int32_t> results(static_cast<std::size_t>(count) + 1, 0);
  std::size_t n = 0;
  for (const EffectEntry& entry : catalogue())
    if (enabled[position(entry.kind)]) descriptors[n++].guidDSFXClass = entry.effect->classId;

  if (ds::Status s = buffer.SetFX(count, descriptors.data(), results.data()); s.failed()) return s;

  for (std::size_t i = 0; i < n; ++i) {
    const dsp::EffectDescription* fx = dsp::findEffectByClassId(descriptors[i].guidDSFXClass);
    if (!fx) continue;  // cannot happen: every descriptor names a catalogue class
    const ds::Status s = writeStatusCaption(controls_->pages[position(fx->kind)], statusCaption(results[i]));
    if (s.failed()) return s;
  }
  return ds::Status::success();
}

// Ignore-not-found from the first step to the last.
void EffectRack::OutputAllCurrentStates() {
  writingBack_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{writingBack_};
  IgnoreNotFound run;
  if (!state_.soundBuffer) return;  // no buffer: nothing is written

  Effects effects;
  if (!fetchAll(run, *state_.soundBuffer, effects)) return;

  // A read refused with "not found" leaves the record zero; its controls are written all the same.
  Records records{};
  for (const EffectEntry& entry : catalogue()) {
    const std::size_t k = position(entry.kind);
    if (effects[k] && !run.step(pullRecord(*effects[k], entry, records[k]))) return;
  }

  for (const EffectEntry& entry : catalogue()) {
    const std::size_t k = position(entry.kind);
    if (effects[k] && !writeBack(run, entry, controls_->pages[k], records[k])) return;
  }
}

// Ignore-not-found from the first step to the last; a failure of
// SetupEffects counts as one of its steps.
void EffectRack::applyClick() {
  IgnoreNotFound run;
  if (!state_.soundLoaded) return;
  if (!state_.soundBuffer) return;
  ds::DirectSoundSecondaryBuffer8& buffer = *state_.soundBuffer;

  // Both queries first, then the test: playing in the first answer, looping in the second.
  std::int32_t first = 0, second = 0;
  ds::Status queried = buffer.GetStatus(first);
  if (queried.ok()) queried = buffer.GetStatus(second);
  const bool sounding = (first & ds::DSBSTATUS_PLAYING) != 0 || (second & ds::DSBSTATUS_LOOPING) != 0;
  if (run.holds(queried, sounding)) {
    ui::showMessage(&window_, {QStringLiteral("You must stop the sound first...!"), QStringLiteral("Warning"),
                               QMessageBox::Information});
    return;
  }
  if (run.stopped()) return;

  if (!run.step(buffer.SetFX(0, nullptr, nullptr))) return;  // clear the chain
  if (!run.step(SetupEffects())) return;

  // The enable boxes are read once here; nothing can change them before the push.
  std::array<bool, kEffectCount> enabled{};
  Records records{};
  for (const EffectEntry& entry : catalogue()) {
    const std::size_t k = position(entry.kind);
    int value = 0;
    const ds::Status read = readEnableBox(controls_->pages[k], value);
    enabled[k] = run.holds(read, value != 0);
    if (run.stopped()) return;
    if (enabled[k] && !gather(run, entry, controls_->pages[k], records[k])) return;
  }

  // All eight fetches come before the first push.
  Effects effects;
  if (!fetchAll(run, buffer, effects)) return;

  for (const EffectEntry& entry : catalogue()) {
    const std::size_t k = position(entry.kind);
    if (!enabled[k]) continue;
    if (!effects[k]) return;  // an enabled effect missing from a chain built without failure
    if (!run.step(pushRecord(*effects[k], entry, records[k]))) return;  // S_ADJUSTED counts as success
  }

  OutputAllCurrentStates();
}

// Ignore-not-found, as Apply: the effect fetched, its record gathered and
// pushed, then every effect read back.
void EffectRack::sendLive(dsp::FxKind kind) {
  IgnoreNotFound run;
  if (!state_.soundLoaded || !state_.soundBuffer) return;
  const EffectEntry& entry = entryOf(kind);
  std::shared_ptr<ds::DirectSoundFX> fx;
  const ds::Status fetched = state_.soundBuffer->GetObjectInPath(entry.effect->classId, 0, entry.effect->iid, fx);
  if (fetched.failed()) return;  // not in the chain: nothing to change
  dsp::AnyRecord record{};
  if (!gather(run, entry, controls_->pages[position(kind)], record)) return;
  if (!run.step(pushRecord(*fx, entry, record))) return;
  OutputAllCurrentStates();
}

}  // namespace velmora::effects
