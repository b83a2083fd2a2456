#include "platform/resampler.h"

#include <samplerate.h>

#include <string>

namespace velmora::ds::engine {

Resampler::~Resampler() {
  if (state_) src_delete(state_);
}

Status Resampler::prepare(int channels, int inRateHz, int outRateHz) {
  ratio_ = static_cast<double>(outRateHz) / inRateHz;
  if (!src_is_valid_ratio(ratio_))
    return Status::failure(DSERR_BADFORMAT, "cannot convert " + std::to_string(inRateHz) + " Hz to " +
                                                std::to_string(outRateHz) + " Hz");
  int error = 0;
  state_ = src_new(SRC_SINC_FASTEST, channels, &error);
  if (!state_) return Status::failure(DSERR_OUTOFMEMORY, std::string("rate converter: ") + src_strerror(error));
  return Status::success();
}

void Resampler::process(const float* in, long inFrames, float* out, long outFrames, long& usedFrames,
                        long& madeFrames) {
  SRC_DATA data{};
  data.data_in = in;
  data.data_out = out;
  data.input_frames = inFrames;
  data.output_frames = outFrames;
  data.src_ratio = ratio_;
  data.end_of_input = 0;
  // Errors can only come from bad arguments, which the caller rules out; on
  // one, nothing is used or made and the caller's loop gives silence.
  if (src_process(state_, &data) != 0) {
    usedFrames = inFrames;
    madeFrames = 0;
    return;
  }
  usedFrames = data.input_frames_used;
  madeFrames = data.output_frames_gen;
}

void Resampler::reset() { src_reset(state_); }

}  // namespace velmora::ds::engine
