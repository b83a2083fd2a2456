/*
 * Carries commands from the main thread to the audio thread, sums the voices there, and brings
 * finished objects back to be deleted. A command goes through post() into the queue, or into
 * overflow_ when the queue is full, and applyCommands() carries it out at the head of mix(). What
 * that retires travels through retired_ to collect(), which deletes it. The voices form a linked
 * list whose links live in the voices themselves.
 */
#include "platform/mixer.h"

#include <algorithm>

namespace velmora::ds::engine {
namespace {

// Each command retires at most two objects; keep room for them and for a
// voice that finishes its fade-out in the same block.
constexpr std::size_t kRetireReserve = 4;

void freeRetired(const Retired& r) {
  if (r.kind == Retired::Kind::Voice)
    delete static_cast<Voice*>(r.object);
  else
    delete static_cast<FxChain*>(r.object);
}

}  // namespace

Mixer::Mixer(int sampleRateHz) : rateHz_(sampleRateHz) {}

Mixer::~Mixer() {
  // Commands never carried out: take over what they own.
  auto own = [this](const Command& c) {
    if (c.type == Command::Type::AddVoice) link(c.voice);
    if (c.type == Command::Type::SetChain) delete c.chain;
  };
  Command c;
  while (commands_.pop(c)) own(c);
  for (const Command& o : overflow_) own(o);
  while (first_) {
    Voice* v = first_;
    unlink(v);
    delete v;
  }
  collect();
}

void Mixer::post(const Command& command) {
  flushOverflow();
  // While anything waits in overflow_, a new command queues behind it; otherwise a command could
  // overtake the AddVoice it depends on.
  if (!overflow_.empty() || !commands_.push(command)) overflow_.push_back(command);
  if (released()) applyHere();
  collect();
}

void Mixer::applyHere() {
  // Nobody else will ever read the queue again.
  do {
    applyCommands();
    collect();  // frees what they retired and refills the queue from overflow_
  } while (!commands_.empty());
}

void Mixer::collect() {
  Retired r;
  while (retired_.pop(r)) freeRetired(r);
  flushOverflow();
}

void Mixer::flushOverflow() {
  while (!overflow_.empty() && commands_.push(overflow_.front())) overflow_.pop_front();
}

void Mixer::applyCommands() {
  Command c;
  // Space is checked before the pop, so a command whose retired objects might not fit stays queued
  // for a later block.
  while (retired_.freeSpace() >= kRetireReserve && commands_.pop(c)) {
    switch (c.type) {
      case Command::Type::AddVoice: link(c.voice); break;
      case Command::Type::RemoveVoice:
        // On false the voice stays linked, and mix() retires it once render() returns true.
        if (c.voice->beginRemove()) {
          unlink(c.voice);
          retired_.push(Retired{Retired::Kind::Voice, c.voice});
        }
        break;
      default: c.voice->apply(c, retired_); break;
    }
  }
}

void Mixer::mix(float* out, int frames) {
  applyCommands();
  for (int done = 0; done < frames;) {
    const int n = std::min(kMaxBlockFrames, frames - done);
    float* block = out + 2 * static_cast<std::ptrdiff_t>(done);
    std::fill(block, block + 2 * n, 0.0f);
    for (Voice* v = first_; v;) {
      // Read before the voice can be unlinked, which clears its next_.
      Voice* next = v->next_;
      // With the return queue full, a finished voice stays linked and is tried again next block.
      if (v->render(block, n, scratch_, retired_) && retired_.freeSpace() > 0) {
        unlink(v);
        retired_.push(Retired{Retired::Kind::Voice, v});
      }
      v = next;
    }
    if (clip_)
      for (int i = 0; i < 2 * n; ++i) block[i] = std::clamp(block[i], -1.0f, 1.0f);
    done += n;
  }
  bool sounding = false;
  for (Voice* v = first_; v && !sounding; v = v->next_) sounding = !v->silent();
  sounding_.store(sounding, std::memory_order_release);
}

void Mixer::link(Voice* v) {
  v->prev_ = last_;
  v->next_ = nullptr;
  (last_ ? last_->next_ : first_) = v;
  last_ = v;
}

void Mixer::unlink(Voice* v) {
  (v->prev_ ? v->prev_->next_ : first_) = v->next_;
  (v->next_ ? v->next_->prev_ : last_) = v->prev_;
  v->prev_ = v->next_ = nullptr;
}

}  // namespace velmora::ds::engine
