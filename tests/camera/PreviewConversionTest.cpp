// The preview's conversion maps the raw frame straight to the bitmap's size. It replaced a
// correction into a picture of the correction's own preview size followed by a bilinear scaling
// to the bitmap; the pictures of both ways stay within a small bound of each other, over models,
// lens versions and pages at several angles.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <dfpd/CameraSetup.h>
#include <dfpd/SimRenderer.h>
#include <dfpd/SimScene.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ovgraphic/ovgraphic.h"

namespace {

struct Case {
  int type;
  int lens;
  dfpd::DocumentKind kind;
  double angle;
};

// A raw preview as the camera hands it to the correction: lens version 3 with its white border.
cv::Mat RawFrame(const Case& c, const dfpd::CameraSetup& setup) {
  dfpd::Scene scene;
  dfpd::Document page;
  page.kind = c.kind;
  page.angleDeg = c.angle;
  scene.documents = {page};
  dfpd::SimRenderer renderer;
  cv::Mat raw;
  renderer.RenderPreview(scene, setup, dfpd::SensorSettings{}, 4, raw);
  raw = raw.rowRange(0, raw.rows - 1).clone();  // whole Bayer cells
  if (c.lens != 3) return raw;
  cv::Mat padded(raw.rows + 48, raw.cols + 64, CV_8UC1, cv::Scalar(255));
  raw.copyTo(padded(cv::Rect(32, 24, raw.cols, raw.rows)));
  return padded;
}

// The correction into a picture of the given size.
cv::Mat Correct(cv::Mat raw, const dfpd::CameraSetup& setup, cv::Size size) {
  cv::Mat out(size, CV_8UC3);
  OVGHandle rawImage = 0, outImage = 0;
  EXPECT_EQ(OVGraphicImageCreate(&rawImage, raw.cols, raw.rows, static_cast<int>(raw.step), 8,
                                 kOVGLayoutBayer, raw.data, nullptr),
            0);
  EXPECT_EQ(OVGraphicImageCreate(&outImage, out.cols, out.rows, static_cast<int>(out.step), 24,
                                 kOVGLayoutBGR, out.data, nullptr),
            0);
  const auto& k = setup.corners;
  EXPECT_EQ(OVGraphicProcessImageROI2(rawImage, outImage, nullptr, setup.type, 0, 0, 100, 100,
                                      nullptr, 0, 13, 1, nullptr, setup.lensVersion, k[0], k[1],
                                      k[2], k[3], k[4], k[5], k[6], k[7], 0),
            0);
  OVGraphicImageFree(rawImage);
  OVGraphicImageFree(outImage);
  return out;
}

TEST(PreviewConversionTest, StraightToTheBitmapStaysCloseToCorrectingThenScaling) {
  OVGraphicProcessImageSetFastMode(0);
  const std::vector<Case> cases = {
      {7750, 3, dfpd::DocumentKind::kText, 0},   {7750, 3, dfpd::DocumentKind::kText, 7},
      {7750, 3, dfpd::DocumentKind::kGrid, -15}, {7750, 2, dfpd::DocumentKind::kText, 7},
      {7756, 3, dfpd::DocumentKind::kText, 7},   {7756, 3, dfpd::DocumentKind::kGrid, -15},
  };
  std::printf("type lens angle  mean|d|  p99.9|d|  max|d|\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " lens " << c.lens << " " << c.angle << " deg");
    dfpd::CameraSetup setup;
    setup.type = c.type;
    setup.lensVersion = c.lens;
    const bool landscape = dfpd::IsLandscapeSensor(c.type);
    const cv::Mat raw = RawFrame(c, setup);
    const auto& k = setup.corners;
    const int frameWidth = 3664 + (c.lens == 3 ? 64 : 0);
    const int frameHeight = 2748 + (c.lens == 3 ? 48 : 0);
    int w = 0, h = 0;
    ASSERT_EQ(OVGraphicProcessImageCalcRoiPerspectivePreview(
                  k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], frameWidth, frameHeight, &w, &h),
              0);
    if (landscape) std::swap(w, h);
    const cv::Size bitmap = landscape ? cv::Size(916, 687) : cv::Size(687, 916);
    cv::Mat scaled;
    cv::resize(Correct(raw, setup, cv::Size(w, h)), scaled, bitmap, 0, 0, cv::INTER_LINEAR);
    const cv::Mat direct = Correct(raw, setup, bitmap);

    cv::Mat diff;
    cv::absdiff(scaled, direct, diff);
    diff = diff.reshape(1);
    std::vector<int> histogram(256, 0);
    for (int y = 0; y < diff.rows; ++y)
      for (int x = 0; x < diff.cols; ++x) ++histogram[diff.at<std::uint8_t>(y, x)];
    int p999 = 0;
    for (double below = 0; p999 < 255; ++p999) {
      below += histogram[p999];
      if (below >= 0.999 * static_cast<double>(diff.total())) break;
    }
    double maxDiff = 0;
    cv::minMaxLoc(diff, nullptr, &maxDiff);
    const double mean = cv::mean(diff)[0];
    std::printf("%d %d %6.1f  %6.2f  %4d  %4.0f\n", c.type, c.lens, c.angle, mean, p999, maxDiff);
    // The two differ by the second interpolation's slight blur, mostly along sharp edges.
    EXPECT_LT(mean, 1.0);
    EXPECT_LE(p999, 20);
  }
}

}  // namespace
