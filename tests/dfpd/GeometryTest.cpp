// The camera model against the service's correction chain: what the camera bends, the chain's
// constants straighten again, and the ground truth says where.
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "SimTestSupport.h"
#include "dfpd/CameraGeometry.h"
#include "dfpd/GroundTruth.h"
#include "dfpd/SimRenderer.h"

namespace dfpd {
namespace {

struct Model {
  int type;
  int lens;
};

std::string Name(const ::testing::TestParamInfo<Model>& info) {
  return "type" + std::to_string(info.param.type) + "_lens" + std::to_string(info.param.lens);
}

CameraSetup SetupOf(const Model& m) {
  CameraSetup setup;
  setup.type = m.type;
  setup.lensVersion = m.lens;
  return setup;
}

Scene SheetScene() {
  Scene scene;
  scene.desk = {40, 40, 40};
  scene.noise = 0;
  scene.gradient = 0;
  Document sheet;
  sheet.kind = DocumentKind::kBlank;
  sheet.paper = {240, 240, 240};
  sheet.widthMm = 150;
  sheet.heightMm = 100;
  sheet.xMm = 20;
  sheet.yMm = -30;
  sheet.angleDeg = 8;
  scene.documents = {sheet};
  return scene;
}

class GeometryTest : public ::testing::TestWithParam<Model> {};

TEST_P(GeometryTest, DeskAndRawMapBackAndForth) {
  const CameraGeometry geo(SetupOf(GetParam()));
  const cv::Size2d area = geo.DocumentAreaMm();
  for (double v = -0.5; v <= 0.5; v += 0.125) {
    for (double u = -0.5; u <= 0.5; u += 0.125) {
      const cv::Point2d mm(u * area.width, v * area.height);
      cv::Point2d back;
      ASSERT_TRUE(geo.RawToDesk(geo.DeskToRaw(mm), &back)) << mm;
      EXPECT_NEAR(back.x, mm.x, 1e-6);
      EXPECT_NEAR(back.y, mm.y, 1e-6);
    }
  }
  // The document area fills most of the frame and stays in it (the lens 3 border aside).
  const cv::Point2d centre = geo.DeskToRaw({0, 0});
  EXPECT_NEAR(centre.x, kFullWidth / 2.0, 200);
  EXPECT_NEAR(centre.y, kFullHeight / 2.0, 200);
}

// Render the full frame, run the correction chain over it and find the sheet where the ground
// truth puts it.
TEST_P(GeometryTest, CorrectionChainStraightensTheFullFrame) {
  const CameraSetup setup = SetupOf(GetParam());
  const Scene scene = SheetScene();
  SimRenderer renderer;
  SensorSettings sensor;
  cv::Mat raw;
  renderer.RenderFull(scene, setup, sensor, raw);
  ASSERT_EQ(raw.size(), cv::Size(kFullWidth, kFullHeight));

  const GroundTruth truth = ComputeGroundTruth(scene, setup);
  ASSERT_EQ(truth.documents.size(), 1u);
  const cv::Mat full = test::CorrectFullFrame(raw, setup, truth.fullImageSize);
  cv::imwrite((test::ArtifactDir() / ("dfpd_corrected_" + std::to_string(setup.type) + "_lens" +
                                      std::to_string(setup.lensVersion) + ".png"))
                  .string(),
              full);
  std::array<cv::Point2d, 4> found;
  ASSERT_TRUE(test::FindBrightQuad(full, &found));
  const Quad& expected = truth.documents[0].fullImage;
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(found[i].x, expected[i].x, 4.0) << "corner " << i;
    EXPECT_NEAR(found[i].y, expected[i].y, 4.0) << "corner " << i;
  }
  // Straight: the sheet's sides meet at right angles and keep its proportions in millimetres.
  const cv::Size2d area = truth.areaMm;
  auto mm = [&](cv::Point2d p) {
    return cv::Point2d(p.x * area.width / full.cols, p.y * area.height / full.rows);
  };
  const cv::Point2d top = mm(found[1]) - mm(found[0]), side = mm(found[3]) - mm(found[0]);
  EXPECT_NEAR(cv::norm(top), 150.0, 1.5);
  EXPECT_NEAR(cv::norm(side), 100.0, 1.5);
  EXPECT_NEAR(top.dot(side) / (cv::norm(top) * cv::norm(side)), 0.0, 0.01);
}

// The raw preview shows the sheet where the ground truth's preview corners say.
TEST_P(GeometryTest, PreviewTruthMatchesTheRawPreview) {
  const CameraSetup setup = SetupOf(GetParam());
  const Scene scene = SheetScene();
  SimRenderer renderer;
  cv::Mat raw, bgr;
  renderer.RenderPreview(scene, setup, SensorSettings{}, 4, raw);
  ASSERT_EQ(raw.size(), cv::Size(916, 687));
  cv::cvtColor(raw, bgr, cv::COLOR_BayerGB2BGR);
  std::array<cv::Point2d, 4> found;
  ASSERT_TRUE(test::FindBrightQuad(bgr, &found));
  const Quad expected = ComputeGroundTruth(scene, setup).documents[0].preview;
  // Positional order in the raw picture differs from the page's order once turned; compare sets.
  for (const cv::Point2d& e : expected) {
    double best = 1e9;
    for (const cv::Point2d& f : found) best = std::min(best, cv::norm(e - f));
    EXPECT_LT(best, 2.5) << e;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, GeometryTest,
                         ::testing::Values(Model{7750, 2}, Model{7750, 3}, Model{7756, 2},
                                           Model{7756, 3}),
                         Name);

TEST(GroundTruthTest, SizesFollowTheModelsOrientation) {
  CameraSetup portrait;
  const GroundTruth p = ComputeGroundTruth(Scene{}, portrait);
  EXPECT_EQ(p.previewBitmapSize, cv::Size(687, 916));
  EXPECT_EQ(p.fullImageSize, cv::Size(2628, 3504));
  EXPECT_EQ(p.deliveredSizes.at(300), cv::Size(2720, 3840));
  CameraSetup landscape;
  landscape.type = 7756;
  const GroundTruth l = ComputeGroundTruth(Scene{}, landscape);
  EXPECT_EQ(l.previewBitmapSize, cv::Size(916, 687));
  EXPECT_EQ(l.fullImageSize, cv::Size(3504, 2628));
  EXPECT_EQ(l.deliveredSizes.at(100), cv::Size(1800, 1280));
  EXPECT_EQ(l.deliveredSizes.at(300), cv::Size(5432, 3848));
}

TEST(GroundTruthTest, CornersFollowThePagesOwnOrder) {
  Scene scene;
  Document card;
  card.kind = DocumentKind::kNullObject;
  card.angleDeg = 90;  // turned counter-clockwise: the page's top-left lies bottom-left
  scene.documents = {card};
  const GroundTruth t = ComputeGroundTruth(scene, CameraSetup{});
  ASSERT_EQ(t.documents.size(), 1u);
  const Quad& d = t.documents[0].desk;
  EXPECT_NEAR(d[0].x, -18, 1e-9);
  EXPECT_NEAR(d[0].y, 44.5, 1e-9);
  EXPECT_NEAR(d[1].x, -18, 1e-9);
  EXPECT_NEAR(d[1].y, -44.5, 1e-9);
  // The delivered 300 dpi picture is 300 dpi: the card's long side is 89 mm = 1051 pixels.
  const Quad& q = t.documents[0].delivered.at(300);
  EXPECT_NEAR(cv::norm(q[1] - q[0]), 89 / 25.4 * 300, 6);
}

}  // namespace
}  // namespace dfpd
