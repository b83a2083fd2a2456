// The mixer of one device: every voice of the device, summed into float
// stereo at the output's rate and clipped to [-1, 1].
//
// The main thread posts commands; the audio thread carries them out at the
// start of each mix() and gives retired voices and chains back through a
// second queue, which the main thread empties (collect) and frees. Neither
// queue allocates, locks or waits on the audio thread.
//
// Once the output has stopped pulling for good (markReleased), the main
// thread plays the audio thread's part for commands, so that objects can be
// released in any order.
#pragma once

#include <atomic>
#include <deque>

#include "platform/spsc_queue.h"
#include "platform/voice.h"

namespace velmora::ds::engine {

class Mixer {
 public:
  explicit Mixer(int sampleRateHz);
  // [main] Only once no output pulls it (released, or never attached).
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  int sampleRate() const { return rateHz_; }
  // [main, before an output pulls it] Whether the sum is clipped to [-1, 1]
  // (it is, unless an offline render keeps the full range of floats).
  void setClipping(bool clip) { clip_ = clip; }

  // [main] Never fails: what does not fit in the queue waits on the main
  // side and goes at the next post or collect.
  void post(const Command& command);
  // [main] Frees what the audio thread has retired.
  void collect();

  // [audio] The output will never pull again (the last thing it does).
  void markReleased() { released_.store(true, std::memory_order_release); }
  bool released() const { return released_.load(std::memory_order_acquire); }

  // [audio] Writes `frames` stereo frames (interleaved L R) into `out`.
  void mix(float* out, int frames);

  // [any] False once a mix found every voice at rest (stopped, paused, its
  // tail rung out): the output may then rest too, until the next Play.
  bool sounding() const { return sounding_.load(std::memory_order_acquire); }

 private:
  void applyCommands();  // [audio]
  void applyHere();      // [main] once released: the audio thread's part, done here
  void link(Voice* v);
  void unlink(Voice* v);
  void flushOverflow();  // [main]

  int rateHz_;
  SpscQueue<Command> commands_{1024};
  RetireQueue retired_{1024};
  std::deque<Command> overflow_;  // [main]
  std::atomic<bool> released_{false};
  bool clip_ = true;
  std::atomic<bool> sounding_{false};
  Voice* first_ = nullptr;  // [audio] voices in the order they came
  Voice* last_ = nullptr;
  MixScratch scratch_{};  // [audio]
};

}  // namespace velmora::ds::engine
