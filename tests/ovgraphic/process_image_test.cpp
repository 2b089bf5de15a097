// Region processing: a grid seen through the camera's optics comes out straight, square and in
// place; colour balance, lens map, border handling, cached maps and argument checks.
#include <cmath>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ovgraphic/ovgraphic.h"
#include "synthetic_camera.h"

namespace {

using ovgraphic_test::Optics;

struct Wrapped {
  OVGHandle handle = 0;
  Wrapped(cv::Mat& m, int layout) {
    const int bits = m.channels() * 8;
    EXPECT_EQ(OVGraphicImageCreate(&handle, m.cols, m.rows, static_cast<int>(m.step), bits, layout,
                                   m.data, nullptr),
              0);
  }
  ~Wrapped() { OVGraphicImageFree(handle); }
};

int RunRoi2(const Optics& o, cv::Mat& raw, cv::Mat& out, cv::Rect region,
            const uint8_t* calibration = nullptr, OVGHandle lensMap = 0) {
  Wrapped r(raw, kOVGLayoutBayer);
  Wrapped d(out, out.channels() == 3 ? kOVGLayoutBGR : kOVGLayoutGray);
  const auto& c = o.corners;
  return OVGraphicProcessImageROI2(r.handle, d.handle, calibration, o.model, region.x, region.y,
                                   region.width, region.height, nullptr, 0, 13, 0, nullptr,
                                   o.lensVersion, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7],
                                   lensMap);
}

// Centre of the dark line nearest to `expected` along a row (vertical line) or a column.
bool LineCentre(const cv::Mat& gray, bool vertical, int fixed, double expected, double halfWindow,
                double* centre) {
  double sum = 0, weighted = 0;
  const int from = static_cast<int>(std::floor(expected - halfWindow));
  const int to = static_cast<int>(std::ceil(expected + halfWindow));
  const int limit = vertical ? gray.cols : gray.rows;
  if (from < 0 || to >= limit) return false;
  std::vector<double> values;
  for (int i = from; i <= to; ++i)
    values.push_back(vertical ? gray.at<uint8_t>(fixed, i) : gray.at<uint8_t>(i, fixed));
  // The paper level is the window's median: the line is narrow against the window, and a
  // window reaching into the white border or the black fill must not count those as ink.
  std::vector<double> sorted = values;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double paper = sorted[sorted.size() / 2];
  if (paper < 120 || paper > 245) return false;
  for (int i = from; i <= to; ++i) {
    const double ink = std::max(0.0, paper - 25 - values[i - from]);
    sum += ink;
    weighted += ink * i;
  }
  if (sum < 50) return false;
  *centre = weighted / sum;
  return true;
}

struct GridReport {
  double worstPosition = 0;  // pixels from where the line belongs
  double worstStraight = 0;  // largest residual of a line fit / line length
  double worstSquare = 0;    // degrees from perpendicular
  double scaleRatio = 1;     // horizontal over vertical pitch
  int lines = 0;
};

// Measures every grid line of the output against the grid of pitch `pitch` in corrected-frame
// coordinates, for an output that shows `region` at scale output/region.
GridReport MeasureGrid(const cv::Mat& out, cv::Rect region, double pitch) {
  cv::Mat gray;
  cv::cvtColor(out, gray, cv::COLOR_BGR2GRAY);
  const double sx = static_cast<double>(out.cols) / region.width;
  const double sy = static_cast<double>(out.rows) / region.height;
  GridReport report;
  std::vector<double> verticalSlopes, horizontalSlopes, verticalPitch, horizontalPitch;
  auto fit = [&](const std::vector<cv::Point2d>& pts, double* slope, double* straight) {
    cv::Vec4d line;
    cv::fitLine(pts, line, cv::DIST_L2, 0, 0.01, 0.01);
    double worst = 0;
    for (const auto& p : pts)
      worst = std::max(worst, std::abs((p.x - line[2]) * line[1] - (p.y - line[3]) * line[0]));
    const double length = cv::norm(pts.front() - pts.back());
    *straight = worst / length;
    *slope = std::atan2(line[1], line[0]) * 180 / CV_PI;
  };
  // Vertical lines: x = k * pitch.
  for (int k = 0; k * pitch < region.x + region.width + pitch; ++k) {
    const double x = ((k * pitch - region.x) + 0.5) * sx - 0.5;
    if (x < 6 || x > out.cols - 7) continue;
    std::vector<cv::Point2d> pts;
    for (int y = 6; y < out.rows - 6; y += 3) {
      double c;
      if (!LineCentre(gray, true, y, x, pitch * sx / 3, &c)) continue;
      if (std::fmod(((y + 0.5) / sy - 0.5 + region.y), pitch) < 3 / sy ||
          std::fmod(((y + 0.5) / sy - 0.5 + region.y), pitch) > pitch - 3 / sy)
        continue;  // crossing
      report.worstPosition = std::max(report.worstPosition, std::abs(c - x));
      pts.emplace_back(c, y);
    }
    if (pts.size() < 20) continue;
    double slope, straight;
    fit(pts, &slope, &straight);
    report.worstStraight = std::max(report.worstStraight, straight);
    verticalSlopes.push_back(slope);
    ++report.lines;
  }
  for (int k = 0; k * pitch < region.y + region.height + pitch; ++k) {
    const double y = ((k * pitch - region.y) + 0.5) * sy - 0.5;
    if (y < 6 || y > out.rows - 7) continue;
    std::vector<cv::Point2d> pts;
    for (int x = 6; x < out.cols - 6; x += 3) {
      double c;
      if (!LineCentre(gray, false, x, y, pitch * sy / 3, &c)) continue;
      const double m = std::fmod(((x + 0.5) / sx - 0.5 + region.x), pitch);
      if (m < 3 / sx || m > pitch - 3 / sx) continue;
      report.worstPosition = std::max(report.worstPosition, std::abs(c - y));
      pts.emplace_back(x, c);
    }
    if (pts.size() < 20) continue;
    double slope, straight;
    fit(pts, &slope, &straight);
    report.worstStraight = std::max(report.worstStraight, straight);
    horizontalSlopes.push_back(slope);
    ++report.lines;
  }
  for (double v : verticalSlopes) {
    for (double h : horizontalSlopes) {
      double angle = std::abs(std::fmod(std::abs(v - h), 180.0) - 90.0);
      report.worstSquare = std::max(report.worstSquare, angle);
    }
  }
  return report;
}

struct GridCase {
  const char* name;
  Optics optics;
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class GridThroughRoi2 : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridThroughRoi2, LinesComeOutStraightSquareAndInPlace) {
  const Optics o = GetParam().optics;
  // Grid lines every 120 full-scale pixels of the corrected frame.
  const double pitch = 120.0;
  cv::Mat raw = ovgraphic_test::RenderRaw(
      o, [&](cv::Point2d p) { return ovgraphic_test::GridValue(p, pitch, 1.2 * o.subsampling); },
      {1.0, 0.8, 0.7, 0.95});
  const cv::Size corrected = ovgraphic_test::CorrectedSize(o);
  // The picture the caller asks for: the cut-off rectangle's size at the raw's scale. The whole
  // corrected frame is fitted into it.
  const int s = o.subsampling;
  const cv::Rect region = o.model >= 7755 ? cv::Rect(80 / s, 60 / s, 3504 / s, 2628 / s)
                                          : cv::Rect(60 / s, 80 / s, 2628 / s, 3504 / s);
  cv::Mat out(region.size(), CV_8UC3, cv::Scalar::all(7));
  ASSERT_EQ(RunRoi2(o, raw, out, region), 0);

  const GridReport report = MeasureGrid(out, cv::Rect(cv::Point(0, 0), corrected), pitch);
  EXPECT_GT(report.lines, 20);
  EXPECT_LT(report.worstPosition, 1.5);  // output pixels; the raw is a quarter-size preview
  EXPECT_LT(report.worstStraight, 0.005);
  EXPECT_LT(report.worstSquare, 0.5);

  // Automatic balance: the paper comes out grey, not tinted by the sensor's channel gains.
  cv::Scalar paper =
      cv::mean(out(cv::Rect(out.cols / 3, out.rows / 3, out.cols / 3, out.rows / 3)));
  EXPECT_NEAR(paper[0], paper[1], 6);
  EXPECT_NEAR(paper[2], paper[1], 6);
}

INSTANTIATE_TEST_SUITE_P(
    Optics, GridThroughRoi2,
    ::testing::Values(GridCase{"Portrait_Lens2_Preview", {7750, 2, 4, false, {}}},
                      GridCase{"Portrait_Lens3_BorderedPreview", {7751, 3, 4, true, {}}},
                      GridCase{"Landscape_Lens2_Preview", {7756, 2, 4, false, {}}},
                      GridCase{"Landscape_Lens3_BorderedPreview", {7755, 3, 4, true, {}}},
                      GridCase{"Portrait_Lens2_BorderedHalf_Corners",
                               {7750, 2, 2, true, {16, -8, -12, 6, 20, 10, -6, -14}}},
                      GridCase{"Landscape_Lens3_Corners",
                               {7756, 3, 4, true, {-24, 12, 8, -16, 10, 6, -20, 8}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessImage, CalibrationBytesBalanceTheColours) {
  Optics o{7750, 2, 4, false, {}};
  cv::Mat raw =
      ovgraphic_test::RenderRaw(o, [](cv::Point2d) { return 200.0; }, {1.0, 0.5, 0.8, 1.0});
  cv::Mat out(916, 687, CV_8UC3);
  // White summits as a calibration would have measured them: red 100, green 200, blue 160.
  const uint8_t calibration[5] = {100, 200, 160, 200, 0};
  ASSERT_EQ(RunRoi2(o, raw, out, {0, 0, 687, 916}, calibration), 0);
  cv::Scalar centre = cv::mean(out(cv::Rect(200, 300, 200, 300)));
  EXPECT_NEAR(centre[0], 200, 4);
  EXPECT_NEAR(centre[1], 200, 4);
  EXPECT_NEAR(centre[2], 200, 4);
}

// The channel gains of the raw survive when the caller zeroed the colour bytes (it balanced the
// frame itself); null, and a set with only some bytes zeroed, still balance automatically. The
// grey byte plays no part.
TEST(ProcessImage, ZeroedColourBytesMeanNoCalibration) {
  Optics o{7750, 2, 4, false, {}};
  cv::Mat raw =
      ovgraphic_test::RenderRaw(o, [](cv::Point2d) { return 200.0; }, {1.0, 0.5, 0.8, 1.0});
  struct Case {
    const char* name;
    std::array<uint8_t, 5> bytes;
    bool useBytes;
    bool automatic;
  };
  const Case cases[] = {
      {"all zero", {0, 0, 0, 0, 0}, true, false},
      {"all zero, grey set", {0, 0, 0, 0, 77}, true, false},
      {"null", {}, false, true},
      {"red missing", {0, 200, 160, 200, 0}, true, true},
  };
  cv::Mat reference(916, 687, CV_8UC3);
  ASSERT_EQ(RunRoi2(o, raw, reference, {0, 0, 687, 916}, nullptr), 0);
  const cv::Scalar balanced = cv::mean(reference(cv::Rect(200, 300, 200, 300)));
  for (const Case& c : cases) {
    cv::Mat out(916, 687, CV_8UC3);
    ASSERT_EQ(RunRoi2(o, raw, out, {0, 0, 687, 916}, c.useBytes ? c.bytes.data() : nullptr), 0);
    const cv::Scalar centre = cv::mean(out(cv::Rect(200, 300, 200, 300)));
    if (c.automatic) {
      EXPECT_NEAR(centre[0], centre[1], 6) << c.name;
      EXPECT_NEAR(centre[2], centre[1], 6) << c.name;
    } else {
      // The raw's tint stays: red (gain 0.5) and blue (0.8) well below green.
      EXPECT_LT(centre[2], centre[1] - 40) << c.name;
      EXPECT_LT(centre[0], centre[1] - 15) << c.name;
      EXPECT_GT(cv::norm(centre - balanced), 20) << c.name;
    }
  }
}

TEST(ProcessImage, LensMapAddsAroundOffset128) {
  Optics o{7750, 2, 4, false, {}};
  cv::Mat raw = ovgraphic_test::RenderRaw(o, [](cv::Point2d) { return 150.0; }, {1, 1, 1, 1});
  cv::Mat map(687, 916, CV_8UC3, cv::Scalar(128 + 40, 128 + 40, 128 + 40));
  map(cv::Rect(0, 0, 458, 687)).setTo(cv::Scalar(128 - 50, 128 - 50, 128 - 50));
  OVGHandle lensMap = 0;
  ASSERT_EQ(
      OVGraphicImageCreate(&lensMap, map.cols, map.rows, 0, 24, kOVGLayoutBGR, map.data, nullptr),
      0);
  cv::Mat out(916, 687, CV_8UC3);
  ASSERT_EQ(RunRoi2(o, raw, out, {0, 0, 687, 916}, nullptr, lensMap), 0);
  OVGraphicImageFree(lensMap);
  // After the quarter turn the raw's left half (darkened) is the bottom of the picture.
  EXPECT_NEAR(cv::mean(out(cv::Rect(200, 100, 300, 200)))[1], 190, 4);
  EXPECT_NEAR(cv::mean(out(cv::Rect(200, 650, 300, 200)))[1], 100, 4);
}

TEST(ProcessImage, RepeatedCallsReuseTheMapsAndGiveTheSamePicture) {
  Optics o{7750, 2, 4, false, {}};
  cv::Mat raw = ovgraphic_test::RenderRaw(
      o, [](cv::Point2d p) { return ovgraphic_test::GridValue(p, 40); }, {1, 1, 1, 1});
  cv::Mat first(700, 500, CV_8UC3), second(700, 500, CV_8UC3);
  ASSERT_EQ(RunRoi2(o, raw, first, {20, 30, 600, 840}), 0);
  ASSERT_EQ(RunRoi2(o, raw, second, {20, 30, 600, 840}), 0);
  double times[10];
  ASSERT_EQ(OVGraphicGetTimeMeasurements(times), 0);
  EXPECT_EQ(times[0], 0.0);  // no map build on the second call
  EXPECT_GT(times[9], 0.0);
  EXPECT_EQ(cv::norm(first, second, cv::NORM_INF), 0.0);
}

// Preview-sized frames are remapped as four-channel pixels, full frames as three: the colour
// picture must still be exactly what the three-channel remap gives, which the grey destination
// (remapped with three channels, then made grey) shows through OpenCV's own grey conversion.
TEST(ProcessImage, PreviewColourIsTheThreeChannelRemap) {
  struct Case {
    Optics optics;
    cv::Size out;
  };
  const Case cases[] = {{{7750, 2, 4, false, {}}, {687, 916}},
                        {{7756, 3, 4, true, {12, -8, -20, 6, 4, 10, -6, -14}}, {916, 687}},
                        {{7750, 2, 2, false, {}}, {700, 933}}};
  for (const Case& c : cases) {
    cv::Mat raw = ovgraphic_test::RenderRaw(
        c.optics, [](cv::Point2d p) { return ovgraphic_test::GridValue(p, 40); }, {1, 1, 1, 1});
    cv::randu(raw(cv::Rect(0, 0, raw.cols, raw.rows / 3)), 0, 256);  // every fraction of a level
    cv::Mat colour(c.out, CV_8UC3), gray(c.out, CV_8UC1), expected;
    const cv::Rect region(0, 0, c.out.width, c.out.height);
    ASSERT_EQ(RunRoi2(c.optics, raw, colour, region), 0);
    ASSERT_EQ(RunRoi2(c.optics, raw, gray, region), 0);
    cv::cvtColor(colour, expected, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(cv::norm(gray, expected, cv::NORM_INF), 0.0) << c.optics.model;
  }
}

TEST(ProcessImage, GreyDestinationAndLensVersion1) {
  Optics o{7750, 2, 4, false, {}};
  cv::Mat raw = ovgraphic_test::RenderRaw(o, [](cv::Point2d) { return 180.0; }, {1, 1, 1, 1});
  cv::Mat gray(916, 687, CV_8UC1);
  ASSERT_EQ(RunRoi2(o, raw, gray, {0, 0, 687, 916}), 0);
  EXPECT_NEAR(cv::mean(gray(cv::Rect(200, 300, 200, 300)))[0], 180, 3);

  Wrapped r(raw, kOVGLayoutBayer);
  cv::Mat color(916, 687, CV_8UC3);
  Wrapped d(color, kOVGLayoutBGR);
  ASSERT_EQ(OVGraphicProcessImageROI(r.handle, d.handle, nullptr, 7750, 0, 0, 687, 916, nullptr, 0,
                                     13, nullptr),
            0);
  EXPECT_NEAR(cv::mean(color(cv::Rect(200, 300, 200, 300)))[1], 180, 3);
}

TEST(ProcessImage, RejectsBadArguments) {
  cv::Mat raw(686, 916, CV_8UC1, cv::Scalar(100));
  cv::Mat out(916, 687, CV_8UC3);
  Optics o{7750, 2, 4, false, {}};
  EXPECT_EQ(RunRoi2(o, raw, out, {0, 0, 0, 916}), kOVGErrorArgument);
  Optics v4 = o;
  v4.lensVersion = 4;
  EXPECT_EQ(RunRoi2(v4, raw, out, {0, 0, 687, 916}), kOVGErrorArgument);
  Wrapped r(raw, kOVGLayoutBayer);
  EXPECT_EQ(OVGraphicProcessImageROI2(r.handle, 12345, nullptr, 7750, 0, 0, 687, 916, nullptr, 0,
                                      13, 0, nullptr, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0),
            kOVGErrorHandle);
  // A raw picture as destination is refused.
  EXPECT_EQ(OVGraphicProcessImageROI2(r.handle, r.handle, nullptr, 7750, 0, 0, 687, 916, nullptr, 0,
                                      13, 0, nullptr, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0),
            kOVGErrorFormat);
}

TEST(ProcessImage, TrapezoidRectangleRule) {
  int l, t, w, h;
  // Eight zero offsets: the whole frame, height rounded up to a multiple of 8.
  ASSERT_EQ(
      OVGraphicProcessImageCalcRoiPerspective(0, 0, 0, 0, 0, 0, 0, 0, 3664, 2748, &l, &t, &w, &h),
      0);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(w, 3664);
  EXPECT_EQ(h, 2748);  // 2747 rounds to 2752, which leaves the frame
  // Leaving the frame at the bottom resets top and height to the frame.
  ASSERT_EQ(OVGraphicProcessImageCalcRoiPerspective(10, 20, 0, 0, 5, 30, -8, 12, 3664, 2748, &l, &t,
                                                    &w, &h),
            0);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(h, 2748);
  EXPECT_EQ(l, 0);  // 5 + 3664 (3658 rounded up) leaves the frame as well
  ASSERT_EQ(OVGraphicProcessImageCalcRoiPerspective(40, 16, 0, 0, 48, -20, -30, -24, 3664, 2748, &l,
                                                    &t, &w, &h),
            0);
  EXPECT_EQ(l, 40);
  EXPECT_EQ(t, 0);     // the top always includes row 0
  EXPECT_EQ(w, 3624);  // 3663 - 40 = 3623 -> 3624
  EXPECT_EQ(h, 2728);  // 2747 - 20 = 2727 -> 2728
  int pw, ph;
  ASSERT_EQ(OVGraphicProcessImageCalcRoiPerspectivePreview(40, 16, 0, 0, 48, -20, -30, -24, 3664,
                                                           2748, &pw, &ph),
            0);
  EXPECT_EQ(pw, 2728 / 4);
  EXPECT_EQ(ph, 3624 / 4);
}

}  // namespace
