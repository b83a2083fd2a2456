// One sound buffer as the mixer plays it.
//
//   samples --> input fade --+--> effect chain --> x --> rate conversion --> output fade --> volume/pan --> mix
//   (buffer rate, planar)    |                     ^     (to the output rate)  (output rate, stereo)
//                            +--> dry gain --------+  compare: cross-fade to the dry sound
//
// The main thread makes a voice, hands it to the mixer and from then on only
// talks to it through commands (mixer.h), two gain targets, the compare
// switch and its dry gain, and two reports:
// the position and the last play that ended by itself. Everything else is
// the audio thread's. Fades keep every start, stop, seek, chain change and
// removal free of clicks.
//
// The voice is in one of five states:
//
//   Silent      nothing sounds; commands take effect at once
//   Playing     the read head advances
//   Tail        a one-shot play has reached the end; the chain runs on
//               silence so that echoes and reverberation ring out
//   Muting      the whole output fades out over kFadeMs while the sound
//               plays on beneath it; the fade carries what comes after it
//               (AfterMute): Clear, Resume or Retire
//   MutingTail  the same over a ringing tail
//
// These are all its moves, each made in one place (voice.cpp); "Muting*" is
// either muting state:
//
//   from      event            to
//   Silent    Play             Playing (1)
//   Silent    Stop, position   Silent, at the new position
//   Silent    SetChain         Silent, with the new chain
//   Silent    removal          retired at once
//   Playing   end of sound     Playing from frame 0 when looping, else Tail (2)
//   Playing   Stop             Muting(Clear), holding the Stop's position
//   Playing   position         Playing, cross-fading from the old place to the new
//   Playing   SetChain         Muting(Resume), the new chain waiting
//   Playing   removal          Muting(Retire)
//   Tail      Play             Playing, the tail ringing on beneath (1)
//   Tail      rung out (3)     MutingTail(Clear)
//   Tail      Stop             MutingTail(Clear), holding the Stop's position
//   Tail      position         Tail, at the new position
//   Tail      SetChain         MutingTail(Clear), the new chain waiting
//   Tail      removal          MutingTail(Retire)
//   Muting    end of sound     Playing's move (2) to MutingTail; a Resume becomes a Clear
//   Muting*   Play             Muting*(Resume), unless it is a Retire
//   Muting*   Stop             Muting*(Clear) unless a Retire, holding the position
//   Muting*   position         Muting*, holding the position
//   Muting*   SetChain         Muting*, the new chain waiting instead
//   Muting*   removal          Muting*(Retire)
//   Muting*   faded out        Clear: Silent, with the waiting chain and the held
//                              position, the converter cleared;
//                              Resume: the same, then Playing (1);
//                              Retire: given back to the main thread
//
// (1) Playing from silence: the chain takes the parameters set meanwhile at
//     once and is reset, and the gains jump to their targets. Frame 0 plays
//     as written; a play from the middle fades the source in. The position
//     advances from the first frame on.
// (2) The play is reported ended and the position goes back to 0.
// (3) Below kTailQuietDb for kTailQuietMs, or kTailMaxMs after the end; the
//     fade begins after the block in which that happened.
// A streamed sound (StreamSource) moves through the same states. One that
// seeks (a long file played from disk) takes positions and loops as a sound
// held whole does, its read head moved with the position; where its frames
// have not come yet (a real-time read), the voice waits in silence with its
// position standing, and what comes after such a gap fades in. One that
// does not seek (the offline renderer's) ignores positions and plays once.
// A stream that fails ends the play as its end would, looping or not.
// A play's loop flag and number are taken in every state; they are data,
// not states.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/analyzer_tap.h"
#include "platform/fx_chain.h"
#include "platform/resampler.h"
#include "platform/result.h"
#include "platform/spsc_queue.h"

namespace velmora::ds::engine {

constexpr int kMaxBlockFrames = 512;  // output frames per mixing pass
constexpr int kChunkFrames = 256;     // buffer frames per pass through the chain (effects' maxBlock)
constexpr double kFadeMs = 2.0;       // fades of Play, Stop, seeks, chain changes, removal
constexpr double kGainRampMs = 5.0;   // volume and pan changes
constexpr double kCompareFadeMs = 15.0;  // the cross-fade between the chain's sound and the dry one
constexpr double kTailQuietDb = -90.0;
constexpr double kTailQuietMs = 100.0;
constexpr double kTailMaxMs = 10000.0;

class Voice;

// A sound read as it plays rather than held whole. The offline renderer's
// gives its frames in order from the start, each once, and its read may wait
// on a file (the renderer's pulling thread is no audio thread); a long file
// played from disk (disk_stream.h) also moves its read head and goes round.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // [audio] Reads up to `frames` (at most kChunkFrames) interleaved frames into `out`;
  // fewer only at the end of the sound.
  virtual int read(float* out, int frames) = 0;

  // What one take gave.
  struct Take {
    int frames = 0;        // read into `out`
    bool end = false;      // the sound ended after them (or failed: failed())
    bool waiting = false;  // the rest has not been decoded yet; it comes later
  };
  // [audio] Reads as read() does and says why it gave fewer. After the end
  // a source that seeks has its read head back at frame 0.
  virtual Take take(float* out, int frames) {
    const int n = read(out, frames);
    return Take{n, n < frames, false};
  }
  // Whether the read head can be moved (fixed for the source's life).
  virtual bool seekable() const { return false; }
  // [audio] The next frames come from `frame` on (seekable sources only).
  virtual void seek(std::int64_t /*frame*/) {}
  // [audio] The sound can no longer be read; every take ends at once.
  virtual bool failed() const { return false; }
};

// What the audio thread gives back to the main thread to free.
struct Retired {
  enum class Kind : std::uint8_t { Voice, Chain };
  Kind kind;
  void* object;
};
using RetireQueue = SpscQueue<Retired>;

// A request from the main thread, carried out at the start of the next block.
struct Command {
  enum class Type : std::uint8_t { AddVoice, RemoveVoice, Play, Stop, SetPosition, SetChain };
  Type type;
  bool loop = false;         // Play
  std::uint32_t serial = 0;  // Play: play number; Stop, SetPosition: position serial
  Voice* voice = nullptr;
  FxChain* chain = nullptr;  // SetChain: the new chain (owned), nullptr for none
  std::int64_t frame = 0;    // Stop, SetPosition: the position to hold, in frames
};

// Work space the mixer lends to each voice in turn.
struct MixScratch {
  float planar[2][kChunkFrames];
  float dry[2][kChunkFrames];  // the chunk before the chain, while comparing
  float voiceOut[kMaxBlockFrames * 2];
};

class Voice {
 public:
  struct Setup {
    int channels = 0;  // 1 or 2
    int rateHz = 0;    // the buffer's own rate
    std::int64_t frames = 0;
    std::vector<float> samples;  // interleaved, frames * channels
    int outputRateHz = 0;
    std::unique_ptr<StreamSource> stream;  // instead of frames and samples
  };

  // [main] Allocates everything the voice will ever need.
  static Status create(Setup setup, std::unique_ptr<Voice>& out);
  ~Voice();  // [main], once the audio thread has let go
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;

  // ---- main thread -------------------------------------------------------
  // [main] Linear gains the output ramps to, left and right.
  void setGains(float left, float right);
  // [main] The position the audio thread holds, packed with the serial of
  // the last position command it has carried out (reportSerial, reportFrame).
  std::uint64_t report() const { return report_.load(std::memory_order_acquire); }
  // [main] The play number of the last play that reached its end by itself.
  std::uint32_t endedPlay() const { return endedPlay_.load(std::memory_order_acquire); }

  static constexpr int kSerialBits = 24;
  static constexpr int kFrameBits = 40;
  static std::uint32_t reportSerial(std::uint64_t r) { return static_cast<std::uint32_t>(r >> kFrameBits); }
  static std::int64_t reportFrame(std::uint64_t r) {
    return static_cast<std::int64_t>(r & ((std::uint64_t{1} << kFrameBits) - 1));
  }
  static std::uint32_t serialTag(std::uint32_t serial) { return serial & ((1u << kSerialBits) - 1); }
  // [main] From the next chunk on, copies the sound before and after the
  // chain into `tap` (nullptr: stops copying). The voice keeps every tap it was
  // given until it is freed, since the audio thread may still be writing
  // into the one it had.
  void setTap(std::shared_ptr<AnalyzerTap> tap);
  // [main] Compare: from the next chunk on, the voice plays its sound before
  // the chain, times `dryGain`, in place of the chain's output, cross-fading
  // over kCompareFadeMs; the chain runs on beneath it (and into the tap), so
  // that going back is seamless. A new dry gain is ramped to across a chunk.
  void setCompare(bool dry);
  void setDryGain(float gain);

  // ---- audio thread ------------------------------------------------------
  // [audio] Carries out a Play, Stop, SetPosition or SetChain command.
  void apply(const Command& c, RetireQueue& retired);
  // [audio] Asked to go: true when the voice is silent and can be retired at
  // once; otherwise it fades out and render() says when it is done.
  bool beginRemove();
  // [audio] Adds `frames` (at most kMaxBlockFrames) stereo frames into `out`.
  // Returns true when the voice has faded out after beginRemove().
  bool render(float* out, int frames, MixScratch& scratch, RetireQueue& retired);

 private:
  friend class Mixer;
  Voice() = default;

  // The states and moves of the opening comment.
  enum class State : std::uint8_t { Silent, Playing, Tail, Muting, MutingTail };
  enum class AfterMute : std::uint8_t { Clear, Resume, Retire };

  bool silent() const { return state_ == State::Silent; }
  bool reading() const { return state_ == State::Playing || state_ == State::Muting; }
  bool muting() const { return state_ == State::Muting || state_ == State::MutingTail; }
  bool tailRungOut() const { return quietFrames_ >= tailQuietFrames_ || tailFrames_ >= tailMaxFrames_; }

  // What each command does in each state.
  void play(bool loop, std::uint32_t serial);
  void stop(std::int64_t frame);
  void setPosition(std::int64_t frame);
  void setChain(FxChain* chain, RetireQueue& retired);
  // The moves between states, each made here only.
  void start(bool fromSilence);
  void mute(AfterMute then);
  void atSourceEnd();
  bool finishMute(RetireQueue& retired);

  void pull(float* out, int frames, MixScratch& scratch);
  void generate(int frames, MixScratch& scratch);
  void readSource(float* const* planar, int frames);
  void readGatedFrame(float* const* planar, int i);
  void readStream(float* const* planar, int frames);
  void seekStream(std::int64_t frame);
  void addFadingHead(float* const* planar, int frames);
  void trackTail(float* const* planar, int frames);
  void blendDry(float* const* planar, const float (*dry)[kChunkFrames], int frames, bool wantDry);
  void mixInto(float* out, const float* in, int frames);
  void publish();
  void retireChain(FxChain* chain, RetireQueue& retired);

  // Fixed at creation.
  int channels_ = 0;
  std::int64_t frames_ = 0;
  std::vector<float> samples_;
  std::unique_ptr<StreamSource> stream_;  // then samples_ holds one chunk
  bool seeks_ = false;                    // stream_ moves its read head
  std::vector<float> fadeOut_;            // a seeking stream's frames before a seek, for its cross-fade
  std::unique_ptr<Resampler> resampler_;  // none when the rates match
  std::vector<float> fifo_;               // chain output waiting for the converter, interleaved
  float inFadeStep_ = 0;                  // per buffer frame
  float compareStep_ = 0;                 // per buffer frame
  float outFadeStep_ = 0;                 // per output frame
  int gainRampFrames_ = 1;
  std::int64_t tailQuietFrames_ = 0;
  std::int64_t tailMaxFrames_ = 0;
  float tailQuietLevel_ = 0;
  int maxChunksPerBlock_ = 0;

  // Main thread to audio thread.
  std::atomic<float> gainTarget_[2] = {1.0f, 1.0f};
  std::atomic<AnalyzerTap*> tap_{nullptr};
  std::atomic<bool> compareDry_{false};
  std::atomic<float> dryGain_{1.0f};
  std::vector<std::shared_ptr<AnalyzerTap>> taps_;  // [main] owners of every tap given
  // Audio thread to main thread.
  std::atomic<std::uint64_t> report_{0};
  std::atomic<std::uint32_t> endedPlay_{0};

  // Audio thread only.
  Voice* prev_ = nullptr;  // the mixer's list
  Voice* next_ = nullptr;
  FxChain* chain_ = nullptr;  // owned
  State state_ = State::Silent;
  AfterMute afterMute_ = AfterMute::Clear;  // while muting
  std::int64_t pos_ = 0;                    // read head, in frames
  bool loop_ = false;                       // of the last Play
  std::uint32_t playSerial_ = 0;
  std::uint32_t positionSerial_ = 0;
  float inGate_ = 0;         // input fade-in, 0..1
  float inStep_ = 0;         // its rise per frame; 0 when settled
  std::int64_t oldPos_ = 0;  // after a seek: the old place, fading out (a stream: its index in fadeOut_)
  float oldGate_ = 0;
  int fadeOutFrames_ = 0;                // a stream: the frames held in fadeOut_
  bool heard_ = false;                   // a stream: frames have sounded since the play started
  float outGate_ = 1;                    // output fade, 1..0 while muting
  std::optional<std::int64_t> heldPos_;  // a position to take once muted
  std::optional<FxChain*> nextChain_;    // owned; a chain (or none) to take once muted
  std::int64_t tailFrames_ = 0;          // since the tail began; these two stop
  std::int64_t quietFrames_ = 0;         // counting once it has rung out
  float gain_[2] = {1.0f, 1.0f};
  float gainStep_[2] = {0, 0};
  float gainGoal_[2] = {1.0f, 1.0f};
  int gainRampLeft_ = 0;
  float dryShare_ = 0;    // 0 the chain's sound .. 1 the dry sound
  float dryGainNow_ = 1;  // the dry gain reached at the end of the last chunk
  int fifoRead_ = 0;   // frames
  int fifoCount_ = 0;  // frames
};

}  // namespace velmora::ds::engine
