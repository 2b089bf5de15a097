// The multi-document detector on small drawn pictures: light pages on a dark desk.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis/VidoraMultiDetection.h"

namespace analysis {
namespace {

using Quad = std::array<cv::Point, 4>;

const cv::Scalar kDesk(70, 60, 55);
const cv::Scalar kPaper(225, 230, 235);

cv::Mat Desk(bool landscape = true) {
  return cv::Mat(landscape ? cv::Size(916, 687) : cv::Size(687, 916), CV_8UC3, kDesk);
}

void Draw(cv::Mat& picture, const Quad& q, const cv::Scalar& colour = kPaper) {
  const std::vector<cv::Point> points(q.begin(), q.end());
  cv::fillConvexPoly(picture, points, colour, cv::LINE_AA);
}

// A page turned by `degrees` around its centre, corners clockwise from the top left.
Quad Page(cv::Point2d centre, double width, double height, double degrees) {
  const double a = degrees * CV_PI / 180.0;
  const cv::Point2d u(std::cos(a), std::sin(a)), v(-std::sin(a), std::cos(a));
  auto at = [&](double x, double y) {
    const cv::Point2d p = centre + u * x + v * y;
    return cv::Point(cvRound(p.x), cvRound(p.y));
  };
  return {at(-width / 2, -height / 2), at(width / 2, -height / 2), at(width / 2, height / 2),
          at(-width / 2, height / 2)};
}

VidoraMultiDetection Detector(bool largeFormat = true) {
  VidoraMultiDetection d;
  d.SetLargeFormat(largeFormat);
  d.SetMinimumArea(largeFormat ? 5000 : 7000);
  d.SetEdgeThreshold(110);
  d.SetLevels(30);
  d.SetMaxCosine(0.05);
  d.SetApproximationAccuracy(0.02);
  return d;
}

// Largest distance from each expected corner to the nearest reported corner; 1e9 when a
// result is missing.
double Worst(const Polygon& found, const Quad& expected) {
  double worst = 0;
  for (const cv::Point& e : expected) {
    double best = 1e9;
    for (const cv::Point& f : found) best = std::min(best, cv::norm(f - e));
    worst = std::max(worst, best);
  }
  return worst;
}

// The result that lies on `expected`, or null.
const Polygon* Matching(const std::vector<Polygon>& results, const Quad& expected,
                        double tolerance) {
  for (const Polygon& r : results) {
    if (r.size() == 4 && Worst(r, expected) <= tolerance) return &r;
  }
  return nullptr;
}

struct SceneCase {
  const char* name;
  bool largeFormat;
  int mergeMethod;
  // The reduced portrait picture costs a pixel, and one member's corners (method 1) are less
  // exact than the medians of all of them.
  double tolerance;
};

class ThreePages : public ::testing::TestWithParam<SceneCase> {};

TEST_P(ThreePages, EachPageIsOneResultOnItsCorners) {
  const SceneCase& c = GetParam();
  cv::Mat picture = Desk(c.largeFormat);
  std::vector<Quad> pages;
  if (c.largeFormat) {
    pages = {Page({200, 220}, 220, 300, 3), Page({500, 250}, 200, 260, -6),
             Page({740, 450}, 240, 180, 12)};
  } else {
    pages = {Page({200, 200}, 220, 260, 4), Page({480, 300}, 220, 280, -8),
             Page({330, 690}, 300, 220, 2)};
  }
  for (const Quad& q : pages) Draw(picture, q);
  // Text lines on each page: their contours must not become documents.
  for (const Quad& q : pages) {
    const cv::Point start = (q[0] * 3 + q[2]) / 4;
    for (int i = 0; i < 5; ++i) {
      cv::putText(picture, "Lorem ipsum", start + cv::Point(0, 20 * i), cv::FONT_HERSHEY_SIMPLEX,
                  0.5, cv::Scalar(30, 30, 30), 1);
    }
  }
  for (bool literal : {false, true}) {
    SCOPED_TRACE(literal ? "literal" : "half size, refined");
    VidoraMultiDetection d = Detector(c.largeFormat);
    d.SetMergeMethod(c.mergeMethod);
    if (literal) d.SetLiteral();
    ASSERT_EQ(d.Run(picture), 3);
    for (const Quad& q : pages) {
      const Polygon* found = Matching(d.Results(), q, literal ? c.tolerance : 2.0);
      ASSERT_NE(found, nullptr) << "page at " << q[0] << " results "
                                << ::testing::PrintToString(d.Results());
    }
    // Every page was seen many times before the merge.
    EXPECT_GT(d.Accepted().size(), 9u);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, ThreePages,
                         ::testing::Values(SceneCase{"LandscapeMedian", true, 0, 3.0},
                                           SceneCase{"LandscapeStraightest", true, 1, 3.0},
                                           SceneCase{"PortraitMedian", false, 0, 4.0},
                                           SceneCase{"PortraitStraightest", false, 1, 6.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VidoraMultiDetection, SkippingContoursChangesNoResult) {
  cv::Mat picture = Desk();
  Draw(picture, Page({250, 300}, 260, 330, 7));
  Draw(picture, Page({650, 330}, 280, 200, -4));
  cv::Mat noise(picture.size(), CV_8UC3);
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(12));
  cv::add(picture, noise, picture);
  cv::putText(picture, "Text across the desk and the pages", {60, 320}, cv::FONT_HERSHEY_SIMPLEX,
              1.0, cv::Scalar(20, 20, 20), 2);
  VidoraMultiDetection fast = Detector();
  VidoraMultiDetection literal = Detector();
  literal.SetFastContours(false);
  fast.Run(picture);
  literal.Run(picture);
  EXPECT_EQ(fast.Results(), literal.Results());
  EXPECT_EQ(fast.Accepted(), literal.Accepted());
}

TEST(VidoraMultiDetection, LevelsWithTheSamePictureRepeatTheirHits) {
  // Two grey values only: most threshold levels give the same picture.
  cv::Mat picture = Desk();
  Draw(picture, Page({458, 343}, 300, 240, 5));
  VidoraMultiDetection fast = Detector();
  VidoraMultiDetection literal = Detector();
  literal.SetFastContours(false);
  ASSERT_EQ(fast.Run(picture), 1);
  literal.Run(picture);
  EXPECT_EQ(fast.Accepted(), literal.Accepted());
  EXPECT_EQ(fast.Results(), literal.Results());
}

TEST(VidoraMultiDetection, PageOnAPageIsNotReported) {
  cv::Mat picture = Desk();
  const Quad outer = Page({458, 343}, 500, 400, 0);
  Draw(picture, outer);
  // A grey photo printed on the page, and a second one off its centre.
  Draw(picture, Page({400, 300}, 200, 150, 0), cv::Scalar(110, 110, 110));
  Draw(picture, Page({580, 420}, 120, 100, 0), cv::Scalar(140, 120, 100));
  VidoraMultiDetection d = Detector();
  ASSERT_EQ(d.Run(picture), 1);
  EXPECT_LE(Worst(d.Results()[0], outer), 4.0);
}

TEST(VidoraMultiDetection, ReferenceMarkInTheMiddleIsDroppedOnlyThere) {
  struct Case {
    const char* name;
    int offset;
    int expected;
  };
  for (const Case& c : {Case{"centred", 0, 0}, Case{"close", 30, 0}, Case{"off", 60, 1}}) {
    SCOPED_TRACE(c.name);
    cv::Mat picture = Desk();
    // 80 x 80 pixels: above the minimum area, below the mark's limit of a large format.
    Draw(picture, Page({458.0 + c.offset, 343}, 80, 80, 0));
    VidoraMultiDetection d = Detector();
    EXPECT_EQ(d.Run(picture), c.expected);
  }
}

TEST(VidoraMultiDetection, SkewedQuadrilateralBecomesItsBoundingRectangle) {
  cv::Mat picture = Desk();
  // A parallelogram sheared by 2.5 degrees: its corners pass the angle test, its diagonals
  // differ by about 4 %.
  const double shear = std::tan(2.5 * CV_PI / 180.0) * 200;
  const Quad slanted{cv::Point(300, 250), cv::Point(600, 250), cv::Point(600 + cvRound(shear), 450),
                     cv::Point(300 + cvRound(shear), 450)};
  Draw(picture, slanted);
  VidoraMultiDetection d = Detector();
  ASSERT_EQ(d.Run(picture), 1);
  const Polygon& r = d.Results()[0];
  ASSERT_EQ(r.size(), 4u);
  // Axis-aligned, clockwise from the top left, around the whole parallelogram.
  EXPECT_TRUE(r[0].y == r[1].y && r[1].x == r[2].x && r[2].y == r[3].y && r[3].x == r[0].x) << r;
  EXPECT_NEAR(r[0].x, 300, 3);
  EXPECT_NEAR(r[0].y, 250, 3);
  EXPECT_NEAR(r[2].x, 600 + shear, 3);
  EXPECT_NEAR(r[2].y, 450, 3);
}

TEST(VidoraMultiDetection, NothingOnAnEmptyOrEdgeTouchingScene) {
  VidoraMultiDetection d = Detector();
  EXPECT_EQ(d.Run(cv::Mat()), 0);
  EXPECT_EQ(d.Run(cv::Mat(100, 100, CV_8UC1, cv::Scalar(0))), 0);
  EXPECT_EQ(d.Run(Desk()), 0);
  cv::Mat picture = Desk();
  // Cut by the picture's edge: its visible part is not a document.
  Draw(picture, Page({100, 343}, 300, 300, 0));
  EXPECT_EQ(d.Run(picture), 0);
  EXPECT_TRUE(d.Results().empty());
}

TEST(VidoraMultiDetection, DebugListsAndPictures) {
  cv::Mat picture = Desk();
  Draw(picture, Page({250, 300}, 260, 300, 0));
  // A five-cornered card and a strongly skewed quadrilateral away from the page.
  Draw(picture,
       Quad{cv::Point(600, 150), cv::Point(780, 150), cv::Point(780, 280), cv::Point(600, 280)});
  const std::vector<cv::Point> pentagon{{600, 400}, {760, 400}, {800, 480}, {760, 560}, {600, 560}};
  cv::fillConvexPoly(picture, pentagon, kPaper);
  cv::Mat withTrapezoid = picture.clone();
  Draw(withTrapezoid,
       Quad{cv::Point(600, 150), cv::Point(780, 150), cv::Point(820, 280), cv::Point(560, 280)});

  const std::filesystem::path folder =
      std::filesystem::path(::testing::TempDir()) / "multi_detection_debug";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  VidoraMultiDetection d = Detector();
  d.SetLevels(4);
  d.SetWriteDebugImages(true, folder);
  d.Run(withTrapezoid);
  EXPECT_TRUE(std::filesystem::exists(folder / "findsquares_00_00.png"));
  EXPECT_TRUE(std::filesystem::exists(folder / "findsquares_02_03.png"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            12);
  std::filesystem::remove_all(folder);

  std::vector<Polygon> rejected, many;
  d.ThinDebugLists(&rejected, &many);
  ASSERT_FALSE(rejected.empty());
  ASSERT_FALSE(many.empty());
  // Seen on every level, drawn once each.
  EXPECT_LT(rejected.size(), d.RejectedQuadrilaterals().size());
  EXPECT_LT(many.size(), d.ManyCornerShapes().size());
  for (const Polygon& shape : rejected) EXPECT_EQ(shape.size(), 4u);
  for (const Polygon& shape : many) EXPECT_GE(shape.size(), 5u);
  // Nothing lies on the reported page.
  for (const Polygon& shape : rejected) EXPECT_GT(cv::boundingRect(shape).x, 450);
}

}  // namespace
}  // namespace analysis
