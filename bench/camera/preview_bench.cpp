// One live-preview frame on the simulated camera, from the grab to the three published previews
// with document detection, beside its steps measured alone: the device grab (the simulator's
// rendering, the camera's own time on real hardware), the conversion into the preview bitmap,
// the detection and preview making, and the hand-over to the shared-memory sections.
//
// Runs on one core (OpenCV's own threads off) under a private root and shared-memory prefix.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <unistd.h>

#include "camera/CCam_7750.h"
#include "camera/preview_pictures.h"
#include "core/DriverContext.h"
#include "core/PublisherSet.h"
#include "core/picture_encoder.h"
#include "ovgraphic/ovgraphic.h"

namespace {

namespace fs = std::filesystem;

// The camera, connected to the simulated device with its default page under it.
class Bench {
 public:
  Bench() {
    root_ = fs::temp_directory_path() / ("vidora-preview-bench-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    ::setenv("VIDORA_ROOT", root_.c_str(), 1);
    ::setenv("VIDORA_SHM_PREFIX", ("pb" + std::to_string(::getpid()) + "_").c_str(), 1);
    cv::setNumThreads(1);
    core::DriverContext& s = *context_;
    s.PlayingClientCount = 1;
    s.Publishers.Set(
        std::make_shared<core::PublisherSet>(s.PublishCompressed, core::SectionEncoder()));
    camera_ = std::make_unique<camera::CCam_7750>(s, camera::CreateDfpdDevice());
    camera_->InitCamDevice();
    camera_->_GetCamStatus();
    camera_->ReadEpromSettings();
    for (int i = 0; i < 5; ++i) Frame();  // settle the brightness loop and the buffers
  }
  ~Bench() {
    camera_.reset();
    context_->Publishers.Set(nullptr);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void Frame() {
    int status = 0;
    core::Flag reset{false}, running{true};
    camera_->_DoGetRawFrame(status, reset, running);
    camera_->_DoProcessRawFrame(status);
  }
  camera::CCam_7750& Camera() { return *camera_; }
  core::DriverContext& Context() { return *context_; }

 private:
  fs::path root_;
  std::shared_ptr<core::DriverContext> context_ = std::make_shared<core::DriverContext>();
  std::unique_ptr<camera::CCam_7750> camera_;
};

Bench& Shared() {
  static Bench bench;
  return bench;
}

double ThreadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The frame's budget on one core.
constexpr double kFrameBudgetMs = 16.0;

void BM_PreviewFrame(benchmark::State& state) {
  Bench& bench = Shared();
  const double started = ThreadCpuMs();
  for (auto _ : state) bench.Frame();
  const double perFrame = (ThreadCpuMs() - started) / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = perFrame;
  state.counters["of_budget"] = perFrame / kFrameBudgetMs;
}
BENCHMARK(BM_PreviewFrame)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Step1_DeviceGrab(benchmark::State& state) {
  camera::CCam_7750& cam = Shared().Camera();
  for (auto _ : state) {
    std::lock_guard lock(cam.CameraLock());
    benchmark::DoNotOptimize(cam.GetPreviewImageFromCamera());
  }
}
BENCHMARK(BM_Step1_DeviceGrab)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Step2_GetPreviewImage(benchmark::State& state) {
  camera::CCam_7750& cam = Shared().Camera();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cam.GetPreviewImage(cam.PreviewImage(), cam.PreviewBitmap()));
  }
}
BENCHMARK(BM_Step2_GetPreviewImage)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The lightness lift of step 2 alone, on the converted preview bitmap, in four or eight float
// lanes (the argument).
void BM_Step2_LightnessLift(benchmark::State& state) {
  camera::CCam_7750& cam = Shared().Camera();
  cam.GetPreviewImage(cam.PreviewImage(), cam.PreviewBitmap());
  std::uint8_t* buffer = nullptr;
  OVGraphicImageGetBuffer(cam.PreviewBitmap(), &buffer);
  const cv::Mat converted = cv::Mat(916, 687, CV_8UC3, buffer).clone();
  cv::Mat picture = converted.clone();
  camera::preview::LightnessLift lift(state.range(0) == 8);
  for (auto _ : state) {
    converted.copyTo(picture);  // the lift changes its picture in place
    lift.Apply(picture, camera::preview::LightnessFactor(14));
  }
}
BENCHMARK(BM_Step2_LightnessLift)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Step3_SecondaryPreviewProcess(benchmark::State& state) {
  camera::CCam_7750& cam = Shared().Camera();
  cam.GetPreviewImage(cam.PreviewImage(), cam.PreviewBitmap());
  std::uint8_t* buffer = nullptr;
  OVGraphicImageGetBuffer(cam.PreviewBitmap(), &buffer);
  const cv::Mat corrected = cv::Mat(916, 687, CV_8UC3, buffer).clone();
  cv::Mat picture = corrected.clone();
  for (auto _ : state) {
    corrected.copyTo(picture);  // the step changes its picture in place
    cam.SecondaryPreviewProcess(picture, cam.GetBrightness());
  }
}
BENCHMARK(BM_Step3_SecondaryPreviewProcess)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Step4_PublishFrame(benchmark::State& state) {
  auto publishers = Shared().Context().Publishers.Get();
  const std::vector<std::uint8_t> picture(core::PaddedStride(687, 3) * 916, 128);
  core::PreviewFrameSet set;
  set.colour = set.gray = set.blackWhite = picture.data();
  set.pictureSize = picture.size();
  set.width = 687;
  set.height = 916;
  for (auto _ : state) {
    ++set.frameId;
    publishers->PublishFrame(set);
  }
}
BENCHMARK(BM_Step4_PublishFrame)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
