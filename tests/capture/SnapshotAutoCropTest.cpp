// Phase 3 on the corrected full image of a simulated grid page lying at 7 degrees: with
// auto-crop the delivered 300 dpi picture is the page, upright, cut within a millimetre of its
// edges as the simulator places them.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "RecordingBackend.h"
#include "camera/brightness.h"
#include "capture/SecondaryFullFrameProcess.h"
#include "core/DriverContext.h"
#include "core/PublisherSet.h"
#include "dfpd/CameraSetup.h"
#include "dfpd/GroundTruth.h"
#include "dfpd/SimRenderer.h"
#include "dfpd/SimScene.h"
#include "ovgraphic/ovgraphic.h"
#include "platform/shared_memory.h"

namespace capture {
namespace {

// The corrected full image the geometric chain makes of the simulator's raw frame.
cv::Mat CorrectedFullImage(const dfpd::Scene& scene, const dfpd::CameraSetup& setup) {
  dfpd::SimRenderer renderer;
  cv::Mat raw;
  renderer.RenderFull(scene, setup, dfpd::SensorSettings{}, raw);
  // Phase 2 brings the frame's white point to a fixed level before the chain runs.
  camera::brightness::NormalisePreview(raw, camera::brightness::MeasurePreview(raw));
  cv::Mat padded(raw.rows + 192, raw.cols + 256, CV_8UC1, cv::Scalar(255));
  raw.copyTo(padded(cv::Rect(128, 96, raw.cols, raw.rows)));
  const cv::Rect cut = setup.cutOff;
  const cv::Rect region =
      dfpd::IsLandscapeSensor(setup.type) ? cv::Rect(cut.y, cut.x, cut.height, cut.width) : cut;
  cv::Mat full(region.height, region.width, CV_8UC3);
  OVGHandle rawImage = 0;
  OVGHandle fullImage = 0;
  OVGraphicImageCreate(&rawImage, padded.cols, padded.rows, 0, 8, kOVGLayoutBayer, padded.data,
                       nullptr);
  OVGraphicImageCreate(&fullImage, full.cols, full.rows, 0, 24, kOVGLayoutBGR, full.data, nullptr);
  const auto& c = setup.corners;
  const int result = OVGraphicProcessImageROI2(rawImage, fullImage, nullptr, setup.type, region.x,
                                               region.y, region.width, region.height, nullptr, 0,
                                               13, 0, nullptr, setup.lensVersion, c[0], c[1], c[2],
                                               c[3], c[4], c[5], c[6], c[7], 0);
  OVGraphicImageFree(rawImage);
  OVGraphicImageFree(fullImage);
  return result == kOVGOk ? full : cv::Mat();
}

// Centres of the dark lines crossing a profile (runs below the middle between its darkest
// value and its median).
std::vector<double> LineCentres(const std::vector<double>& profile) {
  std::vector<double> sorted = profile;
  std::sort(sorted.begin(), sorted.end());
  const double level = (sorted.front() + sorted[sorted.size() / 2]) / 2;
  std::vector<double> centres;
  for (std::size_t i = 0; i < profile.size();) {
    if (profile[i] >= level) {
      ++i;
      continue;
    }
    double sum = 0;
    double weighted = 0;
    for (; i < profile.size() && profile[i] < level; ++i) {
      sum += level - profile[i];
      weighted += (level - profile[i]) * static_cast<double>(i);
    }
    centres.push_back(weighted / sum);
  }
  return centres;
}

// Mean over a band of rows (vertical lines) or columns (horizontal lines).
std::vector<double> Profile(const cv::Mat& gray, const cv::Rect& band, bool alongX) {
  cv::Mat reduced;
  cv::reduce(gray(band), reduced, alongX ? 0 : 1, cv::REDUCE_AVG, CV_64F);
  return std::vector<double>(reduced.begin<double>(), reduced.end<double>());
}

TEST(SnapshotAutoCropTest, GridPageAtSevenDegreesIsDeliveredUprightAndCutToThePage) {
  char pattern[] = "/tmp/phase3-crop-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  ::setenv("VIDORA_ROOT", root.c_str(), 1);
  ::setenv("VIDORA_SHM_PREFIX", ("phase3_crop_" + std::to_string(::getpid()) + "_").c_str(), 1);
  auto backend = std::make_shared<testsupport::RecordingBackend>();
  auto context = std::make_shared<core::DriverContext>(backend);
  context->Publishers.Set(
      std::make_shared<core::PublisherSet>(context->PublishCompressed, core::SectionEncoder()));

  struct Case {
    int model;
    double widthMm;
    double heightMm;
  };
  // Pages as large as still fit the document area turned by 7 degrees; on the landscape sensor
  // both ways round.
  for (const Case& c : {Case{7750, 180, 260}, Case{7756, 210, 297}, Case{7756, 297, 210}}) {
    const int model = c.model;
    SCOPED_TRACE(std::to_string(model) + " " + std::to_string(c.widthMm));
    dfpd::CameraSetup setup;
    setup.type = model;
    dfpd::Scene scene;
    dfpd::Document page;
    page.kind = dfpd::DocumentKind::kGrid;
    page.angleDeg = 7;
    page.widthMm = c.widthMm;
    page.heightMm = c.heightMm;
    scene.documents.push_back(page);
    cv::Mat full = CorrectedFullImage(scene, setup);
    ASSERT_FALSE(full.empty());
    const dfpd::DocumentTruth truth = dfpd::ComputeGroundTruth(scene, setup).documents.at(0);

    // What the preview detection would report: corners in the preview bitmap (P1 top-right,
    // P2 top-left, P3 bottom-left, P4 bottom-right) and the top edge's angle in thousandths.
    const dfpd::Quad& q = truth.previewBitmap;  // top-left, top-right, bottom-right, bottom-left
    SecondaryFullFrameInputs inputs;
    inputs.model = model;
    inputs.lensVersion = setup.lensVersion;
    core::VidoraServiceStatus& status = inputs.snapshotStatus;
    status.Corner1X = static_cast<int>(std::lround(q[1].x));
    status.Corner1Y = static_cast<int>(std::lround(q[1].y));
    status.Corner2X = static_cast<int>(std::lround(q[0].x));
    status.Corner2Y = static_cast<int>(std::lround(q[0].y));
    status.Corner3X = static_cast<int>(std::lround(q[3].x));
    status.Corner3Y = static_cast<int>(std::lround(q[3].y));
    status.Corner4X = static_cast<int>(std::lround(q[2].x));
    status.Corner4Y = static_cast<int>(std::lround(q[2].y));
    status.ObjectAngle = static_cast<int>(
        std::lround(std::atan2(q[1].y - q[0].y, q[1].x - q[0].x) * 180 / CV_PI * 1000));
    status.DetectionFlag = 1;
    inputs.command.Colormode = 1;
    inputs.command.Resolution = 300;
    inputs.command.AutoCrop = 1;
    SecondaryFullFrameState state;
    SecondaryFullFrameProcess(*context, full, inputs, state);

    const core::VidoraSnapshotResult result = context->SnapshotResult.Get();
    ASSERT_EQ(result.ResultKind, 8);
    ASSERT_EQ(result.Channels, 3);
    auto section = platform::SharedMemorySection::Open(
        "Global\\vidora_FullImage", platform::SharedMemorySection::Mode::kReadOnly);
    ASSERT_TRUE(section);
    const cv::Mat delivered(result.Height, result.Width, CV_8UC3, section->Data(),
                            core::PaddedStride(result.Width, 3));
    cv::Mat gray;
    cv::cvtColor(delivered, gray, cv::COLOR_BGR2GRAY);

    // Scale of the delivered picture, from the page's own extent in the simulator's delivered
    // picture of the whole area.
    const dfpd::Quad& d = truth.delivered.at(300);
    const double pxPerMm = cv::norm(d[1] - d[0]) / page.widthMm;
    const int w = gray.cols;
    const int h = gray.rows;
    ASSERT_GT(w, 100);
    ASSERT_GT(h, 100);

    // Vertical grid lines in a band near the top and one near the bottom, horizontal ones near
    // the left and the right: their drift gives the remaining skew.
    const auto top = LineCentres(Profile(gray, {0, h / 5, w, 30}, true));
    const auto bottom = LineCentres(Profile(gray, {0, h * 4 / 5, w, 30}, true));
    const auto left = LineCentres(Profile(gray, {w / 5, 0, 30, h}, false));
    const auto right = LineCentres(Profile(gray, {w * 4 / 5, 0, 30, h}, false));
    ASSERT_EQ(top.size(), bottom.size());
    ASSERT_EQ(left.size(), right.size());
    ASSERT_GE(top.size(), 15u);
    ASSERT_GE(left.size(), 15u);
    const double skewV = std::atan2(bottom[top.size() / 2] - top[top.size() / 2], h * 3 / 5.0);
    const double skewH = std::atan2(right[left.size() / 2] - left[left.size() / 2], w * 3 / 5.0);
    EXPECT_LT(std::abs(skewV) * 180 / CV_PI, 0.3);
    EXPECT_LT(std::abs(skewH) * 180 / CV_PI, 0.3);

    // Lines are 10 mm apart from each page edge on: the first and the last line tell where
    // each cut lies against the page's edge.
    const double firstX = (top.front() + bottom.front()) / 2 / pxPerMm;
    const double lastX = (top.back() + bottom.back()) / 2 / pxPerMm;
    const double firstY = (left.front() + right.front()) / 2 / pxPerMm;
    const double lastY = (left.back() + right.back()) / 2 / pxPerMm;
    const double lastLineX = std::floor((page.widthMm - 0.01) / 10) * 10;
    const double lastLineY = std::floor((page.heightMm - 0.01) / 10) * 10;
    const double cutLeft = 10 - firstX;  // millimetres of page cut away; negative: desk shows
    const double cutTop = 10 - firstY;
    const double cutRight = (page.widthMm - lastLineX) - (w / pxPerMm - lastX);
    const double cutBottom = (page.heightMm - lastLineY) - (h / pxPerMm - lastY);
    EXPECT_LT(std::abs(cutLeft), 1.0) << cutLeft;
    EXPECT_LT(std::abs(cutTop), 1.0) << cutTop;
    EXPECT_LT(std::abs(cutRight), 1.0) << cutRight;
    EXPECT_LT(std::abs(cutBottom), 1.0) << cutBottom;
    // No desk at the edges.
    for (const cv::Mat& edge : {gray.row(0), gray.row(h - 1), gray.col(0), gray.col(w - 1)}) {
      EXPECT_GT(cv::mean(edge)[0], 150);
    }
  }
  context->Publishers.Set(nullptr);
  ::unsetenv("VIDORA_SHM_PREFIX");
  ::unsetenv("VIDORA_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace capture
