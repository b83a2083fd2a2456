#include "lv2/ports.h"

#include <cmath>

namespace velmora::lv2 {

double latencyFrames(const ds::FxInfo& fx, double sampleRate, const void* record) {
  if (fx.kind == ds::FxKind::Compressor)  // the look-ahead, in the whole frames the compressor takes
    return static_cast<double>(std::lround(ds::getField(*ds::findField(fx, "predelay"), record) * sampleRate / 1000.0));
  if (fx.kind == ds::FxKind::Distortion) return 3.56;
  return 0.0;
}

}  // namespace velmora::lv2
