// Real output as a native PipeWire client (libpipewire-0.3).
//
// One connection for the whole program lives on a pw_thread_loop of its
// own: the registry tells it which sinks there are (and their rates), the
// "default" metadata which one is the default, the core's errors that the
// server has gone; the streams' state events tell it when a stream plays.
// Everything the connection does happens on that loop; the caller's thread
// only reads a snapshot the loop keeps and posts requests to it, so nothing
// the server does can hold the window.
//
// A stream is float32 stereo at its sink's rate with a 10 ms node.latency,
// pulled on PipeWire's real-time thread. Each device also has its own clock
// (device_clock.h): while no stream pulls (the server or the sink is away,
// or the output rests because nothing sounds) the pump runs the mixer at
// real-time pace, and a stream that joins a running sound fades in.
//
// Each device's output is in one of these states, moved on the loop:
//
//   Resting   nothing sounded for a while: the stream, if there is one,
//             stays connected and linked but inactive, so the graph does
//             not run it (no callbacks) and the sink may suspend
//   Away      sound is wanted but there is no sink to play on (the server
//             or the sink is gone, or the server has not answered yet)
//   Opening   a stream is made and connecting, or a resting one is made
//             active again and waits for its first cycle
//   Playing   the stream has reached the streaming state
//   Closed    the device has closed its output
//
//   from               event                                      to
//   Resting            a Play                                     Opening (the resting stream made
//                                                                 active, else a fresh one), or Away
//                                                                 with no sink
//   Resting            its sink goes, the default moves, the      Resting, without a stream
//                      session manager goes
//   Away               its sink appears, the server comes back    Opening
//   Opening            the stream streams                         Playing
//   Opening            a resting stream made active does not      Away (then Opening with a fresh
//                      stream within kWakeBound                   stream)
//   Opening, Playing   nothing sounded for kRestAfter             Resting
//   Opening, Playing   its sink goes, the server goes, the        Away (then Opening at once when
//                      default changes, the stream fails or       a sink serves)
//                      loses its links (the session manager went)
//   any                the device closes                          Closed
#pragma once

#include <memory>

#include "platform/output.h"

namespace velmora::ds::engine {

// True when a PipeWire daemon accepts connections on its socket (named by
// PIPEWIRE_REMOTE, in PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR). Returns at once.
bool pipeWireAnswers();

// The outputs PipeWire reaches, through the program's one PipeWire
// connection, made the first time this is called and kept for the life of
// the program.
std::shared_ptr<Backend> makePipeWireBackend();

}  // namespace velmora::ds::engine
