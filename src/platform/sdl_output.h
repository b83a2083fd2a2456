// Real output through SDL2's audio subsystem (SDL video is never used).
//
// One thread of ours, the audio host, makes every SDL audio call (start,
// listing, opening, pausing) and keeps the list of outputs; the caller's
// thread only posts requests to it and waits a bounded time, so nothing the
// sound server does (a suspended sink, a stopped or vanished server) can
// hold the window. Closing an SDL device, which waits for SDL's own audio
// thread, is left to a closer thread that may wait as long as it must.
//
// Each device has its own clock: while no SDL stream is attached (the output
// is lost, not yet answering, or resting because nothing sounds) a pump
// thread pulls the mixer at real-time pace into nowhere, so positions, the
// end of a one-shot play and the tails run on. The host reattaches a stream
// when the output is back or something is to sound, with a short fade-in
// when it joins a sound already running.
//
// A stream is float32 stereo at the device's rate with callbacks of about
// 10 ms. SDL serves a machine with neither a PipeWire daemon nor a
// PulseAudio server (ALSA); SDL's own PulseAudio driver is never used.
#pragma once

#include <memory>

#include "platform/output.h"

namespace velmora::ds::engine {

// The outputs SDL reaches. SDL's audio starts on the audio host the first
// time this is called and stays up for the life of the program.
std::shared_ptr<Backend> makeSdlBackend();

}  // namespace velmora::ds::engine
