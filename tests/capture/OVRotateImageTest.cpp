// Free rotation: quarter turns keep the whole picture, free angles move points as MapPoint says.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "capture/OVRotateImage.h"

namespace capture {
namespace {

const cv::Vec3b kRed(0, 0, 255);

// Mean position of the red pixels.
cv::Point2d RedCentre(const cv::Mat& image) {
  cv::Mat mask;
  cv::inRange(image, cv::Scalar(0, 0, 200), cv::Scalar(60, 60, 255), mask);
  const cv::Moments m = cv::moments(mask, true);
  if (m.m00 == 0) return {-1, -1};
  return {m.m10 / m.m00, m.m01 / m.m00};
}

TEST(OVRotateImageTest, QuarterTurnsMoveTheMarkedCornerAndKeepEverything) {
  // 60 x 40 grey picture, its top-left 8 x 6 block red.
  cv::Mat source(40, 60, CV_8UC3, cv::Scalar(128, 128, 128));
  source(cv::Rect(0, 0, 8, 6)).setTo(cv::Scalar(0, 0, 255));
  struct Case {
    double degrees;
    cv::Size size;
    cv::Rect marker;  // where the red block must end up
  };
  // Counter-clockwise as seen: the top-left corner goes to the bottom-left after a quarter turn.
  const Case cases[] = {{0, {60, 40}, {0, 0, 8, 6}},
                        {90, {40, 60}, {0, 52, 6, 8}},
                        {180, {60, 40}, {52, 34, 8, 6}},
                        {270, {40, 60}, {34, 0, 6, 8}},
                        {-90, {40, 60}, {34, 0, 6, 8}}};
  OVRotateImage rotator;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.degrees);
    const cv::Size size = OVRotateImage::FittingSize(source.size(), c.degrees);
    ASSERT_EQ(size, c.size);
    cv::Mat out(size, CV_8UC3, cv::Scalar::all(0));
    ASSERT_EQ(rotator.Rotate(source, out, c.degrees), 0);
    ASSERT_EQ(out.size(), c.size);
    cv::Mat expected(size, CV_8UC3, cv::Scalar(128, 128, 128));
    expected(c.marker).setTo(cv::Scalar(0, 0, 255));
    cv::Mat diff;
    cv::absdiff(out, expected, diff);
    EXPECT_EQ(cv::countNonZero(diff.reshape(1) > 2), 0);
  }
}

TEST(OVRotateImageTest, FreeAngleMovesPointsAsMapPointSays) {
  cv::Mat source(300, 400, CV_8UC3, cv::Scalar::all(255));
  const cv::Point2d dot(330, 60);
  cv::circle(source, cv::Point(330, 60), 5, cv::Scalar(0, 0, 255), cv::FILLED);
  OVRotateImage rotator;
  for (double degrees : {7.0, -12.5, 33.0}) {
    SCOPED_TRACE(degrees);
    cv::Mat out;
    ASSERT_EQ(rotator.Rotate(source, out, degrees), 0);
    ASSERT_EQ(out.size(), source.size());
    const cv::Point2d expected = OVRotateImage::MapPoint(dot, source.size(), degrees);
    const cv::Point2d found = RedCentre(out);
    EXPECT_NEAR(found.x, expected.x, 1.0);
    EXPECT_NEAR(found.y, expected.y, 1.0);
    // Counter-clockwise as seen: a point right of the centre rises.
    if (degrees > 0) {
      EXPECT_LT(found.y, dot.y);
    } else {
      EXPECT_GT(found.y, dot.y);
    }
  }
}

TEST(OVRotateImageTest, ScaledTurnKeepsRightAnglesOfTheUnevenlyScaledDocument) {
  // Pixels standing for 1.25 times more height than width: a right angle in the document shows
  // as the legs (100, 0) and (0, 80) here. Turned in square measure, the legs stay at a right
  // angle in that measure, and the marked pixel lands where MapPoint says.
  cv::Mat source(300, 400, CV_8UC3, cv::Scalar::all(255));
  const cv::Point2d dot(330, 60);
  cv::circle(source, cv::Point(330, 60), 5, cv::Scalar(0, 0, 255), cv::FILLED);
  OVRotateImage rotator;
  const double k = 1.25;
  for (double degrees : {7.0, -20.0}) {
    SCOPED_TRACE(degrees);
    cv::Mat out;
    ASSERT_EQ(rotator.RotateScaled(source, out, degrees, k), 0);
    ASSERT_EQ(out.size(), source.size());
    const cv::Point2d expected = OVRotateImage::MapPoint(dot, source.size(), degrees, k);
    const cv::Point2d found = RedCentre(out);
    EXPECT_NEAR(found.x, expected.x, 1.0);
    EXPECT_NEAR(found.y, expected.y, 1.0);
    const cv::Point2d o = OVRotateImage::MapPoint({200, 150}, source.size(), degrees, k);
    const cv::Point2d a = OVRotateImage::MapPoint({300, 150}, source.size(), degrees, k) - o;
    const cv::Point2d b = OVRotateImage::MapPoint({200, 230}, source.size(), degrees, k) - o;
    EXPECT_NEAR(a.x * b.x + (a.y * k) * (b.y * k), 0.0, 1e-9);
    EXPECT_NEAR(std::hypot(a.x, a.y * k), 100.0, 1e-9);
  }
  // A scale of 1 is the plain turn inside the picture; its turned-in corners continue the
  // picture's edge instead of turning white.
  cv::Mat dark(300, 400, CV_8UC3, cv::Scalar(40, 40, 40));
  cv::circle(dark, cv::Point(330, 60), 5, cv::Scalar(0, 0, 255), cv::FILLED);
  cv::Mat plain;
  cv::Mat scaled;
  ASSERT_EQ(rotator.Rotate(dark, plain, 12), 0);
  ASSERT_EQ(rotator.RotateScaled(dark, scaled, 12, 1.0), 0);
  const cv::Rect inner(60, 60, 280, 180);
  EXPECT_LE(cv::norm(plain(inner), scaled(inner), cv::NORM_INF), 1);
  EXPECT_EQ(plain.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(scaled.at<cv::Vec3b>(0, 0), cv::Vec3b(40, 40, 40));
}

TEST(OVRotateImageTest, RejectsWhatItCannotTurnAndLeavesTheDestination) {
  OVRotateImage rotator;
  const cv::Mat gray(20, 20, CV_8UC1, cv::Scalar(9));
  cv::Mat out(5, 5, CV_8UC3, cv::Scalar::all(7));
  EXPECT_LT(rotator.Rotate(gray, out, 10), 0);
  EXPECT_LT(rotator.Rotate(cv::Mat(), out, 10), 0);
  cv::Mat self(20, 20, CV_8UC3, cv::Scalar::all(1));
  EXPECT_LT(rotator.Rotate(self, self, 10), 0);
  EXPECT_EQ(out.size(), cv::Size(5, 5));
  EXPECT_EQ(out.at<cv::Vec3b>(2, 2), cv::Vec3b(7, 7, 7));
}

}  // namespace
}  // namespace capture
