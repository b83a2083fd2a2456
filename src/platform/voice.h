// One sound buffer as the mixer plays it.
//
//   samples --> input fade --> effect chain --> rate conversion --> output fade --> volume/pan --> mix
//   (buffer rate, planar)                       (to the output rate)  (output rate, stereo)
//
// The main thread makes a voice, hands it to the mixer and from then on only
// talks to it through commands (mixer.h), two gain targets and two reports:
// the position and the last play that ended by itself. Everything else is
// the audio thread's. Fades keep every start, stop, seek, chain change and
// removal free of clicks:
//  - A play that starts at the beginning of the sound from silence plays
//    frame 0 as written; one that resumes in the middle fades the source in
//    over kFadeMs. The position advances from the first frame on.
//  - A seek while playing cross-fades from the old place to the new one.
//  - Stop, a chain change and removal fade the whole output (tail included)
//    out, then clear the voice: converter history, position; the chain is
//    reset when the voice starts again from silence, with the parameters
//    set meanwhile taking effect at once.
//  - When a one-shot play reaches the end, the chain keeps running on
//    silence so that echoes and reverberation ring out, until the output has
//    stayed below kTailQuietDb for kTailQuietMs or kTailMaxMs have passed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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
constexpr double kTailQuietDb = -90.0;
constexpr double kTailQuietMs = 100.0;
constexpr double kTailMaxMs = 10000.0;

class Voice;

// A sound read as it plays, for the offline renderer: frames come in order
// from the start, each once; such a voice does not seek or loop, and its read
// may wait on a file (the offline renderer's pulling thread is no audio thread).
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Reads up to `frames` (at most kChunkFrames) interleaved frames into `out`;
  // fewer only at the end of the sound.
  virtual int read(float* out, int frames) = 0;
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
  // Linear gains the output ramps to, left and right.
  void setGains(float left, float right);
  // The position the audio thread holds, packed with the serial of the last
  // position command it has carried out (reportSerial, reportFrame).
  std::uint64_t report() const { return report_.load(std::memory_order_acquire); }
  // The play number of the last play that reached its end by itself.
  std::uint32_t endedPlay() const { return endedPlay_.load(std::memory_order_acquire); }

  static constexpr int kSerialBits = 24;
  static constexpr int kFrameBits = 40;
  static std::uint32_t reportSerial(std::uint64_t r) { return static_cast<std::uint32_t>(r >> kFrameBits); }
  static std::int64_t reportFrame(std::uint64_t r) {
    return static_cast<std::int64_t>(r & ((std::uint64_t{1} << kFrameBits) - 1));
  }
  static std::uint32_t serialTag(std::uint32_t serial) { return serial & ((1u << kSerialBits) - 1); }
  // From the next chunk on, copies the sound before and after the chain
  // into `tap` (nullptr: stops copying). The voice keeps every tap it was
  // given until it is freed, since the audio thread may still be writing
  // into the one it had.
  void setTap(std::shared_ptr<AnalyzerTap> tap);

  // ---- audio thread ------------------------------------------------------
  // Carries out a Play, Stop, SetPosition or SetChain command.
  void apply(const Command& c, RetireQueue& retired);
  // Asked to go: true when the voice is silent and can be retired at once;
  // otherwise it fades out and render() says when it is done.
  bool beginRemove();
  // Adds `frames` (at most kMaxBlockFrames) stereo frames into `out`.
  // Returns true when the voice has faded out after beginRemove().
  bool render(float* out, int frames, MixScratch& scratch, RetireQueue& retired);

 private:
  friend class Mixer;
  Voice() = default;

  bool idle() const { return !running_ && !tailing_ && !muting_; }
  void start(bool fromSilence);
  void mute(bool resume);
  bool finishMute(RetireQueue& retired);
  void pull(float* out, int frames, MixScratch& scratch);
  void generate(int frames, MixScratch& scratch);
  void readSource(float* const* planar, int frames);
  void readGatedFrame(float* const* planar, int i);
  void readStream(float* const* planar, int frames);
  void addFadingHead(float* const* planar, int frames);
  void atSourceEnd();
  void trackTail(float* const* planar, int frames);
  void mixInto(float* out, const float* in, int frames);
  void publish();
  void retireChain(FxChain* chain, RetireQueue& retired);

  // Fixed at creation.
  int channels_ = 0;
  std::int64_t frames_ = 0;
  std::vector<float> samples_;
  std::unique_ptr<StreamSource> stream_;  // then samples_ holds one chunk
  std::unique_ptr<Resampler> resampler_;  // none when the rates match
  std::vector<float> fifo_;               // chain output waiting for the converter, interleaved
  float inFadeStep_ = 0;                  // per buffer frame
  float outFadeStep_ = 0;                 // per output frame
  int gainRampFrames_ = 1;
  std::int64_t tailQuietFrames_ = 0;
  std::int64_t tailMaxFrames_ = 0;
  float tailQuietLevel_ = 0;
  int maxChunksPerBlock_ = 0;

  // Main thread to audio thread.
  std::atomic<float> gainTarget_[2] = {1.0f, 1.0f};
  std::atomic<AnalyzerTap*> tap_{nullptr};
  std::vector<std::shared_ptr<AnalyzerTap>> taps_;  // [main] owners of every tap given
  // Audio thread to main thread.
  std::atomic<std::uint64_t> report_{0};
  std::atomic<std::uint32_t> endedPlay_{0};

  // Audio thread only.
  Voice* prev_ = nullptr;  // the mixer's list
  Voice* next_ = nullptr;
  FxChain* chain_ = nullptr;  // owned
  std::int64_t pos_ = 0;      // read head, in frames
  bool running_ = false;      // the read head advances
  bool loop_ = false;
  std::uint32_t playSerial_ = 0;
  std::uint32_t positionSerial_ = 0;
  float inGate_ = 0;  // input fade-in, 0..1
  float inStep_ = 0;  // its rise per frame; 0 when settled
  std::int64_t oldPos_ = 0;  // after a seek: the old place, fading out
  float oldGate_ = 0;
  bool muting_ = false;  // fading the output out towards a clear
  float outGate_ = 1;
  bool resumeAfterMute_ = false;
  bool holdPending_ = false;  // a position to take once muted
  std::int64_t holdAt_ = 0;
  bool chainPending_ = false;
  FxChain* nextChain_ = nullptr;  // owned
  bool removing_ = false;
  bool tailing_ = false;
  bool tailDone_ = false;
  std::int64_t tailFrames_ = 0;
  std::int64_t quietFrames_ = 0;
  float gain_[2] = {1.0f, 1.0f};
  float gainStep_[2] = {0, 0};
  float gainGoal_[2] = {1.0f, 1.0f};
  int gainRampLeft_ = 0;
  int fifoRead_ = 0;   // frames
  int fifoCount_ = 0;  // frames
};

}  // namespace velmora::ds::engine
