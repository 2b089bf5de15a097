// One multi-document detection pass on a simulated preview with three documents, beside the
// single-document detection of the same frame, on one core. The frame is the detector's real
// input: the camera's working picture handed over by the preview processing.
//
// VIDORA_BENCH_SAVE_FRAME=path.png also writes that frame, for trying the detector elsewhere.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <unistd.h>

#include "analysis/VidoraMultiDetection.h"
#include "camera/CCam_7750.h"
#include "core/DriverContext.h"
#include "core/PublisherSet.h"
#include "core/picture_encoder.h"
#include "dfpd/SimState.h"
#include "ovgraphic/ovgraphic.h"

namespace {

namespace fs = std::filesystem;

dfpd::Document Page(dfpd::DocumentKind kind, double x, double y, double angle, double width,
                    double height) {
  dfpd::Document d;
  d.kind = kind;
  d.xMm = x;
  d.yMm = y;
  d.angleDeg = angle;
  d.widthMm = width;
  d.heightMm = height;
  return d;
}

// The 7750's processed preview of three documents on the desk.
class Frame {
 public:
  Frame() {
    root_ = fs::temp_directory_path() / ("vidora-multi-bench-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    ::setenv("VIDORA_ROOT", root_.c_str(), 1);
    ::setenv("VIDORA_SHM_PREFIX", ("mb" + std::to_string(::getpid()) + "_").c_str(), 1);
    cv::setNumThreads(1);
    fs::create_directories(dfpd::SimStatePath().parent_path());
    dfpd::SimState sim;
    sim.scene.documents = {Page(dfpd::DocumentKind::kText, -55, -85, 4, 90, 120),
                           Page(dfpd::DocumentKind::kText, 57, -80, -6, 85, 110),
                           Page(dfpd::DocumentKind::kBlank, 0, 88, 2, 150, 100)};
    std::string error;
    if (!dfpd::SaveSimState(dfpd::SimStatePath(), sim, &error)) std::abort();

    auto context = std::make_shared<core::DriverContext>();
    core::DriverContext& s = *context;
    s.PlayingClientCount = 1;
    s.ServiceCommand.Update([](core::VidoraServiceCommand& c) { c.MultiSelection = 1; });
    s.Publishers.Set(
        std::make_shared<core::PublisherSet>(s.PublishCompressed, core::SectionEncoder()));
    auto cam = std::make_unique<camera::CCam_7750>(s, camera::CreateDfpdDevice());
    cam->InitCamDevice();
    cam->_GetCamStatus();
    cam->ReadEpromSettings();
    for (int i = 0; i < 6; ++i) {
      // Each frame hands its picture over again once the previous request was answered.
      int status = 0;
      core::Flag reset{false}, running{true};
      cam->_DoGetRawFrame(status, reset, running);
      cam->_DoProcessRawFrame(status);
      s.MultiDetectRequest = 0;
    }
    {
      platform::MutexLocker lock(cam->MultiDetect().lock);
      picture_ = cam->MultiDetect().input.clone();
      largeFormat_ = cam->MultiDetect().parameters.largeFormat;
    }
    cam.reset();
    s.Publishers.Set(nullptr);
    if (const char* save = std::getenv("VIDORA_BENCH_SAVE_FRAME")) cv::imwrite(save, picture_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const cv::Mat& Picture() const { return picture_; }
  bool LargeFormat() const { return largeFormat_; }

 private:
  fs::path root_;
  cv::Mat picture_;
  bool largeFormat_ = false;
};

const Frame& Shared() {
  static Frame frame;
  return frame;
}

// The service's default settings for the camera of the frame.
analysis::VidoraMultiDetection Detector(bool largeFormat) {
  analysis::VidoraMultiDetection d;
  d.SetLargeFormat(largeFormat);
  d.SetMinimumArea(largeFormat ? 18000 : static_cast<int>(18000 * 1.4));
  d.SetEdgeThreshold(110);
  d.SetLevels(30);
  d.SetMaxCosine(0.05);
  d.SetApproximationAccuracy(0.02);
  return d;
}

void RunMulti(benchmark::State& state, bool literal) {
  const Frame& frame = Shared();
  if (frame.Picture().empty()) {
    state.SkipWithError("no frame was handed over");
    return;
  }
  analysis::VidoraMultiDetection d = Detector(frame.LargeFormat());
  if (literal) d.SetLiteral();
  int found = 0;
  for (auto _ : state) found = d.Run(frame.Picture());
  state.counters["documents"] = found;
}

// As the service runs it: half-size contour search, refined corners.
void BM_MultiDetection(benchmark::State& state) { RunMulti(state, false); }
BENCHMARK(BM_MultiDetection)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 30 levels x 3 channels on the full region, no shortcuts.
void BM_MultiDetectionLiteral(benchmark::State& state) { RunMulti(state, true); }
BENCHMARK(BM_MultiDetectionLiteral)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The preview's single-document detection on the same frame: the reference.
void BM_SingleDocumentDetection(benchmark::State& state) {
  const Frame& frame = Shared();
  cv::Mat picture = frame.Picture().clone();
  OVGHandle detector = 0, image = 0;
  OVGraphicDetectObjectCreate(&detector, picture.cols, picture.rows);
  OVGraphicImageCreate(&image, picture.cols, picture.rows, static_cast<int>(picture.step), 24,
                       kOVGLayoutBGR, picture.data, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    frame.Picture().copyTo(picture);
    state.ResumeTiming();
    OVGraphicDetectObjectAnalyse(detector, image);
  }
  OVGraphicImageFree(image);
  OVGraphicDetectObjectFree(detector);
}
BENCHMARK(BM_SingleDocumentDetection)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
