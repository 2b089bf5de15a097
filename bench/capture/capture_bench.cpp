// The image processor at 300 dpi on a simulated full frame (a text page at 3 degrees), one
// processor per iteration as in a snapshot, against a bare bilinear resize of the same frame:
// the least any path from the corrected frame to the delivered size must do.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "capture/CImgProcClass.h"
#include "dfpd/SimRenderer.h"
#include "scratch_root.h"

namespace {

// The corrected full image phase 3 starts from: the rendered Bayer frame, demosaiced and
// turned upright (2748 x 3664).
const cv::Mat& Frame() {
  static const cv::Mat frame = [] {
    dfpd::Scene scene;
    dfpd::Document page;
    page.kind = dfpd::DocumentKind::kText;
    page.angleDeg = 3;
    scene.documents = {page};
    dfpd::SimRenderer renderer;
    cv::Mat raw;
    renderer.RenderFull(scene, dfpd::CameraSetup{}, dfpd::SensorSettings{}, raw);
    cv::Mat colour;
    cv::cvtColor(raw, colour, cv::COLOR_BayerGB2BGR);
    cv::Mat upright;
    cv::rotate(colour, upright, cv::ROTATE_90_COUNTERCLOCKWISE);
    return upright;
  }();
  return frame;
}

// The processor reads the registry store: keep it in a private root.
void PrivateRoot() {
  static const bench::ScratchRoot root("capture-bench");
  ::setenv("VIDORA_ROOT", root.Path().empty() ? "/tmp" : root.Path().c_str(), 1);
}

void ProcessImage(benchmark::State& state, int mode, int flags, bool selection) {
  PrivateRoot();
  const cv::Mat& frame = Frame();
  for (auto _ : state) {
    capture::CImgProcClass processor(false, 2748, 3664, -1.0,
                                     [](std::string_view, int def) { return def; });
    processor.SetImageSize(frame.cols, frame.rows, static_cast<int>(frame.total() * 3));
    if (selection) {
      const capture::SelectionRect rect{60, 80, 620, 840};
      processor.SetActiveSelection(&rect);
    }
    processor.SetColorMode(mode);
    processor.SetResolution(300);
    processor.SetProcessingFlags(flags);
    processor.SetInput(frame);
    if (processor.ProcessImage() != 0) state.SkipWithError("ProcessImage failed");
    benchmark::DoNotOptimize(processor.Result().data);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frame.total()));
}

void BareResize(benchmark::State& state) {
  const cv::Mat& frame = Frame();
  cv::Mat out;
  for (auto _ : state) {
    cv::resize(frame, out, cv::Size(2720, 3840), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frame.total()));
}

}  // namespace

BENCHMARK(BareResize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ProcessImage, colour, 1, 0, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ProcessImage, colour_selection, 1, 0, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(ProcessImage, colour_high_contrast, 1, 64, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(ProcessImage, gray, 2, 0, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ProcessImage, black_white, 3, 0, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
