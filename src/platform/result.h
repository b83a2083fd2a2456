// Result codes of the audio platform.
//
// Every platform operation returns a Status: a signed 32-bit code (negative is
// a failure, 0 is success, 1 is success with a clamped value) and, for a
// failure, a short reason in plain words that a message box can show.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace velmora::ds {

using HResult = std::int32_t;

constexpr HResult DS_OK = 0;
constexpr HResult S_ADJUSTED = 1;  // success, but a value was clamped
constexpr HResult DSERR_OBJECTNOTFOUND = static_cast<HResult>(0x88781161u);
constexpr HResult DSERR_INVALIDPARAM = static_cast<HResult>(0x80070057u);
constexpr HResult DSERR_INVALIDCALL = static_cast<HResult>(0x88780032u);
constexpr HResult DSERR_CONTROLUNAVAIL = static_cast<HResult>(0x8878001Eu);
constexpr HResult DSERR_FXUNAVAILABLE = static_cast<HResult>(0x887810DCu);
constexpr HResult DSERR_NODRIVER = static_cast<HResult>(0x88780078u);
constexpr HResult DSERR_BADFORMAT = static_cast<HResult>(0x88780064u);
constexpr HResult DSERR_OUTOFMEMORY = static_cast<HResult>(0x00000007u);
constexpr HResult DSERR_GENERIC = static_cast<HResult>(0x80004005u);
constexpr HResult DSERR_FILENOTFOUND = static_cast<HResult>(0x80070002u);

// DSERR_OUTOFMEMORY is positive, as documented, yet it is a failure.
constexpr bool isFailure(HResult code) { return code < 0 || code == DSERR_OUTOFMEMORY; }

struct Status {
  HResult code = DS_OK;
  std::string reason;  // empty on success

  bool ok() const { return !isFailure(code); }
  bool failed() const { return isFailure(code); }

  static Status success(HResult code = DS_OK) { return Status{code, {}}; }
  static Status failure(HResult code, std::string reason) { return Status{code, std::move(reason)}; }
};

// The platform's name of a result code ("DSERR_NODRIVER"), or "0x........".
std::string resultName(HResult code);

// An operating-system error (errno) in plain lower-case words, as every
// message of the platform and its programs gives it: "permission denied",
// "no space left on device". ENOENT and ENOTDIR say "no such " + `missing`:
// a file for what is read, a folder for a file that is being made.
std::string errnoWords(int error, const char* missing = "file");

}  // namespace velmora::ds
