/*
 * Turns result codes and errno values into text for messages. Both functions look up the values
 * they know in a switch and send the rest to a general fallback, so an unlisted value still yields
 * text.
 */
#include "platform/result.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace velmora::ds {

std::string resultName(HResult code) {
  switch (code) {
    case DS_OK: return "DS_OK";
    case S_ADJUSTED: return "S_ADJUSTED";
    case DSERR_OBJECTNOTFOUND: return "DSERR_OBJECTNOTFOUND";
    case DSERR_INVALIDPARAM: return "DSERR_INVALIDPARAM";
    case DSERR_INVALIDCALL: return "DSERR_INVALIDCALL";
    case DSERR_CONTROLUNAVAIL: return "DSERR_CONTROLUNAVAIL";
    case DSERR_FXUNAVAILABLE: return "DSERR_FXUNAVAILABLE";
    case DSERR_NODRIVER: return "DSERR_NODRIVER";
    case DSERR_BADFORMAT: return "DSERR_BADFORMAT";
    case DSERR_OUTOFMEMORY: return "DSERR_OUTOFMEMORY";
    case DSERR_GENERIC: return "DSERR_GENERIC";
    case DSERR_FILENOTFOUND: return "DSERR_FILENOTFOUND";
    default: break;
  }
  char text[16];
  // The cast prints a negative code as its 32-bit pattern: -1 gives 0xFFFFFFFF. That is ten
  // characters plus the terminating null, which fits the 16 bytes.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

std::string errnoWords(int error, const char* missing) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return std::string("no such ") + missing;
    case EACCES:
    case EPERM: return "permission denied";
    case ENAMETOOLONG: return "the name is too long";
    case ELOOP: return "too many symbolic links";
    default: break;
  }
  std::string words = std::generic_category().message(error);  // "No space left on device"
  // Lowers a leading ASCII capital whatever the locale; the empty test keeps the index valid.
  if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z') words[0] = static_cast<char>(words[0] - 'A' + 'a');
  return words;
}

}  // namespace velmora::ds
