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
#include <string>
#include <vector>

#include "platform/dsp/chain_text.h"
#include "platform/fx_params.h"

namespace velmora::ds {

// One effect of the chain: its description and whole record; fields outside
// their range are clamped and noted.
using RenderEffect = dsp::EffectSetting;

enum class RenderFormat { Auto, Wav, Flac, Ogg };  // Auto: from the output's extension (WAV otherwise)

struct RenderRequest {
  std::string input;                  // a path, or "-" for standard input
  std::string output;                 // a path, or "-" for standard output
  std::vector<RenderEffect> effects;  // in chain order
  double tailMs = 0;                  // rendered past the end of the input
  RenderFormat format = RenderFormat::Auto;
  int bits = 0;  // 0: the format's default (wav 32 float, flac 24); wav 16|24|32, flac 16|24
};

struct RenderProgress {
  std::int64_t framesDone = 0;
  std::int64_t framesTotal = -1;  // -1: unknown (a stream)
  int sampleRate = 0;             // of the input and the output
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

// Installs handlers for SIGINT, SIGTERM and SIGHUP (those not ignored when
// called) that remove a temporary output file before the program ends by the
// signal. For programs that render; call once at start-up.
void removeTempFilesOnSignals();

// Removes the named temporary files of renders in progress (a render that
// writes under no name needs nothing). Async-signal-safe: for a program's own
// signal handler that ends the program.
void removeRenderTempFiles();

}  // namespace velmora::ds
