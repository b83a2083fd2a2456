// A long sound file played from disk: a thread of its own decodes it ahead
// of the read head into a ring of blocks, and the audio thread takes them
// from there without a lock, a wait or an allocation.
//
//   file --SoundReader--> decoding thread --ring of blocks--> take() [audio] --> voice
//                               ^                                  |
//                               +---- seek: an atomic and a wake --+
//
// Every block carries the number of the seek it answers and the frame it
// starts at; blocks of an earlier seek are dropped unplayed. The last
// kHistoryBlocks blocks played stay in the ring, so that a seek to a frame
// just played or already decoded (a Pause resumes a little before where the
// sound went on to) is served from there at once. At the end of the file the thread
// writes an end block and goes on from frame 0, so a loop goes round and the
// next play from the start finds its frames waiting. The memory is the ring,
// about kAheadSeconds of the sound, whatever the length of the file.
//
// The decoding thread is in one of five states:
//
//   Filling   the next block to write is sound
//   Ending    the file has ended: the next block to write says so
//   Failing   the file went away, changed or could not be read: the next
//             block to write says so, and why
//   Failed    nothing more to write
//   Done      the owner has ended the stream: the thread returns
//
// and it sleeps whenever it has nothing to write or no free slot to write
// it in. Its moves, each made in one place (disk_stream.cpp):
//
//   from        event                          to
//   Filling     a block decoded                Filling
//   Filling     the decoder ends               Ending
//   Filling,    a file problem (also while     Failing
//   Ending      moving the decoder)
//   Ending      the end block written          Filling, the decoder back at frame 0
//   Filling,    a seek asked                   Filling, the decoder moved there (or the
//   Ending                                     file read again from its start up to there)
//   Failing     the failure block written      Failed
//   any         the owner ends the stream      Done
//
// The thread sleeps on a futex that the audio thread wakes only when it asks
// for another place, or when it has played a quarter of a ring that the
// thread had filled; the owner wakes it to end. An offline render (whose
// pulling thread is no audio thread) instead waits for frames not yet
// decoded, so that what it renders does not depend on the machine's speed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"
#include "platform/voice.h"
#include "platform/wave_file.h"

namespace velmora::ds::engine {

constexpr int kStreamBlockFrames = 4096;  // frames per block of the ring
constexpr double kAheadSeconds = 2.0;     // decoded ahead of the read head, about
constexpr int kHistoryBlocks = 2;         // played blocks kept for a seek back

class DiskStream final : public StreamSource {
 public:
  struct Options {
    bool waitForFrames = false;  // an offline render: take() waits for the decoder
    double aheadSeconds = kAheadSeconds;
  };

  // [main] Plays `reader`, opened on `path`, from its start; the thread
  // starts at once. The file's identity is taken now, to notice a change.
  static Status start(std::unique_ptr<SoundReader> reader, std::string path, Options options,
                      std::unique_ptr<DiskStream>& out);
  // [main] Ends the thread and waits for it.
  ~DiskStream() override;
  DiskStream(const DiskStream&) = delete;
  DiskStream& operator=(const DiskStream&) = delete;

  // [main] Empty while the file plays; why it stopped once it failed.
  std::string problem() const;

  // ---- audio thread (StreamSource) -------------------------------------------
  int read(float* out, int frames) override { return take(out, frames).frames; }
  Take take(float* out, int frames) override;
  bool seekable() const override { return true; }
  void seek(std::int64_t frame) override;
  bool failed() const override { return failedSeen_; }

 private:
  enum class State : std::uint8_t { Filling, Ending, Failing, Failed, Done };
  enum class Kind : std::uint8_t { Sound, End, Failure };
  struct Block {
    std::uint32_t request = 0;  // the seek it answers
    Kind kind = Kind::Sound;
    int frames = 0;
    std::int64_t frame = 0;  // the sound's frame it starts at
  };
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
  };

  DiskStream() = default;

  // Decoding thread.
  void run();
  void fill();  // Filling: decodes one block into the free slot
  void moveDecoder(std::int64_t frame);
  std::string fileProblem() const;
  void fail(std::string why);
  bool writeBlock(Kind kind, int frames);  // false: no slot free
  bool roomFree() const;
  void sleep();

  // Audio thread.
  const Block* front(bool wait);
  void popFront();
  bool seekInRing(std::int64_t frame);
  void wakeDecoder();

  // Fixed at the start.
  std::unique_ptr<SoundReader> reader_;  // the decoding thread's
  std::string path_;
  std::string name_;  // in reasons
  Identity identity_;
  int channels_ = 0;
  int slots_ = 0;
  bool waitForFrames_ = false;
  std::unique_ptr<Block[]> blocks_;
  std::vector<float> samples_;  // slots_ blocks of kStreamBlockFrames frames

  // The ring: slots written, and given back to be written again, counting
  // from the start; the audio thread reads between the two.
  alignas(64) std::atomic<std::uint64_t> written_{0};
  alignas(64) std::atomic<std::uint64_t> released_{0};
  // Audio thread to decoding thread: the latest seek, packed (request, frame).
  std::atomic<std::uint64_t> asked_{0};
  std::atomic<std::uint32_t> wake_{0};     // the decoding thread's futex
  std::atomic<bool> sleepsOnFull_{false};  // it waits for room
  std::atomic<std::uint32_t> writes_{0};   // a futex for a render waiting for frames
  std::atomic<bool> renderWaits_{false};
  std::atomic<bool> done_{false};        // owner to decoding thread
  std::atomic<bool> failedFlag_{false};  // decoding thread to owner: problem_ is written
  std::string problem_;

  // Decoding thread only.
  State state_ = State::Filling;
  std::uint32_t request_ = 0;  // the seek being answered
  std::int64_t decoderFrame_ = 0;

  // Audio thread only.
  std::uint32_t wanted_ = 0;   // the seek whose blocks are played
  std::uint64_t reading_ = 0;  // the slot being read; the history lies between released_ and it
  int offset_ = 0;             // frames taken from the front block
  bool failedSeen_ = false;
  std::int64_t head_ = 0;  // the read head, in frames

  std::thread thread_;
};

}  // namespace velmora::ds::engine
