// The full-image chain: which implementation runs, what it records, and the two implementations
// against each other and against the simulator's ground truth on the same raw frame.
#include "capture/full_image_chain.h"

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "RecordingBackend.h"
#include "SimTestSupport.h"
#include "capture/GraphicLib.h"
#include "core/DriverContext.h"
#include "dfpd/GroundTruth.h"
#include "dfpd/SimRenderer.h"
#include "diagnostics/OVGlobalTimeMeasurement.h"

namespace capture {
namespace {

class ChainContext {
 public:
  ChainContext()
      : backend_(std::make_shared<testsupport::RecordingBackend>()),
        context_(std::make_shared<core::DriverContext>(backend_)) {}
  core::DriverContext& Context() { return *context_; }
  testsupport::RecordingBackend& Backend() { return *backend_; }
  bool Logged(const std::string& line) const { return backend_->CountLog(line) > 0; }

 private:
  std::shared_ptr<testsupport::RecordingBackend> backend_;
  std::shared_ptr<core::DriverContext> context_;
};

struct SelectionCase {
  int lensVersion;
  bool useGraphicLib;
  bool ownChain;
};

class ChainSelection : public ::testing::TestWithParam<SelectionCase> {};

// Lens version 1 (and anything but 2 and 3) never runs the own chain, whatever the setting.
TEST_P(ChainSelection, OwnChainOnlyForLensVersionsTwoAndThreeWhenAsked) {
  const SelectionCase& c = GetParam();
  ChainContext chain;
  FullImageChainRequest request;
  cv::Mat raw(687, 916, CV_8UC1);
  cv::randu(raw, 0, 256);
  request.raw = raw;
  request.full = cv::Mat(229, 172, CV_8UC3, cv::Scalar::all(7));
  request.lensVersion = c.lensVersion;
  request.useGraphicLib = c.useGraphicLib;
  request.width = 687;
  request.height = 916;
  const auto durations = RunFullImageChain(chain.Context(), request);

  EXPECT_EQ(chain.Logged("GraphicLib::ProcessImagePerspective 1"), c.ownChain);
  EXPECT_TRUE(chain.Logged("GetFullImage: ProcessImage 0"));
  EXPECT_TRUE(chain.Logged("GetFullImage: ProcessImage 1"));
  // Both chains filled the picture.
  EXPECT_NE(cv::countNonZero(request.full.reshape(1) != 7), 0);
  EXPECT_GT(durations[9], 0.0);
  platform::MutexLocker lock(chain.Context().StatusLock);
  const auto& slots = chain.Context().ServiceStatus.SnapshotValues;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(slots[2 + i], std::lround(durations[i])) << i;
  EXPECT_EQ(slots[0], -1);
  EXPECT_EQ(slots[12], -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChainSelection,
    ::testing::Values(SelectionCase{1, true, false}, SelectionCase{1, false, false},
                      SelectionCase{2, false, false}, SelectionCase{2, true, true},
                      SelectionCase{3, true, true}, SelectionCase{4, true, false}));

TEST(ChainSelection, UnusableImagesLeaveTheFullImageAlone) {
  ChainContext chain;
  FullImageChainRequest request;
  request.raw = cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(1));  // not a mosaic
  request.full = cv::Mat(50, 40, CV_8UC3, cv::Scalar::all(7));
  request.lensVersion = 2;
  request.useGraphicLib = true;
  RunFullImageChain(chain.Context(), request);
  EXPECT_EQ(cv::countNonZero(request.full.reshape(1) != 7), 0);
}

TEST(RecordChainTimes, NamesFollowTheLensVersion) {
  const std::array<double, 10> durations{10, 11, 12, 13, 14, 15, 16, 17, 18, 19.6};
  struct Expected {
    int lensVersion;
    std::array<std::pair<const char*, int>, 5> steps;
  };
  const Expected cases[] = {
      {1,
       {{{"GetFullImage_ProcessImage_WhiteBalance", 10},
         {"GetFullImage_ProcessImage_Convert8to24_or_BayerConversion", 11},
         {"GetFullImage_ProcessImage_Undistort", 12},
         {"GetFullImage_ProcessImage_Rotate_A4", 13},
         {"GetFullImage_ProcessImage_Resize(ROI)", 14}}}},
      {3,
       {{{"GetFullImage_ProcessImage_Convert8to24_or_BayerConversion", 11},
         {"GetFullImage_ProcessImage_Default_Trapezoid_Correction", 10},
         {"GetFullImage_ProcessImage_Undistort_LensVersion_2", 12},
         {"GetFullImage_ProcessImage_Trapezoid_ROI", 14},
         {"GetFullImage_ProcessImage_Rotate_A4_Copy_A3", 13}}}},
      {4, {{{"", 0}, {"", 0}, {"", 0}, {"", 0}, {"", 0}}}},
  };
  for (const Expected& e : cases) {
    SCOPED_TRACE(e.lensVersion);
    auto backend = std::make_shared<testsupport::RecordingBackend>();
    diag::OVGlobalTimeMeasurement times(*backend);
    RecordChainTimes(times, e.lensVersion, durations);
    const auto steps = times.Steps();
    ASSERT_EQ(steps.size(), 6u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(steps[i].number, 670 + i);
      EXPECT_EQ(steps[i].label, e.steps[i].first);
      EXPECT_EQ(steps[i].value, e.steps[i].second);
    }
    EXPECT_EQ(steps[5].number, 679);
    EXPECT_EQ(steps[5].label, "GetFullImage_ProcessImage_Total");
    EXPECT_EQ(steps[5].value, 20);
  }
}

// ---------------------------------------------------------------------------------------------
// The two chains on one simulated full frame.

struct Camera {
  int model;
  int lensVersion;
  bool zeroCorners;
};

std::string CameraName(const ::testing::TestParamInfo<Camera>& info) {
  return "model" + std::to_string(info.param.model) + "_lens" +
         std::to_string(info.param.lensVersion) + (info.param.zeroCorners ? "_zero" : "");
}

class ChainsAgree : public ::testing::TestWithParam<Camera> {};

// Sub-pixel shift of `b` against `a` in a window around `centre` (grey, float).
cv::Point2d Shift(const cv::Mat& a, const cv::Mat& b, cv::Point centre, int size,
                  double* response) {
  const cv::Rect window(centre.x - size / 2, centre.y - size / 2, size, size);
  cv::Mat window32;
  cv::createHanningWindow(window32, window.size(), CV_32F);
  return cv::phaseCorrelate(a(window), b(window), window32, response);
}

cv::Mat Grey32(const cv::Mat& bgr) {
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(grey, CV_32F);
  return grey;
}

TEST_P(ChainsAgree, SameGeometryOnTheSameRawFrame) {
  const Camera& cam = GetParam();
  dfpd::CameraSetup setup;
  setup.type = cam.model;
  setup.lensVersion = cam.lensVersion;
  if (cam.zeroCorners) setup.corners = {};
  dfpd::Scene scene;
  dfpd::Document page;
  page.kind = dfpd::DocumentKind::kGrid;
  page.angleDeg = 7;
  // Small enough that all four corners stay in view at that angle on every model.
  page.widthMm = 160;
  page.heightMm = 220;
  scene.documents = {page};
  dfpd::SimRenderer renderer;
  cv::Mat raw;
  renderer.RenderFull(scene, setup, dfpd::SensorSettings{}, raw);
  const dfpd::GroundTruth truth = dfpd::ComputeGroundTruth(scene, setup);
  ASSERT_EQ(truth.documents.size(), 1u);

  auto run = [&](bool own) {
    ChainContext chain;
    FullImageChainRequest request;
    request.raw = raw.clone();  // both chains balance the frame in place
    request.full = cv::Mat(truth.fullImageSize, CV_8UC3, cv::Scalar::all(0));
    request.model = cam.model;
    request.lensVersion = cam.lensVersion;
    request.useGraphicLib = own;
    request.corners = setup.corners;
    request.calibration = {167, 233, 141, 195, 0};
    request.width = truth.fullImageSize.width;
    request.height = truth.fullImageSize.height;
    RunFullImageChain(chain.Context(), request);
    EXPECT_EQ(chain.Logged("GraphicLib::ProcessImagePerspective 1"), own);
    return request.full;
  };
  const cv::Mat library = run(false);
  const cv::Mat own = run(true);

  // Both put the page where the camera model says it lies. The ground truth's corners are
  // exact; the edge search on a blurred, anti-aliased page edge is good to a few pixels
  // (5 px is 0.4 mm here).
  for (const cv::Mat* image : {&library, &own}) {
    // Closing the grid lines leaves the page as one bright area.
    cv::Mat page;
    cv::morphologyEx(*image, page, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(15, 15)));
    std::array<cv::Point2d, 4> found;
    ASSERT_TRUE(dfpd::test::FindBrightQuad(page, &found));
    const dfpd::Quad& expected = truth.documents[0].fullImage;
    for (const cv::Point2d& e : expected) {
      double best = 1e9;
      for (const cv::Point2d& f : found) best = std::min(best, cv::norm(f - e));
      EXPECT_LT(best, 5.0) << (image == &own ? "own" : "library") << " corner " << e;
    }
  }

  // And against each other: the grid lines on the page coincide everywhere. The library
  // interpolates once through a composed map, the own chain four times plus a resize, so the
  // pictures differ in sharpness, not in position (measured: at most 0.14 px). Half a pixel,
  // 0.04 mm on the page, still catches any wrong constant, turn or trapezoid, which moves the
  // lines by pixels at least somewhere in the nine windows.
  const cv::Mat a = Grey32(library);
  const cv::Mat b = Grey32(own);
  const cv::Point2d centre =
      (truth.documents[0].fullImage[0] + truth.documents[0].fullImage[2]) * 0.5;
  const int window = 256;
  double worst = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const cv::Point at(static_cast<int>(centre.x + dx * a.cols * 0.3),
                         static_cast<int>(centre.y + dy * a.rows * 0.3));
      double response = 0;
      const cv::Point2d shift = Shift(a, b, at, window, &response);
      EXPECT_GT(response, 0.1) << at;
      worst = std::max(worst, cv::norm(shift));
      EXPECT_LT(cv::norm(shift), 0.5) << "window at " << at << " shift " << shift;
    }
  }
  RecordProperty("worst_shift_px", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Models, ChainsAgree,
                         ::testing::Values(Camera{7750, 2, false}, Camera{7750, 3, false},
                                           Camera{7756, 2, false}, Camera{7756, 3, false},
                                           Camera{7750, 3, true}),
                         CameraName);

}  // namespace
}  // namespace capture
