// The own full-image chain's steps: border, colour balance, output rectangle, turn, lens map,
// labels, and working memory that a second run does not touch afresh.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <sys/resource.h>

#include "RecordingBackend.h"
#include "capture/GraphicLib.h"
#include "core/DriverContext.h"

namespace capture {
namespace {

TEST(WhiteBorder, WiderSideGetsTheWiderBorder) {
  struct Case {
    cv::Size frame;
    cv::Size bordered;
    cv::Point at;
  };
  for (const Case& c : {Case{{6, 4}, {262, 196}, {128, 96}}, Case{{4, 6}, {196, 262}, {96, 128}},
                        Case{{5, 5}, {197, 261}, {96, 128}}}) {
    SCOPED_TRACE(c.frame);
    cv::Mat raw(c.frame, CV_8UC1);
    cv::randu(raw, 0, 255);  // never 255, so the frame cannot pass for border
    cv::Mat bordered;
    AddWhiteBorder(raw, bordered);
    ASSERT_EQ(bordered.size(), c.bordered);
    EXPECT_EQ(WhiteBorderSize(c.frame), c.bordered);
    EXPECT_EQ(WhiteBorderOffset(c.frame), c.at);
    const cv::Rect inner(c.at, c.frame);
    EXPECT_EQ(cv::norm(bordered(inner), raw, cv::NORM_INF), 0.0);
    cv::Mat mask(bordered.size(), CV_8UC1, cv::Scalar(255));
    mask(inner).setTo(0);
    EXPECT_EQ(cv::countNonZero((bordered != 255) & mask), 0);
  }
}

// A 2 x 2-cell mosaic with one value per position: even/even, even/odd, odd/even, odd/odd.
cv::Mat Mosaic(cv::Size size, std::array<int, 4> values) {
  cv::Mat raw(size, CV_8UC1);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) raw.at<uchar>(y, x) = values[(y & 1) * 2 + (x & 1)];
  }
  return raw;
}

TEST(ColorCorrection, Cases) {
  struct Case {
    const char* name;
    cv::Size size;
    std::array<int, 4> in;
    std::array<std::uint8_t, 5> p;
    int result;
    std::array<int, 4> out;
  };
  const Case cases[] = {
      {"one pixel", {1, 1}, {9, 9, 9, 9}, {}, -2, {9, 9, 9, 9}},
      {"one row", {8, 1}, {9, 50, 9, 9}, {}, -2, {9, 50, 9, 9}},
      {"one column", {1, 8}, {9, 9, 50, 9}, {}, -2, {9, 9, 50, 9}},
      // Automatic: every position scaled to the even/even sum.
      {"auto", {8, 6}, {100, 50, 200, 25}, {}, 0, {100, 100, 100, 100}},
      {"equal gains", {8, 6}, {10, 20, 30, 40}, {50, 50, 50, 50, 0}, 0, {10, 20, 30, 40}},
      // Manual: green x green2/green, red x green2/red, blue x green2/blue; green2 stays.
      {"manual", {8, 6}, {100, 100, 100, 100}, {200, 50, 100, 100, 0}, 0, {200, 50, 100, 100}},
      {"manual saturates",
       {8, 6},
       {200, 100, 100, 7},
       {100, 50, 100, 100, 0},
       0,
       {255, 100, 100, 7}},
      // A zero calibration byte would divide by zero: that position stays as it is.
      {"manual zero red",
       {8, 6},
       {100, 100, 100, 100},
       {0, 50, 100, 100, 0},
       0,
       {200, 100, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat raw = Mosaic(c.size, c.in);
    EXPECT_EQ(ColorCorrection(raw, c.p), c.result);
    EXPECT_EQ(cv::norm(raw, Mosaic(c.size, c.out), cv::NORM_INF), 0.0);
  }
  // Automatic gains are truncated, and a sample lifted above 254 gives 255: one bright red
  // sample among 12 makes the red gain 2400 / 1250.
  cv::Mat bright = Mosaic({8, 6}, {200, 100, 200, 200});
  bright.at<uchar>(2, 3) = 150;
  ColorCorrection(bright, {});
  EXPECT_EQ(bright.at<uchar>(0, 1), 192);
  EXPECT_EQ(bright.at<uchar>(2, 3), 255);
  EXPECT_EQ(bright.at<uchar>(0, 0), 200);

  // The manual gains work over the even width and height; a last odd row and column stay.
  cv::Mat odd = Mosaic({7, 5}, {100, 100, 100, 100});
  ColorCorrection(odd, {200, 50, 100, 100, 0});
  EXPECT_EQ(odd.at<uchar>(0, 0), 200);
  EXPECT_EQ(odd.at<uchar>(0, 6), 100);
  EXPECT_EQ(odd.at<uchar>(4, 0), 100);
}

TEST(TrapezoidOutputRect, Cases) {
  struct Case {
    const char* name;
    std::array<std::int16_t, 8> corners;
    cv::Rect rect;
  };
  const Case cases[] = {
      // Zero offsets still give the whole frame, its height rounded up and clamped back.
      {"zero", {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 3664, 2748}},
      // The right edge leaves the frame after rounding: the whole width.
      {"camera default", {124, 56, -36, 56, 128, -64, -36, -64}, {0, 0, 3664, 2688}},
      {"inside", {103, 40, -100, 40, 103, -40, -100, -40}, {103, 0, 3560, 2712}},
      // Points further out at the bottom: the box leaves the frame there, top 0 and full height.
      {"bottom", {103, 40, -100, 40, 103, 30, -100, 30}, {103, 0, 3560, 2748}},
      // A negative left or top is raised to 0, the size keeps the whole span.
      {"negative", {-20, -16, -100, 0, 100, -40, -100, -40}, {0, 0, 3664, 2728}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrapezoidOutputRect(c.corners), c.rect);
  }
}

class Recording {
 public:
  Recording()
      : backend_(std::make_shared<testsupport::RecordingBackend>()),
        context_(std::make_shared<core::DriverContext>(backend_)) {}
  const core::DriverContext* Context() const { return context_.get(); }
  testsupport::RecordingBackend& Backend() { return *backend_; }

 private:
  std::shared_ptr<testsupport::RecordingBackend> backend_;
  std::shared_ptr<core::DriverContext> context_;
};

PerspectiveParameters Parameters(const cv::Mat& source, cv::Mat& destination, int model,
                                 int lensVersion) {
  PerspectiveParameters p;
  p.source = source;
  p.destination = destination;
  p.model = model;
  p.lensVersion = lensVersion;
  p.monochrome = IsMonochromeModel(model);
  p.quarterTurn = !IsLandscapeSensorModel(model);
  return p;
}

// Where a bright block from the raw frame's top-left quarter lands: portrait models turn the
// frame a quarter counter-clockwise (top-left goes to bottom-left), 7755..7758 do not turn it.
TEST(ProcessImagePerspective, QuarterTurnOnlyForPortraitModels) {
  struct Case {
    int model;
    bool turned;
  };
  GraphicLib& lib = GraphicLib::Shared();
  for (const Case& c : {Case{7750, true}, Case{7754, true}, Case{7755, false}, Case{7758, false}}) {
    SCOPED_TRACE(c.model);
    cv::Mat raw(kChainFrameHeight, kChainFrameWidth, CV_8UC1, cv::Scalar(60));
    raw(cv::Rect(500, 500, 800, 600)).setTo(220);
    const bool landscape = !c.turned;
    cv::Mat full(landscape ? cv::Size(916, 687) : cv::Size(687, 916), CV_8UC3, cv::Scalar::all(0));
    ASSERT_EQ(lib.ProcessImagePerspective(Parameters(raw, full, c.model, 2)), 0);
    cv::Mat grey;
    cv::cvtColor(full, grey, cv::COLOR_BGR2GRAY);
    const cv::Moments m = cv::moments(grey > 140, true);
    ASSERT_GT(m.m00, 0);
    const cv::Point2d centre(m.m10 / m.m00, m.m01 / m.m00);
    if (c.turned) {
      EXPECT_LT(centre.x, full.cols * 0.4);
      EXPECT_GT(centre.y, full.rows * 0.6);
    } else {
      EXPECT_LT(centre.x, full.cols * 0.4);
      EXPECT_LT(centre.y, full.rows * 0.4);
    }
  }
}

// Every byte gains map - 128 (saturating), channel by channel, from a colour or a grey map.
TEST(ProcessImagePerspective, LensMapAddsItsOffset) {
  struct Case {
    const char* name;
    int channels;
    int mapValue;
    int expected;
  };
  GraphicLib& lib = GraphicLib::Shared();
  const cv::Mat raw(kChainFrameHeight, kChainFrameWidth, CV_8UC1, cv::Scalar(100));
  for (const Case& c :
       {Case{"none", 0, 0, 100}, Case{"colour", 3, 138, 110}, Case{"grey", 1, 118, 90},
        Case{"floor", 3, 0, 0}, Case{"ceiling", 3, 255, 227}}) {
    SCOPED_TRACE(c.name);
    cv::Mat map;
    if (c.channels > 0) map = cv::Mat(raw.size(), CV_8UC(c.channels), cv::Scalar::all(c.mapValue));
    cv::Mat full(916, 687, CV_8UC3, cv::Scalar::all(0));
    PerspectiveParameters p = Parameters(raw.clone(), full, 7750, 2);
    p.lensMap = c.channels > 0 ? &map : nullptr;
    ASSERT_EQ(lib.ProcessImagePerspective(p), 0);
    const cv::Scalar centre = cv::mean(full(cv::Rect(200, 300, 200, 300)));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(centre[i], c.expected, 1.0) << i;
  }
  // A bordered frame (lens version 3) takes the map in its middle, the border stays white.
  cv::Mat map(raw.size(), CV_8UC3, cv::Scalar::all(28));
  cv::Mat full(916, 687, CV_8UC3, cv::Scalar::all(0));
  PerspectiveParameters p = Parameters(lib.BorderedInBufferA(raw), full, 7750, 3);
  ASSERT_EQ(p.source.size(), cv::Size(3920, 2940));
  p.lensMap = &map;
  ASSERT_EQ(lib.ProcessImagePerspective(p), 0);
  EXPECT_NEAR(cv::mean(full(cv::Rect(200, 300, 200, 300)))[1], 0.0, 1.0);
}

// The row-table demosaic outside fast mode and OpenCV's in fast mode are the same bilinear
// interpolation: the chain's results agree.
TEST(ProcessImagePerspective, FastModeDemosaicIsTheSameBilinear) {
  GraphicLib& lib = GraphicLib::Shared();
  cv::Mat raw(687, 916, CV_8UC1);
  cv::randu(raw, 0, 256);
  cv::GaussianBlur(raw, raw, cv::Size(5, 5), 0);
  raw += Mosaic(raw.size(), {0, 40, 0, 10});  // some colour
  cv::Mat slow(400, 300, CV_8UC3), fast(400, 300, CV_8UC3);
  ASSERT_EQ(lib.ProcessImagePerspective(Parameters(raw.clone(), slow, 7750, 2)), 0);
  PerspectiveParameters p = Parameters(raw.clone(), fast, 7750, 2);
  p.fastMode = true;
  ASSERT_EQ(lib.ProcessImagePerspective(p), 0);
  const cv::Rect inner(10, 10, 280, 380);
  EXPECT_LE(cv::norm(slow(inner), fast(inner), cv::NORM_INF), 1.0);
}

TEST(ProcessImagePerspective, LabelsAndStepLines) {
  Recording recording;
  cv::Mat raw(2, 2, CV_8UC1, cv::Scalar(90));
  raw.at<uchar>(0, 1) = 10;
  cv::Mat full(20, 10, CV_8UC3, cv::Scalar::all(0));
  PerspectiveParameters p = Parameters(raw, full, 7750, 2);
  p.log = recording.Context();
  ASSERT_EQ(GraphicLib::Shared().ProcessImagePerspective(p), 0);

  const char* words[] = {"ColorCorrection", "BayerConversion", "LensCorrection", "DefaultTrapezoid",
                         "Undistort",       "Trapezoid",       "Rotate90"};
  std::vector<std::string> expected;
  for (int i = 0; i < 7; ++i) {
    const std::string label =
        "10.02.01.0" + std::to_string(i + 2) + " ProcessImagePerspective_" + words[i];
    expected.push_back(label + " start");
    expected.push_back(label + " end");
  }
  EXPECT_EQ(recording.Backend().Marks(), expected);

  const auto log = recording.Backend().Log();
  const char* names[] = {"GraphicLib ColorCorrection", "GraphicLib Bayer conversion",
                         "GraphicLib LensCorrection",  "GraphicLib Default Trapezoid",
                         "GraphicLib undistort",       "GraphicLib Trapezoid",
                         "GraphicLib Rotate",          "GraphicLib Total time"};
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(log[0], "GraphicLib::ProcessImagePerspective 1");
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(log[i + 1].rfind(std::string(names[i]) + ": ", 0), 0u) << log[i + 1];
    EXPECT_TRUE(log[i + 1].ends_with(" ms.")) << log[i + 1];
  }
  // A 2 x 2 frame is balanced; a one-pixel-high frame is refused by the balance, and the chain
  // goes on and delivers its picture anyway.
  EXPECT_EQ(raw.at<uchar>(0, 1), 90);
  cv::Mat line(1, 6, CV_8UC1, cv::Scalar(70));
  full.setTo(0);
  ASSERT_EQ(GraphicLib::Shared().ProcessImagePerspective(Parameters(line, full, 7750, 2)), 0);
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The working memory is resident from its creation: not even the first full-frame run pages
// anything in afresh (a fresh 35 MB buffer alone would take about 8,500 page faults).
TEST(ProcessImagePerspective, FullFrameRunsPageNothingIn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory back, so the library's own "
                  "small temporaries fault in fresh pages on every run";
#endif
  GraphicLib lib;
  EXPECT_GE(lib.PreparedBytes(), 2u * 3920 * 2940 * 3);
  cv::Mat raw(kChainFrameHeight, kChainFrameWidth, CV_8UC1);
  cv::randu(raw, 0, 256);
  cv::Mat full(3504, 2628, CV_8UC3, cv::Scalar::all(0));
  const std::array<std::int16_t, 8> corners{124, 56, -36, 56, 128, -64, -36, -64};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const long before = MinorFaults();
    PerspectiveParameters p = Parameters(lib.BorderedInBufferA(raw), full, 7750, 3);
    p.corners = corners;
    ASSERT_EQ(lib.ProcessImagePerspective(p), 0);
    EXPECT_LT(MinorFaults() - before, 2000);
  }
}

}  // namespace
}  // namespace capture
