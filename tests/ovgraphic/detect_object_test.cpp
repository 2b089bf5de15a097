// Document detection on preview scenes: corner accuracy and order over many random scenes, the
// empty desk, the null object and its resolution, the same-object counter and the options.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ovgraphic/ovgraphic.h"
#include "synthetic_camera.h"

namespace {

using ovgraphic_test::Desk;
using ovgraphic_test::Paper;

// About 3.07 preview pixels per millimetre; for example, a 148 mm edge is drawn about 454 px long.
constexpr double kPixelsPerMm = 273.0 / 89.0;  // preview scale of the portrait models

// Owns one detect-object handle, so every scene or test gets fresh detection history. Analyse
// feeds one frame, Check polls the new-object state after that frame, and Corners reads the four
// points the last analysis left behind.
class Detector {
 public:
  // The default 687 x 916 is the portrait preview; StartLineAndFormat builds a 916 x 687 one to
  // see the landscape flag.
  Detector(int width = 687, int height = 916) {
    EXPECT_EQ(OVGraphicDetectObjectCreate(&handle_, width, height), 0);
  }
  ~Detector() { OVGraphicDetectObjectFree(handle_); }
  OVGHandle handle() const { return handle_; }

  // The Mat is taken by value, so its pixel buffer stays referenced until the image handle is
  // freed at the end.
  void Analyse(cv::Mat picture) {
    OVGHandle image = 0;
    // The row step is passed so padded rows are read correctly. Three channels are declared as BGR
    // at 24 bits; any other count as grey at channels * 8 bits.
    ASSERT_EQ(OVGraphicImageCreate(&image, picture.cols, picture.rows,
                                   static_cast<int>(picture.step), picture.channels() * 8,
                                   picture.channels() == 3 ? kOVGLayoutBGR : kOVGLayoutGray,
                                   picture.data, nullptr),
              0);
    ASSERT_EQ(OVGraphicDetectObjectAnalyse(handle_, image), 0);
    OVGraphicImageFree(image);
  }

  // The -99 start value shows if the call never wrote a result. The tests here expect 0 for
  // nothing new, 1 for a new object, 2 for the same object again and -1 for the null object.
  int Check() {
    int result = -99, activity = -1;
    EXPECT_EQ(OVGraphicDetectObjectCheckForNewObject(handle_, &result, &activity), 0);
    lastActivity = activity;
    return result;
  }

  // Reads P1..P4 in order through a table of the four getters. It returns false at the first
  // failing getter, leaving later entries as they were. Integer pixel positions become doubles for
  // the distance arithmetic.
  bool Corners(std::array<cv::Point2d, 4>* corners) {
    int (*get[4])(OVGHandle, int*, int*) = {
        OVGraphicDetectObjectGetObjectPoint1, OVGraphicDetectObjectGetObjectPoint2,
        OVGraphicDetectObjectGetObjectPoint3, OVGraphicDetectObjectGetObjectPoint4};
    for (int i = 0; i < 4; ++i) {
      int x = 0, y = 0;
      if (get[i](handle_, &x, &y) != 0) return false;
      (*corners)[i] = cv::Point2d(x, y);
    }
    return true;
  }

  // Activity from the most recent Check; it stays 0 until Check is first called.
  int lastActivity = 0;

 private:
  OVGHandle handle_ = 0;
};

// The fixed seed makes every run draw the same desks and papers. Draws happen in test order, so
// any added draw shifts all later scenes.
struct SceneMaker {
  std::mt19937 random{20261215};
  std::uniform_real_distribution<double> unit{0.0, 1.0};

  // Maps a unit draw into [a, b); for example, Uniform(-20, 20) with a draw of 0.25 gives -10.
  double Uniform(double a, double b) { return a + (b - a) * unit(random); }

  Desk RandomDesk() {
    static const cv::Scalar kDesks[] = {{40, 50, 60},  {60, 80, 110}, {90, 90, 90},
                                        {120, 80, 50}, {30, 30, 30},  {50, 110, 140}};
    Desk desk;
    // Only colour and LED are drawn; every other Desk field, including its size, keeps its
    // default.
    desk.color = kDesks[random() % 6];
    desk.ledOn = random() % 2 == 0;
    return desk;
  }

  Paper RandomPaper(const Desk& desk) {
    static const cv::Size2d kPapersMm[] = {{148, 210}, {105, 148}, {210, 148},
                                           {140, 216}, {120, 170}, {176, 250}};
    static const cv::Scalar kPapers[] = {
        {240, 242, 245}, {200, 235, 245}, {245, 225, 215}, {225, 228, 230}};
    Paper paper;
    const cv::Size2d mm = kPapersMm[random() % 6];
    // For example, the 148 x 210 mm entry becomes about 454 x 644 px.
    paper.size = cv::Size2d(mm.width * kPixelsPerMm, mm.height * kPixelsPerMm);
    paper.color = kPapers[random() % 4];
    // Anywhere the whole sheet stays inside the preview with a small margin; a sheet too large
    // for its angle is drawn again.
    for (;;) {
      // Each angle gets up to 50 centre tries before the size is drawn again.
      paper.degrees = Uniform(-20, 20);
      for (int attempt = 0; attempt < 50; ++attempt) {
        paper.centre = cv::Point2d(Uniform(0, desk.size.width), Uniform(0, desk.size.height));
        bool inside = true;
        // Every corner must lie at least 9 px inside the left and top edges and more than 9 px
        // inside the right and bottom edges.
        for (const auto& p : ovgraphic_test::PaperCorners(paper))
          inside = inside && p.x > 8 && p.y > 8 && p.x < desk.size.width - 9 &&
                   p.y < desk.size.height - 9;
        if (inside) return paper;
      }
      // The replacement is always a fresh table entry scaled by 0.8, not the current size shrunk
      // again. The loop then draws a new angle and tries again, until some sheet fits.
      const cv::Size2d smaller = kPapersMm[random() % 6];
      paper.size = cv::Size2d(smaller.width * kPixelsPerMm, smaller.height * kPixelsPerMm) * 0.8;
    }
  }
};

// Corners are paired by index, so the right points in the wrong order score as far off. This
// measures order as well as position.
double WorstCornerError(const std::array<cv::Point2d, 4>& found,
                        const std::array<cv::Point2d, 4>& truth) {
  double worst = 0;
  for (int i = 0; i < 4; ++i) worst = std::max(worst, cv::norm(found[i] - truth[i]));
  return worst;
}

// Unit runs a sample; the acceptance label runs the full two hundred scenes.
int SceneCount() {
  // Only a value starting with '1' selects 200 scenes; unset, empty or any other value gives 40.
  const char* all = std::getenv("OVG_ALL_SCENES");
  return all != nullptr && *all == '1' ? 200 : 40;
}

TEST(DetectObject, FindsAllFourCornersInRandomScenes) {
  SceneMaker maker;
  int good = 0;
  const int kScenes = SceneCount();
  double worstError = 0;
  double worstAngleError = 0;
  for (int i = 0; i < kScenes; ++i) {
    Desk desk = maker.RandomDesk();
    Paper paper = maker.RandomPaper(desk);
    Detector detector;
    // The scene index seeds the renderer, so each scene's noise is the same on every run.
    detector.Analyse(ovgraphic_test::RenderDesk(desk, {paper}, i));
    std::array<cv::Point2d, 4> corners;
    // A scene without four corners is skipped: it counts neither as good nor towards the angle
    // error.
    if (!detector.Corners(&corners)) continue;
    const double error = WorstCornerError(corners, ovgraphic_test::PaperCorners(paper));
    worstError = std::max(worstError, error);
    if (error <= 3.0) {
      ++good;
    } else if (std::getenv("OVG_DUMP")) {
      const auto t = ovgraphic_test::PaperCorners(paper);
      std::printf("scene %d err %.1f deg %.1f led %d desk %.0f,%.0f,%.0f paper %.0fx%.0f\n", i,
                  error, paper.degrees, desk.ledOn, desk.color[0], desk.color[1], desk.color[2],
                  paper.size.width, paper.size.height);
      for (int k = 0; k < 4; ++k)
        std::printf("  P%d found %.0f,%.0f truth %.1f,%.1f\n", k + 1, corners[k].x, corners[k].y,
                    t[k].x, t[k].y);
    }
    double angle = 0;
    ASSERT_EQ(OVGraphicDetectObjectGetAngle(detector.handle(), &angle), 0);
    // The angle error covers every scene that gave corners, including those whose corners missed
    // by more than 3 px.
    worstAngleError = std::max(worstAngleError, std::abs(angle - paper.degrees));
  }
  // Integer arithmetic: 40 scenes need 38 good, 200 scenes need 190.
  EXPECT_GE(good, kScenes * 95 / 100) << good << " of " << kScenes;
  EXPECT_LT(worstAngleError, 1.0);
  RecordProperty("scenes_within_3px", good);
  std::printf("%d of %d scenes within 3 px, worst corner %.2f px, worst angle %.2f deg\n", good,
              kScenes, worstError, worstAngleError);
}

TEST(DetectObject, EmptyDeskNeverReportsADocument) {
  SceneMaker maker;
  for (int i = 0; i < 12; ++i) {
    Desk desk = maker.RandomDesk();
    // Every third desk (0, 3, 6, 9) has a shadow.
    desk.shadow = i % 3 == 0;
    Detector detector;
    for (int frame = 0; frame < 3; ++frame) {
      // All three frames use the same seed, so the picture is unchanged across frames; any
      // detected outline would then be reported once the same-object counter ran out.
      detector.Analyse(ovgraphic_test::RenderDesk(desk, {}, 100 + i));
      EXPECT_EQ(detector.Check(), 0) << "desk " << i;
    }
    int count = -1;
    ASSERT_EQ(OVGraphicDetectObjectGetDetectedObjectCount(detector.handle(), &count), 0);
    EXPECT_EQ(count, 0);
    int x, y;
    // With nothing detected, the point getter answers kOVGErrorNoResult; x and y are not read.
    EXPECT_EQ(OVGraphicDetectObjectGetObjectPoint1(detector.handle(), &x, &y), kOVGErrorNoResult);
  }
}

TEST(DetectObject, ReferenceCardAloneIsTheNullObjectAndGivesTheResolution) {
  // kPixelsPerMm * 25.4 is about 77.9 preview pixels per inch, so the full-frame truth is about
  // 311.6 dpi.
  const double trueDpi = kPixelsPerMm * 25.4 * 4;  // full frame is four times the preview
  for (bool led : {true, false}) {
    for (double degrees : {-12.0, 0.0, 7.5}) {
      Desk desk;
      desk.ledOn = led;
      Paper card;
      // 89 x 36 mm gives a card of 273 x about 110 px, drawn without text.
      card.size = cv::Size2d(89 * kPixelsPerMm, 36 * kPixelsPerMm);
      card.centre = {330, 480};
      card.degrees = degrees;
      card.text = false;
      Detector detector;
      ASSERT_EQ(OVGraphicDetectObjectSetNullObject(detector.handle(), 273, 107, 20), 0);
      std::vector<int> results;
      // Seeds 7..11 change the noise on every frame, yet the card must still count as unchanged.
      for (int frame = 0; frame < 5; ++frame) {
        detector.Analyse(ovgraphic_test::RenderDesk(desk, {card}, 7 + frame));
        results.push_back(detector.Check());
      }
      // Limit 3: unchanged in three comparisons, so from the fourth frame on.
      EXPECT_EQ(results, (std::vector<int>{0, 0, 0, -1, -1}));
      std::array<cv::Point2d, 4> p;
      ASSERT_TRUE(detector.Corners(&p));
      // P1 to P2 runs along the top edge and P1 to P4 down the side. The longer one is the 89 mm
      // edge whatever the rotation: 273 px / 8.9 * 2.54 * 4 is about 311.6 dpi, with a 2 %
      // tolerance of about 6.2 dpi.
      const double dist1 = cv::norm(p[0] - p[1]);
      const double dist2 = cv::norm(p[0] - p[3]);
      const double dpi = std::max(dist1, dist2) / 8.9 * 2.54 * 4;
      EXPECT_NEAR(dpi, trueDpi, trueDpi * 0.02);
    }
  }
}

TEST(DetectObject, SameObjectCounterReportsOnceAfterLyingStill) {
  Desk desk;
  Paper paper;
  paper.size = cv::Size2d(148 * kPixelsPerMm, 210 * kPixelsPerMm);
  paper.centre = {340, 460};
  paper.degrees = 5;
  Detector detector;
  ASSERT_EQ(OVGraphicDetectObjectSetSameObjectCounterLimit(detector.handle(), 2), 0);
  int limit = 0;
  ASSERT_EQ(OVGraphicDetectObjectGetSameObjectCounterLimit(detector.handle(), &limit), 0);
  EXPECT_EQ(limit, 2);
  // Zero is refused; this call is made after the read-back, so the accepted limit of 2 was already
  // confirmed.
  EXPECT_EQ(OVGraphicDetectObjectSetSameObjectCounterLimit(detector.handle(), 0),
            kOVGErrorArgument);

  std::vector<int> results;
  // Each call renders with its own seed and appends one Check result, so entry k of results
  // belongs to the k-th frame.
  auto frame = [&](const std::vector<Paper>& papers, unsigned seed) {
    detector.Analyse(ovgraphic_test::RenderDesk(desk, papers, seed));
    results.push_back(detector.Check());
  };
  frame({}, 1);       // empty desk
  frame({paper}, 2);  // placed: activity, not yet still
  EXPECT_GE(detector.lastActivity, 1);
  frame({paper}, 3);
  frame({paper}, 4);  // still for two comparisons: new
  frame({paper}, 5);  // the same one again
  Paper moved = paper;
  moved.centre += cv::Point2d(40, 25);
  frame({moved}, 6);  // moved: nothing new
  frame({moved}, 7);
  frame({moved}, 8);  // still again: reported again as new
  frame({}, 9);       // removed
  // After the move the counter starts again, so frames 7 and 8 are the two unchanged comparisons
  // before the next 1. Once the sheet is removed the count drops back to 0.
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 1, 2, 0, 0, 1, 0}));
  int count = -1;
  ASSERT_EQ(OVGraphicDetectObjectGetDetectedObjectCount(detector.handle(), &count), 0);
  EXPECT_EQ(count, 0);
}

// The order checks compare neighbouring corners only, so they hold at -15 degrees, where sorting
// all four by y alone would not.
TEST(DetectObject, CornerOrderValidityAndAdvancedMode) {
  Desk desk;
  Paper paper;
  paper.size = cv::Size2d(400, 300);
  paper.centre = {343, 400};
  paper.degrees = -15;
  Detector detector;
  detector.Analyse(ovgraphic_test::RenderDesk(desk, {paper}, 3));
  std::array<cv::Point2d, 4> p;
  ASSERT_TRUE(detector.Corners(&p));
  // P1 top-right, P2 top-left, P3 bottom-left, P4 bottom-right.
  EXPECT_GT(p[0].x, p[1].x);
  EXPECT_LT(p[1].y, p[2].y);
  EXPECT_GT(p[3].x, p[2].x);
  EXPECT_GT(p[3].y, p[0].y);
  double angle = 0;
  ASSERT_EQ(OVGraphicDetectObjectGetAngle(detector.handle(), &angle), 0);
  // The reported angle uses the same sign as the drawn Paper degrees.
  EXPECT_NEAR(angle, -15, 0.7);
  int valid = 0, count = 0;
  ASSERT_EQ(OVGraphicDetectObjectIsValidFrame(detector.handle(), &valid), 0);
  EXPECT_EQ(valid, 1);
  ASSERT_EQ(OVGraphicDetectObjectGetValidCornerCount(detector.handle(), &count), 0);
  EXPECT_EQ(count, 4);

  // A sheet hanging over the right edge: two corners cut off, frame not valid.
  Paper over = paper;
  over.degrees = 0;
  // With centre x 600 and a 400 px width, the sheet spans x 400 to 800, past the 687 px frame, so
  // both right corners fall outside.
  over.centre = {600, 400};
  Detector cut;
  ASSERT_EQ(OVGraphicDetectObjectSetAdvancedObjectMode(cut.handle(), 1), 0);
  // With a limit of 1, one unchanged comparison would be enough, so the three zeros come from
  // advanced mode alone.
  ASSERT_EQ(OVGraphicDetectObjectSetSameObjectCounterLimit(cut.handle(), 1), 0);
  std::vector<int> results;
  for (int f = 0; f < 3; ++f) {
    cut.Analyse(ovgraphic_test::RenderDesk(desk, {over}, 20 + f));
    results.push_back(cut.Check());
  }
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));  // advanced mode waits for a whole sheet
  int v1 = -1, v2 = -1;
  ASSERT_EQ(OVGraphicDetectObjectPointIsValid(cut.handle(), 1, &v1), 0);
  ASSERT_EQ(OVGraphicDetectObjectPointIsValid(cut.handle(), 2, &v2), 0);
  EXPECT_EQ(v1, 0);  // top-right lies beyond the edge
  EXPECT_EQ(v2, 1);
  // Point indices run from 1 to 4; 5 is refused.
  EXPECT_EQ(OVGraphicDetectObjectPointIsValid(cut.handle(), 5, &v1), kOVGErrorArgument);
  ASSERT_EQ(OVGraphicDetectObjectSetAdvancedObjectMode(cut.handle(), 0), 0);
  // The counter state from the three earlier still frames carries over, so one more frame with
  // advanced mode off reports the sheet as new.
  cut.Analyse(ovgraphic_test::RenderDesk(desk, {over}, 30));
  EXPECT_EQ(cut.Check(), 1);
}

// A booklet whose top page is lifted: from one corner the lifted page's edge runs out at a
// few degrees to the flat page's edge. An outline around both is no sheet's outline and may be
// reported only as not valid; the flat page alone is a right answer.
TEST(DetectObject, LiftedTopPageIsNeverAValidFrame) {
  for (const double lift : {-30.0, 30.0}) {
    Desk desk;
    Paper page;
    page.size = cv::Size2d(420, 300);
    page.centre = {343, 450};
    page.text = false;
    cv::Mat picture = ovgraphic_test::RenderDesk(desk, {page}, 7);
    const auto flat = ovgraphic_test::PaperCorners(page);
    // The lifted layer: a wedge over the top edge, opening from one top corner. It is the
    // page's mirror image across that edge in a slightly darker shade, so it follows the light's
    // fall-off as paper does.
    const int open = lift < 0 ? 0 : 1;  // index of the corner that rises
    // Corners are taken here after two sorts: by y, then the upper two by x, so that top[0] is the
    // upper-left and top[1] the upper-right corner.
    std::array<cv::Point2d, 4> top = flat;
    std::sort(top.begin(), top.end(), [](auto a, auto b) { return a.y < b.y; });
    std::sort(top.begin(), top.begin() + 2, [](auto a, auto b) { return a.x < b.x; });
    // The raised point lies straight above the chosen corner by |lift| px, 30 px either way.
    const cv::Point2d risen = top[open] + cv::Point2d(0, -std::abs(lift));
    cv::Mat wedge = cv::Mat::zeros(picture.size(), CV_8UC1);
    cv::fillConvexPoly(wedge, std::vector<cv::Point>{top[0], top[1], risen}, cv::Scalar(255));
    // along is the unit vector of the top edge and normal is perpendicular to it. p - 2((p -
    // top[0]) . n) n reflects a wedge pixel across the edge line into the page below.
    const cv::Point2d along = (top[1] - top[0]) / cv::norm(top[1] - top[0]);
    const cv::Point2d normal(-along.y, along.x);
    for (int y = 0; y < picture.rows; ++y) {
      for (int x = 0; x < picture.cols; ++x) {
        if (wedge.at<uint8_t>(y, x) == 0) continue;
        const cv::Point2d p(x, y);
        const cv::Point2d mirror = p - normal * (2 * (p - top[0]).dot(normal));
        // cv::Point rounds the mirrored position to the nearest pixel.
        const cv::Vec3b paper = picture.at<cv::Vec3b>(cv::Point(mirror));
        picture.at<cv::Vec3b>(y, x) = paper * 0.9;
      }
    }
    Detector detector;
    detector.Analyse(picture);
    std::array<cv::Point2d, 4> corners;
    ASSERT_TRUE(detector.Corners(&corners)) << lift;
    int valid = 0;
    ASSERT_EQ(OVGraphicDetectObjectIsValidFrame(detector.handle(), &valid), 0);
    const double error = WorstCornerError(corners, flat);
    // Only an outline more than 3 px from the flat page must be reported as not valid; a close
    // match may carry either flag.
    if (error > 3.0) {
      EXPECT_EQ(valid, 0) << "lift " << lift << ", " << error << " px off";
    }
  }
}

TEST(DetectObject, StartLineAndFormat) {
  Desk desk;
  Paper paper;
  paper.size = cv::Size2d(300, 200);
  paper.centre = {340, 150};
  Detector detector;
  // The sheet covers rows 50 to 250, wholly above row 300, and the count must stay 0.
  ASSERT_EQ(OVGraphicDetectObjectSetStartLineTop(detector.handle(), 300), 0);
  detector.Analyse(ovgraphic_test::RenderDesk(desk, {paper}, 1));
  int count = -1;
  ASSERT_EQ(OVGraphicDetectObjectGetDetectedObjectCount(detector.handle(), &count), 0);
  EXPECT_EQ(count, 0);
  int landscape = -1;
  ASSERT_EQ(OVGraphicDetectObjectIsLandscapeFormat(detector.handle(), &landscape), 0);
  // No frame has been analysed yet, so the format follows from the created size alone: 687 x 916
  // is portrait and 916 x 687 landscape.
  EXPECT_EQ(landscape, 0);
  Detector wide(916, 687);
  ASSERT_EQ(OVGraphicDetectObjectIsLandscapeFormat(wide.handle(), &landscape), 0);
  EXPECT_EQ(landscape, 1);
  // A picture of another size is refused.
  cv::Mat small(100, 100, CV_8UC3, cv::Scalar::all(0));
  OVGHandle image = 0;
  ASSERT_EQ(OVGraphicImageCreate(&image, 100, 100, 0, 24, kOVGLayoutBGR, small.data, nullptr), 0);
  // A 100 x 100 picture does not match the detector's 687 x 916 size and is refused with
  // kOVGErrorFormat.
  EXPECT_EQ(OVGraphicDetectObjectAnalyse(detector.handle(), image), kOVGErrorFormat);
  OVGraphicImageFree(image);
  // 999 was never returned by a create call, so it is refused with kOVGErrorHandle.
  EXPECT_EQ(OVGraphicDetectObjectAnalyse(999, image), kOVGErrorHandle);
}

}  // namespace
