// The snapshot's full-image chain on one simulated full frame (a grid page at 7 degrees): the
// imaging library's composed region processing against the own step-by-step chain, both through
// the selection a snapshot uses. Each case reports the process's peak resident memory; run one
// case per process (--benchmark_filter) to read a chain's own peak.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "capture/GraphicLib.h"
#include "capture/full_image_chain.h"
#include "core/DriverContext.h"
#include "dfpd/GroundTruth.h"
#include "dfpd/SimRenderer.h"

namespace {

struct Frame {
  cv::Mat raw;
  cv::Size fullSize;
  dfpd::CameraSetup setup;
};

// Rendered in a child process and handed over as a picture file, so that none of the renderer's
// memory stays resident in this process and the peak figures show the chain alone.
const Frame& FrameFor(int model, int lensVersion) {
  static std::map<std::pair<int, int>, Frame> frames;
  auto& frame = frames[{model, lensVersion}];
  if (!frame.raw.empty()) return frame;
  frame.setup.type = model;
  frame.setup.lensVersion = lensVersion;
  dfpd::Scene scene;
  dfpd::Document page;
  page.kind = dfpd::DocumentKind::kGrid;
  page.angleDeg = 7;
  scene.documents = {page};
  char folder[] = "/tmp/chain-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) std::abort();
  const std::string file = std::string(folder) + "/raw.png";
  const pid_t child = ::fork();
  if (child == 0) {
    dfpd::SimRenderer renderer;
    cv::Mat raw;
    renderer.RenderFull(scene, frame.setup, dfpd::SensorSettings{}, raw);
    const cv::Size size = dfpd::ComputeGroundTruth(scene, frame.setup).fullImageSize;
    std::ofstream(file + ".size") << size.width << " " << size.height;
    ::_exit(cv::imwrite(file, raw) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  frame.raw = cv::imread(file, cv::IMREAD_GRAYSCALE);
  std::ifstream(file + ".size") >> frame.fullSize.width >> frame.fullSize.height;
  std::filesystem::remove_all(folder);
  if (frame.raw.empty()) std::abort();
  return frame;
}

double StatusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

// Starts the peak resident size afresh from the current one (Linux 4.0 and later), after
// handing back what the renderer freed, so that the chain cannot hide in the renderer's heap.
void ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

void Chain(benchmark::State& state, bool own) {
  const int model = static_cast<int>(state.range(0));
  const int lensVersion = static_cast<int>(state.range(1));
  const Frame& frame = FrameFor(model, lensVersion);
  auto context = std::make_shared<core::DriverContext>();
  cv::Mat raw = frame.raw.clone();
  cv::Mat full(frame.fullSize, CV_8UC3, cv::Scalar::all(0));
  capture::FullImageChainRequest request;
  request.raw = raw;
  request.full = full;
  request.model = model;
  request.lensVersion = lensVersion;
  request.useGraphicLib = own;
  request.corners = frame.setup.corners;
  request.calibration = {167, 233, 141, 195, 0};
  request.width = full.cols;
  request.height = full.rows;
  if (own) capture::GraphicLib::Shared();  // made at start in the service too
  ResetPeak();
  const double before = StatusMiB("VmRSS");
  // One untimed run: the library builds its geometry maps once per camera.
  capture::RunFullImageChain(*context, request);
  for (auto _ : state) {
    // Lens version 2's own chain balances the frame in place: every run starts from the raw.
    if (own && lensVersion == 2) frame.raw.copyTo(raw);
    const auto durations = capture::RunFullImageChain(*context, request);
    benchmark::DoNotOptimize(durations);
    benchmark::DoNotOptimize(full.data);
  }
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = StatusMiB("VmHWM");
  if (own) {
    for (const auto& [name, ms] : capture::GraphicLib::Shared().StepTimes()) {
      state.counters[name.substr(std::string("GraphicLib ").size())] = ms;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frame.raw.total()));
}

void LibraryChain(benchmark::State& state) { Chain(state, false); }
void OwnChain(benchmark::State& state) { Chain(state, true); }

}  // namespace

// {model, lens version}: a portrait and a landscape-sensor model.
BENCHMARK(LibraryChain)
    ->Args({7750, 3})
    ->Args({7750, 2})
    ->Args({7756, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(OwnChain)
    ->Args({7750, 3})
    ->Args({7750, 2})
    ->Args({7756, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
