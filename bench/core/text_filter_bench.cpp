// The text filter on a 2720 x 3840 page (the snapshot's call: scale 2, blurring, text mode)
// beside OpenCV's Gaussian adaptive threshold of the same 2x grey picture, and the 8-bit
// blur-and-compare shortcut with the number of mask pixels in which it disagrees with OpenCV.
#include <cmath>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/text_filter.h"

namespace {

constexpr int kWidth = 2720;
constexpr int kHeight = 3840;
constexpr int kBlockSize = 41;
constexpr double kOffset = 12.0;

const cv::Mat& Page() {
  static cv::Mat page;
  if (!page.empty()) return page;
  page.create(kHeight, kWidth, CV_8UC3);
  for (int y = 0; y < kHeight; ++y) {
    page.row(y).setTo(cv::Scalar(200, 212, 220) * (0.8 + 0.2 * y / kHeight));
  }
  cv::RNG random(3);
  for (int line = 0; line * 48 + 250 < kHeight - 200; ++line) {
    cv::putText(page, "Lorem ipsum dolor sit amet, consectetur 1234567890 adipiscing",
                cv::Point(200, 250 + line * 48), cv::FONT_HERSHEY_SIMPLEX, 1.5,
                cv::Scalar(40, 40, 45), 3, cv::LINE_AA);
  }
  cv::Mat noise(page.size(), CV_8UC3);
  random.fill(noise, cv::RNG::NORMAL, 0, 4);
  page += noise;
  return page;
}

// The 2x grey picture the threshold sees inside the filter.
const cv::Mat& WorkGrey() {
  static cv::Mat grey;
  if (!grey.empty()) return grey;
  cv::Mat big;
  cv::resize(Page(), big, Page().size() * 2, 0, 0, cv::INTER_LINEAR);
  cv::cvtColor(big, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(grey, -1, 0.65);
  cv::GaussianBlur(grey, grey, cv::Size(3, 3), 0);
  return grey;
}

void TextFilterSnapshot(benchmark::State& state) {
  cv::setNumThreads(static_cast<int>(state.range(0)));
  core::TextFilterParams params;
  params.scaleFactor = 2;
  params.contrast = 40;
  params.blurring = true;
  params.filterMode = core::kTextFilterModeTextAndGraphic;
  params.blockSize = kBlockSize;
  params.brightnessBoost = 65;
  params.offset = kOffset;
  cv::Mat picture;
  for (auto _ : state) {
    state.PauseTiming();
    Page().copyTo(picture);
    state.ResumeTiming();
    core::TextFilter(picture, params);
    benchmark::DoNotOptimize(picture.data);
  }
  cv::setNumThreads(-1);
}

void OpenCvAdaptiveThreshold(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat& grey = WorkGrey();
  cv::Mat mask;
  for (auto _ : state) {
    cv::adaptiveThreshold(grey, mask, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY,
                          kBlockSize, kOffset);
    benchmark::DoNotOptimize(mask.data);
  }
  cv::setNumThreads(-1);
}

// Same rule (grey - mean > -ceil(offset)) with OpenCV's fixed-point 8-bit Gaussian for the mean.
void EightBitBlurThreshold(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat& grey = WorkGrey();
  cv::Mat mean, difference, mask;
  for (auto _ : state) {
    cv::GaussianBlur(grey, mean, cv::Size(kBlockSize, kBlockSize), 0, 0,
                     cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
    cv::subtract(grey, mean, difference, cv::noArray(), CV_16S);
    mask = difference > -std::ceil(kOffset);
    benchmark::DoNotOptimize(mask.data);
  }
  cv::Mat reference;
  cv::adaptiveThreshold(grey, reference, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY,
                        kBlockSize, kOffset);
  state.counters["mask_pixels_differing"] = cv::countNonZero(mask != reference);
  state.counters["mask_pixels"] = static_cast<double>(mask.total());
  cv::setNumThreads(-1);
}

}  // namespace

// The filter starts its own stripe threads: real time, and CPU time of the whole process.
BENCHMARK(TextFilterSnapshot)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("cv_threads")
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OpenCvAdaptiveThreshold)->Unit(benchmark::kMillisecond);
BENCHMARK(EightBitBlurThreshold)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
