#include "platform/disk_stream.h"

#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <system_error>

namespace velmora::ds::engine {
namespace {

constexpr int kRequestBits = 24;
constexpr int kFrameBits = 40;
constexpr std::uint64_t kFrameMask = (std::uint64_t{1} << kFrameBits) - 1;
constexpr std::uint32_t kRequestMask = (1u << kRequestBits) - 1;
constexpr std::int64_t kRenderWaitNs = 50'000'000;  // a waiting render looks again at least this often
constexpr std::int64_t kIdleWaitNs = 1'000'000'000;

std::uint64_t pack(std::uint32_t request, std::int64_t frame) {
  return static_cast<std::uint64_t>(request & kRequestMask) << kFrameBits |
         (static_cast<std::uint64_t>(frame) & kFrameMask);
}

// The futex under a 32-bit atomic: a wait that returns when the word is no
// longer `seen` (or after `timeoutNs`), and a wake that neither locks nor
// waits. The word is a counter, so no wake is ever lost.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::int64_t timeoutNs) {
  timespec limit{static_cast<time_t>(timeoutNs / 1'000'000'000), static_cast<long>(timeoutNs % 1'000'000'000)};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &limit, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::int64_t modifiedNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

// ---- main thread ---------------------------------------------------------------

Status DiskStream::start(std::unique_ptr<SoundReader> reader, std::string path, Options options,
                         std::unique_ptr<DiskStream>& out) {
  if (!reader || reader->channels() < 1 || reader->channels() > 2)
    return Status::failure(DSERR_BADFORMAT, "the sound has no reader or an unsupported layout");
  std::unique_ptr<DiskStream> s(new DiskStream);
  s->name_ = nativePath(path);
  s->path_ = std::move(path);
  struct stat st {};
  if (::stat(s->name_.c_str(), &st) != 0 || st.st_dev != reader->device() || st.st_ino != reader->inode())
    return Status::failure(DSERR_FILENOTFOUND, s->name_ + " was removed or replaced while it was opened");
  s->identity_ = Identity{st.st_dev, st.st_ino, st.st_size, modifiedNs(st)};
  s->channels_ = reader->channels();
  s->reader_ = std::move(reader);
  s->waitForFrames_ = options.waitForFrames;
  const double ahead = std::max(0.0, options.aheadSeconds) * s->reader_->sampleRate();
  s->slots_ = std::max(8, static_cast<int>(std::ceil(ahead / kStreamBlockFrames))) + kHistoryBlocks;
  s->blocks_ = std::make_unique<Block[]>(static_cast<std::size_t>(s->slots_));
  s->samples_.assign(static_cast<std::size_t>(s->slots_ + 1) * kStreamBlockFrames * s->channels_, 0.0f);
  try {
    DiskStream* raw = s.get();
    s->thread_ = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return Status::failure(DSERR_GENERIC, std::string("cannot start the thread that reads the file: ") + e.what());
  }
  out = std::move(s);
  return Status::success();
}

DiskStream::~DiskStream() {
  done_.store(true, std::memory_order_seq_cst);
  wake_.fetch_add(1, std::memory_order_seq_cst);
  futexWake(wake_);
  if (thread_.joinable()) thread_.join();
}

std::string DiskStream::problem() const {
  return failedFlag_.load(std::memory_order_acquire) ? problem_ : std::string();
}

// ---- decoding thread -------------------------------------------------------------

void DiskStream::run() {
  while (!done_.load(std::memory_order_seq_cst)) {
    const std::uint32_t seen = wake_.load(std::memory_order_seq_cst);
    const std::uint64_t asked = asked_.load(std::memory_order_acquire);
    const auto request = static_cast<std::uint32_t>(asked >> kFrameBits);
    if (request != request_) {
      request_ = request;
      if (state_ == State::Filling || state_ == State::Ending)
        moveDecoder(static_cast<std::int64_t>(asked & kFrameMask));
    }
    bool wrote = false;
    switch (state_) {
      case State::Filling:
        if (roomFree()) {
          fill();
          wrote = true;
        }
        break;
      case State::Ending:
        if (writeBlock(Kind::End, 0)) {
          moveDecoder(0);  // round again: a loop, or the next play from the start
          wrote = true;
        }
        break;
      case State::Failing:
        if (writeBlock(Kind::Failure, 0)) {
          state_ = State::Failed;
          wrote = true;
        }
        break;
      case State::Failed:
      case State::Done: break;
    }
    if (!wrote) {
      // No room (or nothing more to write): sleep until the audio thread has
      // played a quarter of the ring, asks for another place, or the owner ends.
      if (state_ != State::Failed) {
        sleepsOnFull_.store(true, std::memory_order_seq_cst);
        const std::uint64_t used = written_.load(std::memory_order_relaxed) - released_.load(std::memory_order_seq_cst);
        if (static_cast<std::uint64_t>(slots_) - used >= static_cast<std::uint64_t>(std::max(1, slots_ / 4))) {
          sleepsOnFull_.store(false, std::memory_order_relaxed);
          continue;
        }
      }
      futexWait(wake_, seen, kIdleWaitNs);
    }
  }
  state_ = State::Done;
}

// Filling: one block decoded into the free slot, after a look at the file.
void DiskStream::fill() {
  if (std::string why = fileProblem(); !why.empty()) {
    fail(std::move(why));
    return;
  }
  const std::uint64_t slot = written_.load(std::memory_order_relaxed) % static_cast<std::uint64_t>(slots_);
  float* into = samples_.data() + slot * kStreamBlockFrames * static_cast<std::uint64_t>(channels_);
  const std::int64_t got = reader_->read(into, kStreamBlockFrames);
  if (!reader_->error().empty()) {
    fail(reader_->error());
    return;
  }
  if (got > 0) {
    writeBlock(Kind::Sound, static_cast<int>(got));
    decoderFrame_ += got;
  }
  if (got < kStreamBlockFrames) {
    if (decoderFrame_ == 0) {
      fail(name_ + " gives no sound any more");
      return;
    }
    state_ = State::Ending;
  }
}

// Filling, from `frame` on: the reader seeks there, or the file is opened
// again and read from its start up to there (a decoder that reads only
// forwards). A place beyond the end is the end.
void DiskStream::moveDecoder(std::int64_t frame) {
  state_ = State::Filling;
  if (reader_->seek(frame)) {
    decoderFrame_ = frame;
    return;
  }
  if (!reader_->error().empty()) return fail(reader_->error());
  if (std::string why = fileProblem(); !why.empty()) return fail(std::move(why));
  std::unique_ptr<SoundReader> again;
  if (const Status s = SoundReader::open(path_, again); s.failed()) return fail(s.reason);
  if (again->device() != identity_.device || again->inode() != identity_.inode)
    return fail(name_ + " was replaced by another file while it played");
  reader_ = std::move(again);
  decoderFrame_ = 0;
  // The spare slot past the ring takes what is read over.
  float* scratch = samples_.data() + static_cast<std::size_t>(slots_) * kStreamBlockFrames * channels_;
  while (decoderFrame_ < frame) {
    if (done_.load(std::memory_order_relaxed) ||
        static_cast<std::uint32_t>(asked_.load(std::memory_order_relaxed) >> kFrameBits) != request_)
      return;  // given up: the owner ends, or another place is asked for
    const std::int64_t n = reader_->read(scratch, std::min<std::int64_t>(kStreamBlockFrames, frame - decoderFrame_));
    if (!reader_->error().empty()) return fail(reader_->error());
    if (n <= 0) break;
    decoderFrame_ += n;
  }
  if (decoderFrame_ < frame) state_ = decoderFrame_ == 0 ? State::Filling : State::Ending;
}

// Why the file can no longer be played as it was opened, or nothing.
std::string DiskStream::fileProblem() const {
  struct stat st {};
  if (::stat(name_.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return name_ + " was removed while it played";
    return "cannot read " + name_ + " any more: " + lowerFirst(std::generic_category().message(error));
  }
  if (st.st_dev != identity_.device || st.st_ino != identity_.inode)
    return name_ + " was replaced by another file while it played";
  if (st.st_size != identity_.size || modifiedNs(st) != identity_.modifiedNs)
    return name_ + " was changed while it played";
  return {};
}

// Filling -> Failing: the reason is the owner's to read from now on.
void DiskStream::fail(std::string why) {
  problem_ = std::move(why);
  failedFlag_.store(true, std::memory_order_release);
  state_ = State::Failing;
}

bool DiskStream::roomFree() const {
  return written_.load(std::memory_order_relaxed) - released_.load(std::memory_order_seq_cst) <
         static_cast<std::uint64_t>(slots_);
}

bool DiskStream::writeBlock(Kind kind, int frames) {
  if (!roomFree()) return false;
  const std::uint64_t w = written_.load(std::memory_order_relaxed);
  blocks_[w % static_cast<std::uint64_t>(slots_)] = Block{request_, kind, frames, decoderFrame_};
  written_.store(w + 1, std::memory_order_seq_cst);
  writes_.fetch_add(1, std::memory_order_seq_cst);
  if (renderWaits_.load(std::memory_order_seq_cst)) futexWake(writes_);
  return true;
}

// ---- audio thread ----------------------------------------------------------------

// The front block of the seek being played, dropping those of earlier seeks;
// a failure block stays, whatever seek it came in. nullptr when the ring
// holds nothing yet (an offline render waits for the decoder instead).
const DiskStream::Block* DiskStream::front(bool wait) {
  for (;;) {
    const std::uint64_t t = reading_;
    if (t == written_.load(std::memory_order_seq_cst)) {
      if (!wait) return nullptr;
      renderWaits_.store(true, std::memory_order_seq_cst);
      const std::uint32_t seen = writes_.load(std::memory_order_seq_cst);
      if (t == written_.load(std::memory_order_seq_cst)) futexWait(writes_, seen, kRenderWaitNs);
      renderWaits_.store(false, std::memory_order_relaxed);
      continue;
    }
    const Block& b = blocks_[t % static_cast<std::uint64_t>(slots_)];
    if (b.kind == Kind::Failure) {
      failedSeen_ = true;
      return &b;
    }
    if (b.request != wanted_) {
      popFront();
      continue;
    }
    return &b;
  }
}

// On to the next block; what falls out of the history goes back to the decoder.
void DiskStream::popFront() {
  ++reading_;
  offset_ = 0;
  const std::uint64_t released = released_.load(std::memory_order_relaxed);
  if (reading_ - released <= static_cast<std::uint64_t>(kHistoryBlocks)) return;
  const std::uint64_t t = reading_ - kHistoryBlocks;
  released_.store(t, std::memory_order_seq_cst);
  if (sleepsOnFull_.load(std::memory_order_seq_cst)) {
    const std::uint64_t used = written_.load(std::memory_order_seq_cst) - t;
    if (static_cast<std::uint64_t>(slots_) - used >= static_cast<std::uint64_t>(std::max(1, slots_ / 4)) &&
        sleepsOnFull_.exchange(false, std::memory_order_seq_cst))
      wakeDecoder();
  }
}

void DiskStream::wakeDecoder() {
  wake_.fetch_add(1, std::memory_order_seq_cst);
  futexWake(wake_);
}

StreamSource::Take DiskStream::take(float* out, int frames) {
  Take t;
  while (t.frames < frames) {
    const Block* b = front(waitForFrames_);
    if (!b) {
      t.waiting = true;
      return t;
    }
    if (b->kind == Kind::Failure) {
      t.end = true;
      return t;
    }
    if (b->kind == Kind::End) {
      popFront();
      head_ = 0;
      t.end = true;
      return t;
    }
    const int n = std::min(frames - t.frames, b->frames - offset_);
    const std::uint64_t slot = reading_ % static_cast<std::uint64_t>(slots_);
    const float* from = samples_.data() + (slot * kStreamBlockFrames + static_cast<std::uint64_t>(offset_)) * channels_;
    std::memcpy(out + static_cast<std::ptrdiff_t>(t.frames) * channels_, from,
                sizeof(float) * static_cast<std::size_t>(n) * static_cast<std::size_t>(channels_));
    t.frames += n;
    head_ += n;
    offset_ += n;
    if (offset_ == b->frames) popFront();
  }
  // At a block's end, an end right after these frames is the end now, as
  // for a sound held whole. A real-time read that does not see the next
  // block yet finds the end at its next take.
  if (offset_ == 0) {
    const Block* b = front(waitForFrames_);
    if (b && b->kind == Kind::End) {
      popFront();
      head_ = 0;
      t.end = true;
    } else if (b && b->kind == Kind::Failure) {
      t.end = true;
    }
  }
  return t;
}

// A frame in a block of the place being played, from the history to what
// is decoded ahead, is read from there; the blocks of one seek follow each
// other in the ring, so reading on from it goes on as the sound does.
bool DiskStream::seekInRing(std::int64_t frame) {
  const std::uint64_t end = written_.load(std::memory_order_seq_cst);
  for (std::uint64_t i = released_.load(std::memory_order_relaxed); i < end; ++i) {
    const Block& b = blocks_[i % static_cast<std::uint64_t>(slots_)];
    if (b.request != wanted_ || b.kind != Kind::Sound || frame < b.frame || frame >= b.frame + b.frames) continue;
    reading_ = i;
    offset_ = static_cast<int>(frame - b.frame);
    head_ = frame;
    return true;
  }
  return false;
}

void DiskStream::seek(std::int64_t frame) {
  if (frame == head_ || failedSeen_) return;  // the ring goes on from there already
  if (seekInRing(frame)) return;
  wanted_ = (wanted_ + 1) & kRequestMask;
  asked_.store(pack(wanted_, frame), std::memory_order_release);
  wakeDecoder();
  front(false);  // drops what the ring holds: all of it is of the old place
  offset_ = 0;
  head_ = frame;
}

}  // namespace velmora::ds::engine
