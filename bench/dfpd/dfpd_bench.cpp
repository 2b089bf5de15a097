// How long the simulated camera takes to render a preview and a full frame, on one core and on
// all. Scene and camera stay the same between frames (the cached case of a running service); the
// first-frame cost after a scene change is measured apart.
#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include "dfpd/SimRenderer.h"

namespace {

dfpd::Scene BusyScene() {
  dfpd::Scene scene;
  dfpd::Document page, qr, code, card;
  page.kind = dfpd::DocumentKind::kText;
  page.angleDeg = 3;
  qr.kind = dfpd::DocumentKind::kQrCode;
  qr.xMm = 60, qr.yMm = -100;
  code.kind = dfpd::DocumentKind::kCode128;
  code.xMm = -40, code.yMm = 120;
  card.kind = dfpd::DocumentKind::kNullObject;
  card.xMm = 70, card.yMm = 60, card.angleDeg = 30;
  scene.documents = {page, qr, code, card};
  return scene;
}

void Render(benchmark::State& state, bool full, int threads, int type) {
  cv::setNumThreads(threads);
  dfpd::SimRenderer renderer;
  const dfpd::Scene scene = BusyScene();
  dfpd::CameraSetup setup;
  setup.type = type;
  dfpd::SensorSettings sensor;
  cv::Mat out;
  // Warm the caches: the steady state of a running preview.
  full ? renderer.RenderFull(scene, setup, sensor, out)
       : renderer.RenderPreview(scene, setup, sensor, 4, out);
  for (auto _ : state) {
    sensor.seed++;
    full ? renderer.RenderFull(scene, setup, sensor, out)
         : renderer.RenderPreview(scene, setup, sensor, 4, out);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(out.total()));
  cv::setNumThreads(-1);
}

// A new scene costs the desk picture and the sampling grid once.
void SceneChange(benchmark::State& state, bool full) {
  cv::setNumThreads(1);
  dfpd::SimRenderer renderer;
  dfpd::Scene scene = BusyScene();
  dfpd::CameraSetup setup;
  dfpd::SensorSettings sensor;
  cv::Mat out;
  for (auto _ : state) {
    scene.documents[0].xMm += 0.5;
    full ? renderer.RenderFull(scene, setup, sensor, out)
         : renderer.RenderPreview(scene, setup, sensor, 4, out);
    benchmark::DoNotOptimize(out.data);
  }
  cv::setNumThreads(-1);
}

BENCHMARK_CAPTURE(Render, preview_1core_7750, false, 1, 7750)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Render, preview_1core_7756, false, 1, 7756)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Render, preview_all_cores, false, -1, 7750)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Render, full_1core, true, 1, 7750)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Render, full_all_cores, true, -1, 7750)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SceneChange, preview, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SceneChange, full, true)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
