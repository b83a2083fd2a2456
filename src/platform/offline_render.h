// Rendering a sound file through the effect chain, offline, into another
// sound file. The command-line renderer and the window's Export both call
// renderFile, so that the two give the same bytes for the same request.
//
// The input is streamed: it is decoded once, in blocks, played by the same
// voice, chain and mixer code as a sound buffer in the window, and written
// as it comes, so memory does not grow with the length.
//
// The output is written safely:
//  - never over the input (same device and inode: refused, exit 2);
//  - a regular file (new or existing) is written under no name (O_TMPFILE)
//    or under a temporary name in the same folder, and becomes the output
//    only when it is complete; on failure or cancel an old output stays;
//  - a symlink's target is written, the link stays;
//  - a character device or a FIFO is opened and written directly;
//  - "-" is standard output (and, as the input, standard input).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dsp/chain_text.h"
#include "platform/fx_params.h"

namespace velmora::ds {

// One effect of the chain: its description and whole record; fields outside
// their range are clamped and noted.
using RenderEffect = dsp::EffectSetting;

// The output's format. Auto: from the output's extension (outputTypes());
// WAV for standard output and a name without an extension; an extension it
// cannot write is refused. Opus takes 8, 12, 16, 24 or 48 kHz and MP3 the
// MPEG rates: another input rate is converted to 48 kHz (44.1 kHz for its
// multiples, for MP3) after the chain.
enum class RenderFormat { Auto, Wav, Flac, Ogg, Opus, Mp3 };

struct OutputType {
  const char* extension;  // ".wav"
  RenderFormat format;
};
// The extensions an output may end in, each with its format.
std::span<const OutputType> outputTypes();
// Whether this system's libsndfile has an encoder for the format (WAV is written here: always).
bool canWrite(RenderFormat format);
// "WAV", "FLAC", "Ogg Vorbis", "Opus", "MP3".
const char* formatName(RenderFormat format);

// How far the output goes past the end of the input.
//  - Fixed: exactly tailMs (0: the output is as long as the input);
//  - UntilSilent: until the output has stayed below kSilentDbfs for
//    kSilentHoldMs, at most kMaxSilentTailMs; it ends kSilentHoldMs after
//    its last sample at or above kSilentDbfs (never before the input's end).
//    A sound an effect still holds (an echo up to its longest delay) counts:
//    the render looks kSilentLookAheadMs past a quiet stretch before it ends.
enum class TailKind { Fixed, UntilSilent };
inline constexpr double kSilentDbfs = -90.0;
inline constexpr double kSilentHoldMs = 100.0;
inline constexpr double kMaxSilentTailMs = 60.0 * 1000.0;
inline constexpr double kSilentLookAheadMs = 2000.0 + kSilentHoldMs;  // the echo's longest delay, and the hold
inline constexpr double kMaxTailMs = 3600.0 * 1000.0;                 // a fixed tail: at most an hour

struct RenderRequest {
  std::string input;                  // a path, or "-" for standard input
  std::string output;                 // a path, or "-" for standard output
  std::vector<RenderEffect> effects;  // in chain order
  TailKind tail = TailKind::Fixed;
  double tailMs = 0;  // Fixed: rendered past the end of the input, 0 .. kMaxTailMs
  RenderFormat format = RenderFormat::Auto;
  int bits = 0;  // 0: the format's default (wav 32 float, flac 24); wav 16|24|32, flac 16|24; none for the lossy ones
};

struct RenderProgress {
  std::int64_t framesDone = 0;
  std::int64_t framesTotal = -1;  // -1: unknown (a stream); until silent: the input's frames (done may pass it)
  int sampleRate = 0;             // of the output: the input's, unless the format takes another
};

struct RenderResult {
  int exitCode = 0;                // 0 done, 1 file or engine failed, 2 usage (e.g. OUTPUT is the input)
  std::string message;             // the reason, plain words, when exitCode != 0
  std::vector<std::string> notes;  // e.g. "echo: leftDelay 0 adjusted to 1", "1234 samples clipped at full scale"
  std::int64_t clippedSamples = 0;
};

// [any thread but the audio thread] Runs the whole job; `progress` is called
// now and then and returns false to cancel (the output is then not created,
// an old one kept; the result is exit 1, "cancelled").
RenderResult renderFile(const RenderRequest& request, const std::function<bool(const RenderProgress&)>& progress = {});

// The message of a cancelled render.
inline constexpr const char* kRenderCancelled = "cancelled";

// Writes `bytes` to `path` as a render writes its output (see above): a
// regular file aside and in its place only when complete, a link's target,
// a device or FIFO directly. False with the reason ("cannot write X: ...").
bool writeWholeFile(const std::string& path, std::string_view bytes, std::string& error);

// Installs handlers for SIGINT, SIGTERM and SIGHUP (those not ignored when
// called) that remove a temporary output file before the program ends by the
// signal. For programs that render; call once at start-up.
void removeTempFilesOnSignals();

// Removes the named temporary files of renders in progress (a render that
// writes under no name needs nothing). Async-signal-safe: for a program's own
// signal handler that ends the program.
void removeRenderTempFiles();

}  // namespace velmora::ds
