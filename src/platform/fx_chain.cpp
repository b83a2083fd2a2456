/*
 * Passes parameter records to a running chain of effects and runs the chain over audio blocks.
 * publish() copies a record into atomic words between two steps of a counter, and pullParams()
 * polls each stage's slot and gives a whole, new record to that stage's effect. Pulling before
 * process() makes the new values count for that block.
 */
#include "platform/fx_chain.h"

#include <cstring>

namespace velmora::ds::engine {

// recordSize must fit the kWords words here; bytes past the last multiple of 4 are not kept.
ParamSlot::ParamSlot(const void* record, std::size_t recordSize) : words_(recordSize / 4) {
  std::uint32_t word[kWords] = {};
  std::memcpy(word, record, recordSize);
  for (std::size_t i = 0; i < words_; ++i) data_[i].store(word[i], std::memory_order_relaxed);
}

void ParamSlot::publish(const void* record) {
  std::uint32_t word[kWords] = {};
  std::memcpy(word, record, words_ * 4);
  // A relaxed load is enough because one thread publishes; two at once would break the odd/even
  // rule.
  const std::uint32_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  // Release stores: a reader that sees any new word also sees the odd count.
  for (std::size_t i = 0; i < words_; ++i) data_[i].store(word[i], std::memory_order_release);
  sequence_.store(s + 2, std::memory_order_release);
}

bool ParamSlot::readIfChanged(std::uint32_t& seen, void* out) const {
  const std::uint32_t before = sequence_.load(std::memory_order_acquire);
  if (before == seen || (before & 1u)) return false;
  // Acquire loads: the count below is read after every word.
  std::uint32_t word[kWords];
  for (std::size_t i = 0; i < words_; ++i) word[i] = data_[i].load(std::memory_order_acquire);
  if (sequence_.load(std::memory_order_relaxed) != before) return false;  // torn: next block
  std::memcpy(out, word, words_ * 4);
  seen = before;
  return true;
}

void FxChain::add(dsp::FxKind kind, std::unique_ptr<dsp::Effect> effect, std::shared_ptr<ParamSlot> slot) {
  // Seen starts at 0, so a slot already published to (count 2 or more) is applied again at the
  // first pull.
  Stage stage{kind, std::move(effect), std::move(slot), 0, {}};
  stages_.push_back(std::move(stage));
}

void FxChain::pullParams() {
  for (Stage& s : stages_)
    if (s.slot->readIfChanged(s.seen, s.record.bytes.data())) s.effect->setParams(s.record.bytes.data());
}

void FxChain::process(const dsp::Block& block) {
  for (Stage& s : stages_) s.effect->process(block);
}

void FxChain::reset() {
  for (Stage& s : stages_) s.effect->reset();
}

}  // namespace velmora::ds::engine
