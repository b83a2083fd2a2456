// Cost of the analyzer window on the window's thread per frame it shows:
// reading the tap, levels, both spectra, and painting into an image as into
// the window's backing store (so the figure is the program's own work; the
// display server's copy to the screen is not in it).
//
//   bench_analyzer --benchmark_counters_tabular=true
//
// "core_pct" is the share of one core the analyzer takes at its frame rate
// (AnalyzerWindow::kFrameMs), with a buffer playing through Distortion.
#include <benchmark/benchmark.h>
#include <time.h>

#include <QApplication>
#include <QImage>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "app/analyzer_window.h"
#include "platform/dsound.h"
#include "platform/platform_objects.h"

namespace ds = velmora::ds;
namespace dsp = velmora::dsp;

namespace {

constexpr int kRate = 48000;

double threadCpuS() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

QApplication& application() {
  static int argc = 1;
  static char name[] = "bench_analyzer";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

void analyzerFrame(benchmark::State& state) {
  application();
  const int width = static_cast<int>(state.range(0));
  auto system = std::make_shared<ds::OfflineSystem>(ds::OfflineSystem::Options{{"Offline Output"}, kRate, 512});
  std::shared_ptr<ds::DirectX8> root;
  std::shared_ptr<ds::DirectSound8> device;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  ds::BufferDescription desc{};
  desc.lFlags = ds::DSBCAPS_CTRLFX | ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;
  ds::EffectDescriptor distortion{0, 0, dsp::GUID_DSFX_STANDARD_DISTORTION, 0, 0};
  std::int32_t result = 0;
  if (ds::createDirectX8(root, system).failed() || root->DirectSoundCreate("offline:default", device).failed() ||
      device->CreateSoundBufferFromFile(VELMORA_SAMPLE, desc, buffer).failed() ||
      buffer->SetFX(1, &distortion, &result).failed()) {
    state.SkipWithError("no offline buffer");
    return;
  }
  buffer->Play(ds::DSBPLAY_LOOPING);
  velmora::app::AnalyzerWindow analyzer;
  analyzer.resize(width, width / 2);
  analyzer.show();
  analyzer.setTap(ds::tapBuffer(*buffer), QStringLiteral("Sample_Stereo.wav"));
  const int framesPerTick = kRate * velmora::app::AnalyzerWindow::kFrameMs / 1000;
  std::vector<float> out(2 * static_cast<std::size_t>(framesPerTick));
  QImage frame(analyzer.size(), QImage::Format_RGB32);
  double analyzerS = 0;  // thread CPU time in the analyzer's own work
  for (auto _ : state) {
    system->render(out.data(), framesPerTick);  // the audio thread's part, not counted
    const double start = threadCpuS();
    analyzer.step(velmora::app::AnalyzerWindow::kFrameMs / 1000.0);
    analyzer.render(&frame);  // paints as into the window's backing store
    analyzerS += threadCpuS() - start;
  }
  if (const char* shot = std::getenv("VELMORA_BENCH_SHOT")) analyzer.grab().save(QString::fromLocal8Bit(shot));
  const double perFrameS = analyzerS / static_cast<double>(state.iterations());
  state.counters["per_frame_us"] = perFrameS * 1e6;
  state.counters["fps"] = 1000.0 / velmora::app::AnalyzerWindow::kFrameMs;
  state.counters["core_pct"] = 100.0 * perFrameS * 1000.0 / velmora::app::AnalyzerWindow::kFrameMs;
}

}  // namespace

BENCHMARK(analyzerFrame)->ArgName("width")->Arg(480)->Arg(720)->Arg(1440)->Unit(benchmark::kMicrosecond);
