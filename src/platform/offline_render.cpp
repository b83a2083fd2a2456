#include "platform/offline_render.h"

namespace velmora::ds {

RenderResult renderFile(const RenderRequest&, const std::function<bool(const RenderProgress&)>&) {
  RenderResult r;
  r.exitCode = 1;
  r.message = "rendering is not available in this build";
  return r;
}

void removeTempFilesOnSignals() {}

}  // namespace velmora::ds
