// The failure policies of the rack's procedures.
//
//  - Pass-through (SetupEffects): stop at the failing step and hand its Status
//    to the caller unchanged; that is a plain `if (s.failed()) return s;`.
//  - Ignore-not-found (Apply Effects, the read-back), below.
//  - Fatal (the window's other handlers) belongs to the window, not the rack.
#pragma once

#include "platform/result.h"

namespace velmora::effects {

// Ignore-not-found, in force for a whole run: a step that fails with
// DSERR_OBJECTNOTFOUND (an object that is not there) is dropped and the run
// goes on; any other failure ends the run at once and quietly. The caller
// returns as soon as a call answers that the run has stopped.
class IgnoreNotFound {
 public:
  // One step's Status. True when the run goes on: the step succeeded (S_ADJUSTED
  // included), or failed with DSERR_OBJECTNOTFOUND and was dropped.
  bool step(const ds::Status& status) {
    if (status.ok() || status.code == ds::DSERR_OBJECTNOTFOUND) return true;
    stopped_ = true;
    return false;
  }

  // A test step, `if (condition) <guarded steps>`, whose evaluation gave
  // `status`. True when the guarded steps follow: the test succeeded and holds,
  // or the test itself failed with DSERR_OBJECTNOTFOUND (the step after a
  // dropped test is the first one it guards). False when the test does not
  // hold, or when it failed otherwise, which stops the run (see stopped()).
  // Evaluate the test into a variable first: the two arguments are evaluated
  // in no fixed order.
  bool holds(const ds::Status& status, bool condition) {
    if (status.code == ds::DSERR_OBJECTNOTFOUND) return true;
    return step(status) && condition;
  }

  bool stopped() const { return stopped_; }

 private:
  bool stopped_ = false;
};

}  // namespace velmora::effects
