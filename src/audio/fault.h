// A failure that ends a handler: what the program was doing, and the
// platform's (or the control's) answer. The window turns it into its fatal
// message and ends the program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace velmora::audio {

struct Fault {
  std::string what;  // "Could not create the sound buffer."
  ds::Status status;
};

// Nothing, or the failure that stopped the handler.
using Outcome = std::optional<Fault>;

// A whole number that does not fit its 16-bit control value.
constexpr ds::HResult kOverflow = static_cast<ds::HResult>(0x800A0006u);

// The value as a signed 16-bit number, or an overflow failure.
inline ds::Status toInt16(long long value, std::int16_t& out) {
  if (value < INT16_MIN || value > INT16_MAX)
    return ds::Status::failure(kOverflow, "the number " + std::to_string(value) + " does not fit in 16 bits");
  out = static_cast<std::int16_t>(value);
  return ds::Status::success();
}

// soundLoaded promises a buffer; a handler that finds none reports it
// instead of using it.
template <class Buffer>
ds::Status needBuffer(const std::shared_ptr<Buffer>& buffer) {
  return buffer ? ds::Status::success() : ds::Status::failure(ds::DSERR_INVALIDCALL, "there is no sound buffer");
}

}  // namespace velmora::audio
