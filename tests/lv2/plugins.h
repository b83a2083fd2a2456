// What the LV2 tests share: the bundle in the build folder, a folder that
// holds only it (for LV2_PATH), the test sound and a second setting of
// every control.
#pragma once

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lv2/ports.h"
#include "platform/dsp/effects.h"
#include "support/support.h"

namespace velmora::test {

inline std::string bundleDir() { return buildDir() + "/velmora.lv2"; }

// A folder whose only entry is the bundle, so that a host given it as
// LV2_PATH finds our eight plugins and nothing else.
inline std::string lv2PathWithOnlyTheBundle() {
  static const std::string dir = [] {
    const std::string d = tempDir();
    std::filesystem::create_directory_symlink(bundleDir(), d + "/velmora.lv2");
    return d;
  }();
  return dir;
}

// 44.1 kHz stereo: a second and a half of chords and noise hits, different
// on the two sides, peaks near -3 dBFS, then a second and a half of silence
// for the tails.
constexpr int kRate = 44100;
inline Wav testSound() {
  Wav w{kRate, 2, {}};
  const long sound = kRate * 3 / 2, frames = 2 * sound;
  w.samples.assign(static_cast<std::size_t>(2 * frames), 0.0f);
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  const double notes[] = {220.0, 277.2, 329.6, 415.3};
  for (long i = 0; i < sound; ++i) {
    const double t = static_cast<double>(i) / kRate;
    double l = 0.0, r = 0.0;
    for (int n = 0; n < 4; ++n)
      for (int h = 1; h <= 5; ++h) {
        const double v = std::sin(2.0 * M_PI * notes[n] * h * t + n) / h;
        l += v * (n % 2 ? 0.5 : 1.0);
        r += v * (n % 2 ? 1.0 : 0.5);
      }
    const double hit = std::exp(-std::fmod(t, 0.3) * 30.0) * 0.35;
    w.samples[2 * i] = static_cast<float>(0.1 * l + hit * noise(gen));
    w.samples[2 * i + 1] = static_cast<float>(0.1 * r + hit * noise(gen));
  }
  return w;
}

// The value each field takes in the second setting: another value of its
// range than the default, 30 % (or 70 %) of the range under its top, in
// three digits (the same text for every tool).
inline double secondValue(const dsp::FieldDescription& f) {
  if (f.type != dsp::FieldType::F32) return f.def + 1 <= f.max ? f.def + 1 : f.min;
  const auto pick = [&f](double share) {
    const double v = f.max - share * (f.max - f.min);
    const double scale = std::pow(10.0, std::floor(std::log10(std::fabs(v) + 1e-9)) - 2);
    return std::round(v / scale) * scale;
  };
  const double v = pick(0.3);
  return v != f.def ? v : pick(0.7);
}

struct Setting {
  std::string label;                         // "defaults", "second"
  std::vector<std::pair<std::string, double>> values;  // symbol, value; empty: the defaults
};

inline std::vector<Setting> settingsOf(const dsp::EffectDescription& fx) {
  Setting second{"second", {}};
  for (const dsp::FieldDescription& f : fx.fields) second.values.emplace_back(f.name, secondValue(f));
  return {Setting{"defaults", {}}, second};
}

// A value as the command lines take it: the float the port holds, exactly.
inline std::string valueText(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(static_cast<float>(v)));
  return text;
}

}  // namespace velmora::test
