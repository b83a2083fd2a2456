// Real output as a native PulseAudio client (libpulse).
//
// One connection for the whole program lives on a pa_threaded_mainloop of
// its own: the context's subscription tells it which sinks there are (and
// their rates) and which one is the default; the context's state tells it
// that the server has gone, and a short timer tries again until it is back.
// Everything the connection does happens on that loop; the caller's thread
// only reads a snapshot the loop keeps and posts requests to it through a
// pipe, so nothing the server does can hold the window.
//
// A stream is float32 stereo at its sink's rate (the server maps the layout),
// written from the loop's thread each time the server asks for a 10 ms
// period, and kept short: the server holds 7-17 ms of it (the sink takes
// 2 ms of that ahead), so a change is heard about 12 ms later, at a hundred
// wake-ups a second. Each device also
// has its own clock (device_clock.h): while no stream pulls (the server or
// the sink is away, or the output rests because nothing sounds) the pump
// runs the mixer at real-time pace, and a stream that joins a running sound
// fades in.
//
// Each device's output is in one of these states, moved on the loop:
//
//   Resting   no stream: nothing sounded for a while, the sink may suspend
//   Away      sound is wanted but there is no sink to play on (the server
//             or the sink is gone, or the server has not answered yet)
//   Opening   a stream is made and connecting
//   Playing   the stream is ready and written
//   Closed    the device has closed its output
//
//   from               event                                      to
//   Resting            a Play                                     Opening, or Away with no sink
//   Away               its sink appears, the server comes back    Opening
//   Opening            the stream is ready                        Playing
//   Opening, Playing   nothing sounded for kRestAfter             Resting
//   Opening, Playing   its sink goes, the server goes, the        Away (then Opening at once when
//                      default changes, the stream fails          a sink serves)
//   any                the device closes                          Closed
#pragma once

#include <memory>

#include "platform/output.h"

namespace velmora::ds::engine {

// True when a PulseAudio server accepts connections on its native socket
// (PULSE_SERVER's unix: address, else PULSE_RUNTIME_PATH or
// XDG_RUNTIME_DIR/pulse/native). Returns at once.
bool pulseAnswers();

// The latency our stream asks of the server, in ms: two 10 ms periods and
// twice the sink's 2 ms (the server's way of sharing it out). What the
// server holds of ours is kept lower than that (pulse_output.cpp).
inline constexpr const char* kServerBufferMs = "24";
// True when a PulseAudio server is expected even if it does not answer now:
// PULSE_SERVER names one, or its native socket is there (a server that is
// stopped or restarting). Returns at once.
bool pulseConfigured();

// The outputs PulseAudio reaches, through the program's one connection,
// made the first time this is called and kept for the life of the program.
std::shared_ptr<Backend> makePulseBackend();

}  // namespace velmora::ds::engine
