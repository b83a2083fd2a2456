/*
 * Joins a prefix and a description into an output identifier, and takes one apart again by its
 * colons alone, so the system and driver names are never checked. Every failure here carries
 * DSERR_NODRIVER; only the reason text differs.
 */
#include "platform/output.h"

namespace velmora::ds::engine {

std::vector<OutputEntry> defaultOutputList(std::string_view prefix) {
  std::string guid(prefix);
  guid += kDefaultOutputName;
  return {{kDefaultOutputDescription, std::move(guid)}};
}

void addOutputEntry(std::vector<OutputEntry>& list, std::string_view prefix, const std::string& description) {
  std::string guid(prefix);
  guid += description;
  list.push_back({description, std::move(guid)});
}

Status parseOutputId(std::string_view guid, OutputId& out, OutputIdForm form) {
  // Reset first: an empty identifier then succeeds as the default, and a failure leaves these same
  // values, so only the status tells the two apart.
  out = OutputId{};
  if (guid.empty()) return Status::success();
  auto notAnOutput = [&] {
    std::string reason = "the output \"";
    reason += guid;
    reason += "\" is not a sound system output";
    return Status::failure(DSERR_NODRIVER, std::move(reason));
  };
  const std::size_t system = guid.find(':');
  if (system == std::string_view::npos) return notAnOutput();
  const std::string_view rest = guid.substr(system + 1);
  const std::size_t driver = rest.find(':');
  if (driver == std::string_view::npos && form == OutputIdForm::SystemDriverDescription) return notAnOutput();
  out.empty = false;
  // Later colons stay in the description: "a:b:c:d" gives "c:d". With DriverOptional, "a:b" gives
  // "b", but "a:b:c" still gives "c".
  out.description = std::string(driver == std::string_view::npos ? rest : rest.substr(driver + 1));
  out.isDefault = out.description == kDefaultOutputName;
  return Status::success();
}

Status noSuchOutput(std::string_view description) {
  std::string reason = "there is no output \"";
  reason += description;
  reason += "\" (any more)";
  return Status::failure(DSERR_NODRIVER, std::move(reason));
}

Status noOutputAvailable(std::string_view why) {
  std::string reason = "no sound output is available: ";
  reason += why;
  return Status::failure(DSERR_NODRIVER, std::move(reason));
}

}  // namespace velmora::ds::engine
