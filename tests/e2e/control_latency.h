// How soon a control is heard: read from the sink as it plays
// (SinkListener), the time from a call on the buffer to the first sound
// (Play on an open stream) or to the first change in level (Stop, a volume
// step, a balance step); and a player's time from its start to its first
// sound. The same loop for every server, so that their figures compare.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <vector>

#include "pipewire_stack.h"
#include "platform/dsound.h"

namespace velmora::test {

// Times in ms, and their median.
struct Figure {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  double median();
};

struct ControlFigures {
  Figure play, stop, volume, balance;
};

// The rounds of each figure: VELMORA_FIGURE_TRIALS, else 7.
int figureTrials();

// `rounds` times: Play `buffer` (writeTone's tone, looped, from silence on
// an open stream), then a volume step, a balance step and a Stop, each
// looked for in what `listener` reads. Each control comes at a random
// moment of the output's period (the same moments in every run), so that
// the median is not that of one phase. Fails the test when a call fails.
void measureControls(ds::DirectSoundSecondaryBuffer8& buffer, SinkListener& listener, int rounds,
                     ControlFigures& figures);

// `rounds` times: `start` starts a player (its pid), and the time to its
// first sound at the sink is added to `figure`; the player is then ended.
void measureStarts(SinkListener& listener, int rounds, Figure& figure, const std::function<pid_t()>& start);

}  // namespace velmora::test
