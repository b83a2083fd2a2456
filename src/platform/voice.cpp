#include "platform/voice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace velmora::ds::engine {
namespace {

int framesFor(double ms, int rateHz) { return std::max(1, static_cast<int>(std::lround(ms * rateHz / 1000.0))); }

std::uint64_t packReport(std::uint32_t serial, std::int64_t frame) {
  return (static_cast<std::uint64_t>(Voice::serialTag(serial)) << Voice::kFrameBits) |
         (static_cast<std::uint64_t>(frame) & ((std::uint64_t{1} << Voice::kFrameBits) - 1));
}

}  // namespace

Status Voice::create(Setup setup, std::unique_ptr<Voice>& out) {
  const bool stream = setup.stream != nullptr;
  if (setup.channels < 1 || setup.channels > 2 || setup.rateHz <= 0 || setup.outputRateHz <= 0 ||
      (!stream &&
       (setup.frames <= 0 || static_cast<std::int64_t>(setup.samples.size()) < setup.frames * setup.channels)))
    return Status::failure(DSERR_BADFORMAT, "the sound has no frames or an unsupported layout");
  std::unique_ptr<Voice> v(new Voice);
  v->channels_ = setup.channels;
  v->frames_ = stream ? std::numeric_limits<std::int64_t>::max() : setup.frames;
  v->samples_ = std::move(setup.samples);
  v->stream_ = std::move(setup.stream);
  if (stream) v->samples_.assign(static_cast<std::size_t>(kChunkFrames) * setup.channels, 0.0f);
  v->seeks_ = stream && v->stream_->seekable();
  if (v->seeks_) v->fadeOut_.assign(static_cast<std::size_t>(framesFor(kFadeMs, setup.rateHz)) * setup.channels, 0.0f);
  if (setup.rateHz != setup.outputRateHz) {
    v->resampler_ = std::make_unique<Resampler>();
    const Status s = v->resampler_->prepare(setup.channels, setup.rateHz, setup.outputRateHz);
    if (s.failed()) return s;
  }
  v->fifo_.assign(static_cast<std::size_t>(kChunkFrames) * setup.channels, 0.0f);
  v->inFadeStep_ = 1.0f / framesFor(kFadeMs, setup.rateHz);
  v->outFadeStep_ = 1.0f / framesFor(kFadeMs, setup.outputRateHz);
  v->compareStep_ = 1.0f / framesFor(kCompareFadeMs, setup.rateHz);
  v->gainRampFrames_ = framesFor(kGainRampMs, setup.outputRateHz);
  v->tailQuietFrames_ = framesFor(kTailQuietMs, setup.rateHz);
  v->tailMaxFrames_ = framesFor(kTailMaxMs, setup.rateHz);
  v->tailQuietLevel_ = static_cast<float>(std::pow(10.0, kTailQuietDb / 20.0));
  // Input frames one mixing pass can need, in chunks, with room for the
  // converter's start-up; more than that means something is wrong and the
  // pass ends in silence rather than looping on.
  const double inPerBlock = static_cast<double>(kMaxBlockFrames) * setup.rateHz / setup.outputRateHz;
  v->maxChunksPerBlock_ = static_cast<int>(std::ceil(inPerBlock / kChunkFrames)) + 8;
  out = std::move(v);
  return Status::success();
}

Voice::~Voice() {
  delete chain_;
  if (nextChain_) delete *nextChain_;
}

// ---- main thread -------------------------------------------------------------

void Voice::setGains(float left, float right) {
  gainTarget_[0].store(left, std::memory_order_relaxed);
  gainTarget_[1].store(right, std::memory_order_relaxed);
}

void Voice::setTap(std::shared_ptr<AnalyzerTap> tap) {
  AnalyzerTap* raw = tap.get();
  if (tap && std::find(taps_.begin(), taps_.end(), tap) == taps_.end()) taps_.push_back(std::move(tap));
  tap_.store(raw, std::memory_order_release);
}

void Voice::setCompare(bool dry) { compareDry_.store(dry, std::memory_order_relaxed); }

void Voice::setDryGain(float gain) { dryGain_.store(gain, std::memory_order_relaxed); }

// ---- audio thread: commands ----------------------------------------------------

void Voice::apply(const Command& c, RetireQueue& retired) {
  switch (c.type) {
    case Command::Type::Play: play(c.loop, c.serial); break;
    case Command::Type::Stop:
      positionSerial_ = c.serial;
      stop(c.frame);
      break;
    case Command::Type::SetPosition:
      positionSerial_ = c.serial;
      setPosition(c.frame);
      break;
    case Command::Type::SetChain: setChain(c.chain, retired); break;
    case Command::Type::AddVoice:
    case Command::Type::RemoveVoice: break;  // the mixer's own
  }
  publish();
}

void Voice::play(bool loop, std::uint32_t serial) {
  loop_ = loop;
  playSerial_ = serial;
  switch (state_) {
    case State::Silent: start(true); break;
    case State::Tail: start(false); break;
    case State::Playing: break;
    case State::Muting:
    case State::MutingTail: mute(AfterMute::Resume); break;
  }
}

void Voice::stop(std::int64_t frame) {
  if (silent()) {
    pos_ = frame;
    if (seeks_) stream_->seek(frame);
    return;
  }
  mute(AfterMute::Clear);
  heldPos_ = frame;
}

void Voice::setPosition(std::int64_t frame) {
  if (stream_ && !seeks_) return;  // such a stream plays on from where it is
  switch (state_) {
    case State::Silent:
    case State::Tail:  // a ringing tail goes on
      pos_ = frame;
      if (seeks_) stream_->seek(frame);
      break;
    case State::Playing:
      oldPos_ = pos_;
      oldGate_ = inGate_;
      if (seeks_) seekStream(frame);
      pos_ = frame;
      inGate_ = 0;
      inStep_ = inFadeStep_;
      break;
    case State::Muting:
    case State::MutingTail: heldPos_ = frame; break;
  }
}

void Voice::setChain(FxChain* chain, RetireQueue& retired) {
  if (silent()) {
    retireChain(chain_, retired);
    chain_ = chain;
    return;
  }
  if (nextChain_) retireChain(*nextChain_, retired);
  nextChain_ = chain;
  if (state_ == State::Playing) mute(AfterMute::Resume);
  if (state_ == State::Tail) mute(AfterMute::Clear);
}

bool Voice::beginRemove() {
  if (silent()) return true;
  mute(AfterMute::Retire);
  return false;
}

// A seek of a playing stream: the frames the old place would have given
// during the fade are read now, for the cross-fade (addFadingHead), then the
// read head moves.
void Voice::seekStream(std::int64_t frame) {
  const int want = static_cast<int>(fadeOut_.size()) / channels_;
  fadeOutFrames_ = 0;
  while (oldGate_ > 0 && fadeOutFrames_ < want) {
    const StreamSource::Take t =
        stream_->take(fadeOut_.data() + static_cast<std::ptrdiff_t>(fadeOutFrames_) * channels_,
                      std::min(kChunkFrames, want - fadeOutFrames_));
    fadeOutFrames_ += t.frames;
    if (t.frames == 0 || t.end || t.waiting) break;
  }
  oldPos_ = 0;
  if (fadeOutFrames_ == 0) oldGate_ = 0;
  stream_->seek(frame);
}

// Silent or Tail -> Playing.
void Voice::start(bool fromSilence) {
  state_ = State::Playing;
  heard_ = false;
  // At the very start the sound begins as written (nothing of it sounded
  // before); in the middle it would jump, so it fades in.
  inGate_ = pos_ == 0 ? 1.0f : 0.0f;
  inStep_ = pos_ == 0 ? 0.0f : inFadeStep_;
  if (fromSilence) {
    // Nothing is sounding, so everything may jump to where it should be:
    // the chain takes the parameters set while stopped at once (a reset
    // also ends the effects' smoothing) and the gains need no ramp.
    if (chain_) {
      chain_->pullParams();
      chain_->reset();
    }
    for (int c = 0; c < 2; ++c) {
      gain_[c] = gainGoal_[c] = gainTarget_[c].load(std::memory_order_relaxed);
      gainStep_[c] = 0;
    }
    gainRampLeft_ = 0;
    dryShare_ = compareDry_.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
    dryGainNow_ = dryGain_.load(std::memory_order_relaxed);
  }
}

// Playing -> Muting, Tail -> MutingTail; while muting, changes what follows
// the fade, except that a voice on its way out stays so.
void Voice::mute(AfterMute then) {
  switch (state_) {
    case State::Silent: break;  // nothing to fade: the callers act at once
    case State::Playing:
      state_ = State::Muting;
      afterMute_ = then;
      break;
    case State::Tail:
      state_ = State::MutingTail;
      afterMute_ = then;
      break;
    case State::Muting:
    case State::MutingTail:
      if (afterMute_ != AfterMute::Retire) afterMute_ = then;
      break;
  }
}

// The read head has passed the last frame: a looping play goes round,
// Playing -> Tail and Muting -> MutingTail otherwise.
void Voice::atSourceEnd() {
  if (loop_ && (!stream_ || (seeks_ && !stream_->failed()))) {
    pos_ = 0;
    return;
  }
  if (state_ == State::Muting) {
    state_ = State::MutingTail;
    if (afterMute_ == AfterMute::Resume) afterMute_ = AfterMute::Clear;
  } else {
    state_ = State::Tail;
  }
  pos_ = 0;
  inGate_ = inStep_ = 0;
  tailFrames_ = quietFrames_ = 0;
  endedPlay_.store(playSerial_, std::memory_order_release);
}

// The output has faded to silence: Muting or MutingTail -> Silent (then
// Playing for a Resume), taking whatever was waiting for that moment.
// Returns true when the voice is to be retired.
bool Voice::finishMute(RetireQueue& retired) {
  if (afterMute_ == AfterMute::Retire) return true;
  if (retired.freeSpace() < 2) return false;  // stay silent, try at the next block
  if (nextChain_) {
    retireChain(chain_, retired);
    chain_ = *nextChain_;
    nextChain_.reset();
  }
  if (resampler_) resampler_->reset();  // the chain is reset when it starts again
  fifoRead_ = fifoCount_ = 0;
  if (heldPos_) {
    pos_ = *heldPos_;
    if (seeks_) stream_->seek(pos_);
  }
  heldPos_.reset();
  inGate_ = inStep_ = oldGate_ = 0;
  outGate_ = 1;
  state_ = State::Silent;
  if (afterMute_ == AfterMute::Resume) start(true);
  return false;
}

void Voice::retireChain(FxChain* chain, RetireQueue& retired) {
  if (chain) retired.push(Retired{Retired::Kind::Chain, chain});
}

void Voice::publish() {
  report_.store(packReport(positionSerial_, heldPos_.value_or(pos_)), std::memory_order_release);
}

// ---- audio thread: sound ---------------------------------------------------------

bool Voice::render(float* out, int frames, MixScratch& scratch, RetireQueue& retired) {
  if (silent()) return false;
  if (muting() && outGate_ <= 0) return finishMute(retired);  // put off from an earlier block

  if (chain_) chain_->pullParams();
  bool moved = false;
  float goal[2];
  for (int c = 0; c < 2; ++c) {
    goal[c] = gainTarget_[c].load(std::memory_order_relaxed);
    moved |= goal[c] != gainGoal_[c];
  }
  if (moved) {
    for (int c = 0; c < 2; ++c) {
      gainGoal_[c] = goal[c];
      gainStep_[c] = (goal[c] - gain_[c]) / static_cast<float>(gainRampFrames_);
    }
    gainRampLeft_ = gainRampFrames_;
  }

  pull(scratch.voiceOut, frames, scratch);
  mixInto(out, scratch.voiceOut, frames);

  if (state_ == State::Tail && tailRungOut()) mute(AfterMute::Clear);
  bool done = false;
  if (muting() && outGate_ <= 0) done = finishMute(retired);
  publish();
  return done;
}

// Fills `out` with `frames` output frames (channels_ interleaved).
void Voice::pull(float* out, int frames, MixScratch& scratch) {
  int made = 0;
  int chunks = 0;
  while (made < frames) {
    if (fifoCount_ == 0) {
      if (++chunks > maxChunksPerBlock_) {
        std::fill(out + static_cast<std::ptrdiff_t>(made) * channels_,
                  out + static_cast<std::ptrdiff_t>(frames) * channels_, 0.0f);
        return;
      }
      generate(resampler_ ? kChunkFrames : std::min(kChunkFrames, frames - made), scratch);
    }
    const float* in = fifo_.data() + static_cast<std::ptrdiff_t>(fifoRead_) * channels_;
    float* to = out + static_cast<std::ptrdiff_t>(made) * channels_;
    long used = 0, gen = 0;
    if (resampler_) {
      resampler_->process(in, fifoCount_, to, frames - made, used, gen);
    } else {
      used = gen = std::min(fifoCount_, frames - made);
      std::memcpy(to, in, sizeof(float) * static_cast<std::size_t>(gen) * channels_);
    }
    fifoRead_ += static_cast<int>(used);
    fifoCount_ -= static_cast<int>(used);
    made += static_cast<int>(gen);
  }
}

// Makes `frames` buffer frames: source, input fade, chain; into the fifo.
void Voice::generate(int frames, MixScratch& scratch) {
  float* planar[2] = {scratch.planar[0], scratch.planar[1]};
  readSource(planar, frames);
  if (oldGate_ > 0) addFadingHead(planar, frames);
  AnalyzerTap* tap = tap_.load(std::memory_order_acquire);
  if (tap) tap->writeDry(planar, channels_, frames);
  const bool wantDry = compareDry_.load(std::memory_order_relaxed);
  const bool comparing = wantDry || dryShare_ > 0;
  if (comparing)
    for (int c = 0; c < channels_; ++c)
      std::memcpy(scratch.dry[c], planar[c], sizeof(float) * static_cast<std::size_t>(frames));
  if (chain_) chain_->process(dsp::Block{planar, channels_, frames});
  if (tap) tap->writeWet(planar, channels_, frames);
  if (state_ == State::Tail) trackTail(planar, frames);
  if (comparing) blendDry(planar, scratch.dry, frames, wantDry);
  float* f = fifo_.data();
  if (channels_ == 1) {
    std::memcpy(f, planar[0], sizeof(float) * static_cast<std::size_t>(frames));
  } else {
    for (int i = 0; i < frames; ++i) {
      f[2 * i] = planar[0][i];
      f[2 * i + 1] = planar[1][i];
    }
  }
  fifoRead_ = 0;
  fifoCount_ = frames;
}

void Voice::readSource(float* const* planar, int frames) {
  if (stream_) {
    readStream(planar, frames);
    return;
  }
  int i = 0;
  while (i < frames) {
    if (!reading()) {
      for (int c = 0; c < channels_; ++c) std::fill(planar[c] + i, planar[c] + frames, 0.0f);
      return;
    }
    if (inStep_ != 0) {
      readGatedFrame(planar, i++);
    } else {
      const int take = static_cast<int>(std::min<std::int64_t>(frames - i, frames_ - pos_));
      const float* s = samples_.data() + pos_ * channels_;
      if (channels_ == 1) {
        std::memcpy(planar[0] + i, s, sizeof(float) * static_cast<std::size_t>(take));
      } else {
        for (int k = 0; k < take; ++k) {
          planar[0][i + k] = s[2 * k];
          planar[1][i + k] = s[2 * k + 1];
        }
      }
      i += take;
      pos_ += take;
    }
    if (pos_ >= frames_) atSourceEnd();
  }
}

// A streamed sound, spread over the channels as it is read. Its end is
// where the stream says so (a looping play reads on from frame 0); frames
// that have not come yet leave silence, and what comes after such a gap in
// the middle of a play fades in.
void Voice::readStream(float* const* planar, int frames) {
  int i = 0;
  int ends = 0;  // a stream that ends at once again (empty, failed) is not read round and round
  while (i < frames && reading()) {
    float* s = samples_.data() + static_cast<std::ptrdiff_t>(i) * channels_;
    const StreamSource::Take t = stream_->take(s, frames - i);
    const int got = std::clamp(t.frames, 0, frames - i);
    for (int k = 0; k < got; ++k) {
      float gate = 1.0f;
      if (inStep_ != 0) {
        gate = inGate_;
        inGate_ += inStep_;
        if (inGate_ >= 1) {
          inGate_ = 1;
          inStep_ = 0;
        }
      }
      for (int c = 0; c < channels_; ++c) planar[c][i + k] = s[k * channels_ + c] * gate;
    }
    i += got;
    pos_ += got;
    if (got > 0) heard_ = true;
    if (t.waiting && !t.end) {
      if (heard_) {
        inGate_ = 0;
        inStep_ = inFadeStep_;
      }
      break;
    }
    if (t.end) {
      atSourceEnd();
      if (got == 0 && ++ends > 1) break;
    } else if (got == 0) {
      break;
    }
  }
  for (int c = 0; c < channels_; ++c) std::fill(planar[c] + i, planar[c] + frames, 0.0f);
}

void Voice::readGatedFrame(float* const* planar, int i) {
  const float* s = samples_.data() + pos_ * channels_;
  for (int c = 0; c < channels_; ++c) planar[c][i] = s[c] * inGate_;
  ++pos_;
  inGate_ += inStep_;
  if (inGate_ >= 1) {
    inGate_ = 1;
    inStep_ = 0;
  }
}

// The other half of a seek's cross-fade: the place left behind, fading out.
void Voice::addFadingHead(float* const* planar, int frames) {
  if (seeks_) {
    for (int i = 0; i < frames && oldGate_ > 0; ++i) {
      const float* s = fadeOut_.data() + oldPos_ * channels_;
      for (int c = 0; c < channels_; ++c) planar[c][i] += s[c] * oldGate_;
      oldGate_ -= inFadeStep_;
      if (++oldPos_ >= fadeOutFrames_) oldGate_ = 0;
    }
    return;
  }
  for (int i = 0; i < frames && oldGate_ > 0; ++i) {
    const float* s = samples_.data() + oldPos_ * channels_;
    for (int c = 0; c < channels_; ++c) planar[c][i] += s[c] * oldGate_;
    oldGate_ -= inFadeStep_;
    if (++oldPos_ >= frames_) {
      oldPos_ = 0;
      if (!loop_) oldGate_ = 0;
    }
  }
}

// Counts how long the tail has rung and how long it has been quiet, until
// it has rung out; render() then fades it out after the block.
void Voice::trackTail(float* const* planar, int frames) {
  if (tailRungOut()) return;
  float peak = 0;
  for (int c = 0; c < channels_; ++c)
    for (int i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(planar[c][i]));
  tailFrames_ += frames;
  quietFrames_ = peak < tailQuietLevel_ ? quietFrames_ + frames : 0;
}

// Compare: the chain's output and the dry chunk, times its gain, cross-faded
// by dryShare_, which moves towards the side wanted by compareStep_ a frame.
void Voice::blendDry(float* const* planar, const float (*dry)[kChunkFrames], int frames, bool wantDry) {
  const float goal = dryGain_.load(std::memory_order_relaxed);
  const float gainStep = (goal - dryGainNow_) / static_cast<float>(frames);
  const float shareStep = wantDry ? compareStep_ : -compareStep_;
  float share = dryShare_;
  for (int i = 0; i < frames; ++i) {
    share = std::clamp(share + shareStep, 0.0f, 1.0f);
    const float gain = (dryGainNow_ + gainStep * static_cast<float>(i + 1)) * share;
    for (int c = 0; c < channels_; ++c) planar[c][i] = planar[c][i] * (1.0f - share) + dry[c][i] * gain;
  }
  dryShare_ = share;
  dryGainNow_ = goal;
}

// Output fade, volume and pan; adds into the stereo mix.
void Voice::mixInto(float* out, const float* in, int frames) {
  const int step = channels_;
  const int right = channels_ - 1;  // a mono voice feeds both sides
  if (!muting() && gainRampLeft_ == 0) {
    const float gl = gain_[0], gr = gain_[1];
    for (int i = 0; i < frames; ++i) {
      out[2 * i] += in[i * step] * gl;
      out[2 * i + 1] += in[i * step + right] * gr;
    }
    return;
  }
  for (int i = 0; i < frames; ++i) {
    if (gainRampLeft_ > 0) {
      if (--gainRampLeft_ == 0) {
        gain_[0] = gainGoal_[0];
        gain_[1] = gainGoal_[1];
      } else {
        gain_[0] += gainStep_[0];
        gain_[1] += gainStep_[1];
      }
    }
    if (muting()) outGate_ = std::max(0.0f, outGate_ - outFadeStep_);
    out[2 * i] += in[i * step] * gain_[0] * outGate_;
    out[2 * i + 1] += in[i * step + right] * gain_[1] * outGate_;
  }
}

}  // namespace velmora::ds::engine
