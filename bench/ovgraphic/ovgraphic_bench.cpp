// Imaging library costs: one full frame through the composed region processing against the
// same steps as separate OpenCV passes, the preview-size operations of every frame, and the
// document detector and binarizer against the first ones (legacy_imaging) in the same run.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "gain_multiply.h"
#include "legacy_imaging.h"
#include "ovgraphic/ovgraphic.h"

namespace {

// A bordered full frame (lens version 3 path): 3664 x 2748 plus 256 x 192 white border.
constexpr int kRawWidth = 3664 + 256;
// Each side gets half the border, 256 / 2 = 128 columns and 192 / 2 = 96 rows, which is the offset
// (128, 96) that FullRaw and the naive chain use for the inner frame.
constexpr int kRawHeight = 2748 + 192;
// Four (x, y) offsets, one pair per frame corner, in the order top-left, top-right, bottom-left,
// bottom-right as the naive chain reads them; both ROI2 runs pass the same eight values.
constexpr std::array<double, 8> kCorners = {-24, 12, 8, -16, 10, 6, -20, 8};

// Built once on first use and shared by both full-frame benchmarks; the 255 border surrounds a
// noisy 3664 x 2748 frame.
cv::Mat& FullRaw() {
  static cv::Mat raw = [] {
    cv::Mat m(kRawHeight, kRawWidth, CV_8UC1, cv::Scalar(255));
    // frame is a view into m, so randu and the blur fill m itself.
    cv::Mat frame = m(cv::Rect(128, 96, 3664, 2748));
    cv::randu(frame, 60, 230);
    cv::GaussianBlur(frame, frame, cv::Size(5, 5), 0);
    return m;
  }();
  return raw;
}

// Flat 128 everywhere except a blurred disc of 120 at the frame's centre (1832, 1374); the naive
// chain subtracts 128, so the disc darkens the middle by up to 8 levels and the rest stays
// unchanged.
cv::Mat& LensMap() {
  static cv::Mat map = [] {
    cv::Mat m(2748, 3664, CV_8UC3, cv::Scalar::all(128));
    cv::circle(m, {1832, 1374}, 1400, cv::Scalar::all(120), -1);
    cv::GaussianBlur(m, m, cv::Size(101, 101), 0);
    return m;
  }();
  return map;
}

// The composed chain: colour balance, demosaic, lens map, one remap. Maps are cached between
// snapshots of one camera, as the service keeps them.
void BM_ROI2_FullFrame(benchmark::State& state) {
  cv::Mat& raw = FullRaw();
  // 3504 rows by 2628 columns, a portrait output from the landscape raw; the handles below take
  // widths from cols and heights from rows.
  cv::Mat out(3504, 2628, CV_8UC3);
  OVGHandle rawImage = 0, outImage = 0, map = 0;
  OVGraphicImageCreate(&rawImage, raw.cols, raw.rows, 0, 8, kOVGLayoutBayer, raw.data, nullptr);
  OVGraphicImageCreate(&outImage, out.cols, out.rows, 0, 24, kOVGLayoutBGR, out.data, nullptr);
  OVGraphicImageCreate(&map, LensMap().cols, LensMap().rows, 0, 24, kOVGLayoutBGR, LensMap().data,
                       nullptr);
  const auto& c = kCorners;
  auto run = [&] {
    return OVGraphicProcessImageROI2(rawImage, outImage, nullptr, 7750, 60, 80, 2628, 3504, nullptr,
                                     0, 13, 0, nullptr, 3, c[0], c[1], c[2], c[3], c[4], c[5], c[6],
                                     c[7], map);
  };
  run();  // builds and caches the maps
  for (auto _ : state) {
    benchmark::DoNotOptimize(run());
  }
  // Counters given a plain value are reported as set, not divided by the iteration count; entries
  // 1 and 2 of the library's timing array become the demosaic and remap figures.
  double times[10];
  OVGraphicGetTimeMeasurements(times);
  state.counters["demosaic_ms"] = times[1];
  state.counters["remap_ms"] = times[2];
  OVGraphicImageFree(rawImage);
  OVGraphicImageFree(outImage);
  OVGraphicImageFree(map);
}

// The same steps as separate passes, in the order of the service's own chain, with its buffers
// kept between runs.
void BM_NaiveChain_FullFrame(benchmark::State& state) {
  cv::Mat& source = FullRaw();
  cv::Mat raw, b, a, rotated, out(3504, 2628, CV_8UC3);
  // W and H are the last pixel's coordinates, 3919 and 2939 for the 3920 x 2940 bordered raw.
  const double w = kRawWidth, h = kRawHeight, W = w - 1, H = h - 1;
  const cv::Point2f corners[4] = {{0, 0}, {float(W), 0}, {0, float(H)}, {float(W), float(H)}};
  // defaultWarp maps this quad onto the whole frame, so for example the point (-32, 120) lands on
  // the top-left corner (0, 0).
  const cv::Point2f quad[4] = {
      {-32, 120}, {float(W), 0}, {0, float(H - 68)}, {float(W + 16), float(H - 12)}};
  const cv::Mat defaultWarp = cv::getPerspectiveTransform(quad, corners);
  // Camera matrix in the (fx, 0, cx; 0, fy, cy; 0, 0, 1) layout that undistort expects.
  const cv::Matx33d camera(1750 * 4, 0, 490 * 4, 0, 1500 * 4, 367 * 4, 0, 0, 1);
  const cv::Vec4d distortion(-0.59, 2.5, 0, 0);
  const auto& c = kCorners;
  // The trapezoid from kCorners, for example top-right (3919 + 8, -16) = (3927, -16) and
  // bottom-right (3919 - 20, 2939 + 8) = (3899, 2947); trapezoidWarp stretches it onto a 3664 x
  // 2744 picture.
  const cv::Point2f source4[4] = {{float(c[0]), float(c[1])},
                                  {float(W + c[2]), float(c[3])},
                                  {float(c[4]), float(H + c[5])},
                                  {float(W + c[6]), float(H + c[7])}};
  const cv::Size trapezoid(3664, 2744);
  const cv::Point2f target4[4] = {{0, 0},
                                  {float(trapezoid.width - 1), 0},
                                  {0, float(trapezoid.height - 1)},
                                  {float(trapezoid.width - 1), float(trapezoid.height - 1)}};
  const cv::Mat trapezoidWarp = cv::getPerspectiveTransform(source4, target4);
  std::array<uint8_t, 256> table{};
  for (auto _ : state) {
    // Colour balance writes into raw, so each pass starts from a fresh copy of the source; unlike
    // the preview benchmarks, this copy is inside the timed region.
    source.copyTo(raw);
    // Colour balance: sums of the four positions, then a table per position.
    cv::Scalar sums[2];
    // Row parity picks the sums entry, and channels 0 and 1 hold that row's even-column and
    // odd-column totals.
    for (int y = 0; y < raw.rows; ++y) {
      const uint8_t* row = raw.ptr<uint8_t>(y);
      for (int x = 0; x + 1 < raw.cols; x += 2) {
        sums[y & 1][0] += row[x];
        sums[y & 1][1] += row[x + 1];
      }
    }
    // The gain is the even-row ratio of even-column to odd-column totals; max(1.0, ...) keeps a
    // zero sum from dividing by zero, and saturate_cast clips, so with a ratio of 1.1 the value
    // 240 becomes 264 and is stored as 255.
    for (int v = 0; v < 256; ++v)
      table[v] = cv::saturate_cast<uint8_t>(v * sums[0][0] / std::max(1.0, sums[0][1]));
    for (int y = 0; y < raw.rows; y += 2) {
      uint8_t* row = raw.ptr<uint8_t>(y);
      for (int x = 1; x < raw.cols; x += 2) row[x] = table[row[x]];
    }
    // The Bayer mosaic becomes a 3920 x 2940 three-channel picture in b, to which the remaining
    // steps apply.
    cv::cvtColor(raw, b, cv::COLOR_BayerGB2BGR);
    // Lens map.
    cv::Mat frame = b(cv::Rect(128, 96, 3664, 2748));
    cv::Mat sum;
    // Adding in 16-bit keeps sums above 255 from clipping before 128 is taken off, for example 100
    // + 120 - 128 = 92.
    cv::add(frame, LensMap(), sum, cv::noArray(), CV_16S);
    cv::subtract(sum, cv::Scalar::all(128), sum);
    // frame already has the right size and type, so convertTo writes the saturated result straight
    // back into b's inner area.
    sum.convertTo(frame, CV_8U);
    // warpPerspective and undistort need distinct source and destination pictures, so the chain
    // alternates between a and b.
    b.copyTo(a);
    cv::warpPerspective(a, b, defaultWarp, a.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::undistort(b, a, camera, distortion);
    cv::warpPerspective(a, b, trapezoidWarp, trapezoid, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    // Transpose followed by a flip around the x-axis turns the 3664 x 2744 picture a quarter turn
    // counterclockwise into 2744 x 3664, which resize then scales to 2628 x 3504.
    cv::transpose(b, a);
    cv::flip(a, rotated, 0);
    cv::resize(rotated, out, out.size(), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out.data);
  }
}

// A preview-sized scene: a sheet with lines of text on a desk under uneven light.
cv::Mat& PreviewScene() {
  // Built once and shared; FastBinarize and GainMultiply restore a copy of it on each iteration,
  // while the two detector benchmarks read it in place.
  static cv::Mat scene = [] {
    cv::Mat m(916, 687, CV_8UC3, cv::Scalar(60, 80, 110));
    // The picture is 916 rows by 687 columns; the sheet is a 454 x 644 rectangle centred at (340,
    // 460) and turned 8 degrees.
    const cv::RotatedRect sheet({340, 460}, {454, 644}, 8);
    cv::Point2f p[4];
    sheet.points(p);
    std::vector<cv::Point> poly(p, p + 4);
    cv::fillConvexPoly(m, poly, cv::Scalar(235, 238, 240), cv::LINE_AA);
    // 58 slanted dark lines at y = 200, 209, ... 713, each dropping 50 pixels across its width.
    for (int y = 200; y < 720; y += 9) cv::line(m, {160, y}, {520, y + 50}, cv::Scalar::all(40), 1);
    cv::Mat noise(m.size(), CV_8UC3);
    cv::randn(noise, 0, 3);
    m += noise;
    return m;
  }();
  return scene;
}

void BM_FastBinarize_Preview(benchmark::State& state) {
  cv::Mat picture = PreviewScene().clone();
  OVGHandle binarizer = 0, image = 0;
  OVGraphicFastBinarizeCreate(&binarizer, picture.cols, picture.rows);
  OVGraphicImageCreate(&image, picture.cols, picture.rows, 0, 24, kOVGLayoutBGR, picture.data,
                       nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    // copyTo into a Mat of the same size and type reuses its buffer, so picture.data, which the
    // image handle was created with, stays the same; the copy is excluded from timing.
    PreviewScene().copyTo(picture);
    state.ResumeTiming();
    benchmark::DoNotOptimize(OVGraphicFastBinarizeImage(binarizer, image));
  }
  OVGraphicImageFree(image);
  OVGraphicFastBinarizeFree(binarizer);
}

// The brightness correction's gain on a colour preview, in four or eight float lanes (the
// argument).
void BM_GainMultiply_Preview(benchmark::State& state) {
  cv::Mat picture = PreviewScene().clone();
  cv::Mat gain(picture.size(), CV_32F);
  // Gains between 0.9 and 1.6, so some products pass 255, for example 200 x 1.6 = 320; the picture
  // is restored each iteration so every run starts from the same values.
  cv::randu(gain, 0.9, 1.6);
  for (auto _ : state) {
    state.PauseTiming();
    PreviewScene().copyTo(picture);
    state.ResumeTiming();
    // range(0) == 8 selects the eight-lane path, and Arg(4) runs the four-lane one.
    ovgraphic::MultiplyByGain(picture, gain, state.range(0) == 8);
  }
}

void BM_DetectObjectAnalyse_Preview(benchmark::State& state) {
  cv::Mat& picture = PreviewScene();
  OVGHandle detector = 0, image = 0;
  OVGraphicDetectObjectCreate(&detector, picture.cols, picture.rows);
  OVGraphicImageCreate(&image, picture.cols, picture.rows, 0, 24, kOVGLayoutBGR, picture.data,
                       nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(OVGraphicDetectObjectAnalyse(detector, image));
  OVGraphicImageFree(image);
  OVGraphicDetectObjectFree(detector);
}

void BM_LegacyDetect_Preview(benchmark::State& state) {
  cv::Mat& picture = PreviewScene();
  std::array<cv::Point2d, 4> corners;
  for (auto _ : state) benchmark::DoNotOptimize(legacy::DetectDocument(picture, &corners));
}

// A 300 dpi page of 2720 x 3840 as the black-and-white mode gets it: lines of text in three
// weights, a heading with thick strokes, light falling off to one side and sensor noise.
cv::Mat& FullPage() {
  // 3840 rows by 2720 columns at grey 225, with 44 text lines at y = 560, 630, ... 3570 below the
  // heading.
  static cv::Mat page = [] {
    cv::Mat m(3840, 2720, CV_8UC1, cv::Scalar(225));
    cv::RNG rng(2720);
    cv::putText(m, "Quarterly Report", {220, 360}, cv::FONT_HERSHEY_DUPLEX, 6.0, cv::Scalar(30), 18,
                cv::LINE_AA);
    for (int y = 560; y < 3600; y += 70) {
      std::string line;
      for (int k = 0; k < 48; ++k)
        line += static_cast<char>(rng.uniform(0, 3) == 0 ? ' ' : 'a' + rng.uniform(0, 26));
      // Stroke weight cycles 4, 2, 3 from line to line: y = 560 gives 2 + 8 % 3 = 4, 630 gives 2
      // and 700 gives 3.
      const int weight = 2 + (y / 70) % 3;
      cv::putText(m, line, {220, y}, cv::FONT_HERSHEY_SIMPLEX, 1.6, cv::Scalar(40), weight,
                  cv::LINE_AA);
    }
    cv::Mat light(m.size(), CV_32F);
    // Light falls from 1.0 at the left edge towards 0.65 at the right, so the 225 background ends
    // near 146.
    for (int x = 0; x < m.cols; ++x) light.col(x).setTo(1.0 - 0.35 * x / m.cols);
    cv::Mat value;
    m.convertTo(value, CV_32F);
    value = value.mul(light);
    cv::Mat noise(m.size(), CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0, 4);
    value += noise;
    // convertTo rounds, and saturates values that the noise pushes outside 0 to 255.
    value.convertTo(m, CV_8U);
    return m;
  }();
  return page;
}

void BM_OptimizerBinarize_Page(benchmark::State& state) {
  cv::Mat& page = FullPage();
  cv::Mat out(page.size(), CV_8UC1);
  OVGHandle source = 0, destination = 0, optimizer = 0;
  // Source and destination are single-channel grey at the page's size; the optimizer gets the same
  // 230 that the legacy benchmark passes.
  OVGraphicImageCreate(&source, page.cols, page.rows, 0, 8, kOVGLayoutGray, page.data, nullptr);
  OVGraphicImageCreate(&destination, out.cols, out.rows, 0, 8, kOVGLayoutGray, out.data, nullptr);
  OVGraphicOptimizerCreate(&optimizer);
  for (auto _ : state)
    benchmark::DoNotOptimize(OVGraphicOptimizerBinarize(optimizer, source, destination, 230));
  OVGraphicOptimizerFree(optimizer);
  OVGraphicImageFree(source);
  OVGraphicImageFree(destination);
}

void BM_LegacyBinarize_Page(benchmark::State& state) {
  cv::Mat& page = FullPage();
  for (auto _ : state) benchmark::DoNotOptimize(legacy::BinarizeDocument(page, 230).data);
}

void BM_HistogramBuild_Preview(benchmark::State& state) {
  // The raw preview as the camera delivers it: 916 x 686 Bayer.
  cv::Mat raw(686, 916, CV_8UC1);
  // randu's upper bound is exclusive for integer pictures, so values run from 40 to 219.
  cv::randu(raw, 40, 220);
  OVGHandle histogram = 0, image = 0;
  OVGraphicHistogramCreate(&histogram, 7750);
  OVGraphicImageCreate(&image, raw.cols, raw.rows, 0, 8, kOVGLayoutBayer, raw.data, nullptr);
  for (auto _ : state) {
    OVGraphicHistogramBuild(histogram, image);
    OVGraphicHistogramFlattenAllChannels(histogram, 10);
    benchmark::DoNotOptimize(OVGraphicHistogramSearchForMaximas(histogram));
  }
  OVGraphicImageFree(image);
  OVGraphicHistogramFree(histogram);
}

// A 916 x 687 raw turned into a 687 x 916 portrait output, with 0 passed where the full-frame run
// passes the lens-map handle.
void BM_ROI2_Preview(benchmark::State& state) {
  cv::Mat raw(687, 916, CV_8UC1);
  cv::randu(raw, 40, 220);
  cv::Mat out(916, 687, CV_8UC3);
  OVGHandle rawImage = 0, outImage = 0;
  OVGraphicImageCreate(&rawImage, raw.cols, raw.rows, 0, 8, kOVGLayoutBayer, raw.data, nullptr);
  OVGraphicImageCreate(&outImage, out.cols, out.rows, 0, 24, kOVGLayoutBGR, out.data, nullptr);
  const auto& c = kCorners;
  for (auto _ : state) {
    benchmark::DoNotOptimize(OVGraphicProcessImageROI2(
        rawImage, outImage, nullptr, 7750, 15, 20, 657, 876, nullptr, 0, 13, 0, nullptr, 2, c[0],
        c[1], c[2], c[3], c[4], c[5], c[6], c[7], 0));
  }
  OVGraphicImageFree(rawImage);
  OVGraphicImageFree(outImage);
}

// MinTime(2.0) gives the full-frame and full-page benchmarks at least two seconds of iterations
// each.
BENCHMARK(BM_ROI2_FullFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NaiveChain_FullFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ROI2_Preview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastBinarize_Preview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GainMultiply_Preview)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectObjectAnalyse_Preview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LegacyDetect_Preview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptimizerBinarize_Page)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LegacyBinarize_Page)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HistogramBuild_Preview)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // One core, as the acquisition and snapshot threads get it on the target machines.
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows; anything left over ends the program with status 1
  // before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
