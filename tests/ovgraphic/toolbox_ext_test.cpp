// Document crop in a processed full image, and the geometry toolbox.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ovgraphic/ovgraphic.h"
#include "ovgraphic/ovgraphic_toolbox.h"

namespace {

// A straightened page with text at `page` on a dark desk, softened by the optics.
cv::Mat FullImage(cv::Size size, cv::Rect page) {
  // Text lines every 40 px, inset 80 px top and bottom, 90 px left and 120 px right; the blur
  // softens the page edges that detection has to locate.
  cv::Mat image(size, CV_8UC3, cv::Scalar(70, 60, 50));
  image(page).setTo(cv::Scalar(235, 238, 240));
  for (int y = page.y + 80; y < page.br().y - 80; y += 40)
    cv::line(image, {page.x + 90, y}, {page.br().x - 120, y}, cv::Scalar::all(30), 4);
  cv::GaussianBlur(image, image, cv::Size(0, 0), 1.2);
  return image;
}

struct Crop {
  int left = 0, top = 0, width = 0, height = 0;
};

// EXPECT rather than ASSERT so both handles are always freed; the image wraps picture's buffer as
// 24-bit BGR. The crop is read only when analysis returns 0, and the analysis code is returned for
// the caller to check.
int RunExt(cv::Mat& picture, bool second, int minCut, int extraLeft, Crop* crop) {
  OVGHandle d = 0, image = 0;
  EXPECT_EQ(OVGraphicDetectObjectExtCreate(&d), 0);
  EXPECT_EQ(OVGraphicImageCreate(&image, picture.cols, picture.rows, 0, 24, kOVGLayoutBGR,
                                 picture.data, nullptr),
            0);
  EXPECT_EQ(OVGraphicDetectObjectExtSetDPI(d, 200), 0);
  EXPECT_EQ(OVGraphicDetectObjectExtSetCutoff(d, minCut, 50), 0);
  // Only the first value of the second cutoff set, the extra left margin, is varied.
  EXPECT_EQ(OVGraphicDetectObjectExtSetCutoff2(d, extraLeft, 0, 0, 0), 0);
  EXPECT_EQ(OVGraphicDetectObjectExtSetUseSecondDetection(d, second ? 1 : 0), 0);
  int result = OVGraphicDetectObjectExtAnalyse(d, image);
  if (result == 0) {
    EXPECT_EQ(OVGraphicDetectObjectExtCalcCrop4DetectedObject(d, &crop->left, &crop->top,
                                                              &crop->width, &crop->height),
              0);
  }
  OVGraphicImageFree(image);
  OVGraphicDetectObjectExtFree(d);
  return result;
}

TEST(DetectObjectExt, CropsTheDocumentWithCutoffs) {
  const cv::Rect page(213, 161, 1167, 1655);  // A5 at 200 dpi
  cv::Mat picture = FullImage({1800, 2544}, page);
  Crop coarse, fine, cut;
  // The same picture is analysed without and with second detection to compare precision.
  ASSERT_EQ(RunExt(picture, false, 0, 0, &coarse), 0);
  ASSERT_EQ(RunExt(picture, true, 0, 0, &fine), 0);
  // Coarse: within the reduced picture's pixel; second detection: within a pixel.
  EXPECT_NEAR(coarse.left, page.x, 5);
  EXPECT_NEAR(coarse.left + coarse.width, page.br().x, 5);
  EXPECT_NEAR(fine.left, page.x, 1);
  EXPECT_NEAR(fine.top, page.y, 1);
  EXPECT_NEAR(fine.left + fine.width, page.br().x, 1);
  EXPECT_NEAR(fine.top + fine.height, page.br().y, 1);
  // 1 mm all round (8 px at 200 dpi) and 2 mm more on the left (16 px).
  ASSERT_EQ(RunExt(picture, true, 10, 20, &cut), 0);
  EXPECT_NEAR(cut.left, page.x + 8 + 16, 1);
  EXPECT_NEAR(cut.top, page.y + 8, 1);
  EXPECT_NEAR(cut.left + cut.width, page.br().x - 8, 1);

  // Desk only, with no page, so analysis finds nothing.
  cv::Mat empty(2544, 1800, CV_8UC3, cv::Scalar(70, 60, 50));
  Crop none;
  EXPECT_EQ(RunExt(empty, true, 0, 0, &none), kOVGErrorNoResult);
  OVGHandle d = 0;
  // A detector that was never analysed has no crop to give.
  ASSERT_EQ(OVGraphicDetectObjectExtCreate(&d), 0);
  int l, t, w, h;
  EXPECT_EQ(OVGraphicDetectObjectExtCalcCrop4DetectedObject(d, &l, &t, &w, &h), kOVGErrorNoResult);
  // The pair 30, 10 is rejected, unlike 0, 50 and 10, 50 above.
  EXPECT_EQ(OVGraphicDetectObjectExtSetCutoff(d, 30, 10), kOVGErrorArgument);
  OVGraphicDetectObjectExtFree(d);
}

TEST(Toolbox, RotateTurnsAboutTheRectangleCentre) {
  ASSERT_EQ(OVGTInit(), 0);
  // A second initialisation must also succeed.
  ASSERT_EQ(OVGTInit(), 0);
  cv::Mat source(200, 300, CV_8UC3, cv::Scalar::all(255));
  cv::line(source, {150, 20}, {150, 180}, cv::Scalar(0, 0, 0), 3);  // vertical through the centre
  cv::circle(source, {150, 40}, 6, cv::Scalar(0, 0, 255), -1);      // red mark at the top
  // Filled with 9 so untouched pixels can be told apart.
  cv::Mat destination(300, 300, CV_8UC3, cv::Scalar(9, 9, 9));
  const OVGTRect from{0, 0, 300, 200};
  const OVGTRect to{0, 50, 300, 250};
  ASSERT_EQ(OVGTRotate(300, 200, source.data, 300, 300, destination.data, 90.0, &from, &to), 0);
  // Counter-clockwise: the top mark goes to the left, the line becomes horizontal.
  cv::Mat red;
  cv::inRange(destination, cv::Scalar(0, 0, 200), cv::Scalar(60, 60, 255), red);
  const cv::Moments m = cv::moments(red, true);
  EXPECT_NEAR(m.m10 / m.m00, 149.5 - 59.5, 2);  // 59.5 above the centre -> 59.5 left of it
  // The mark lies on the source's vertical centre line, so after the turn its y is the target's
  // centre row.
  EXPECT_NEAR(m.m01 / m.m00, 50 + 99.5, 2);
  // Pixel (20, 20) is above the target rectangle and must keep its fill.
  EXPECT_EQ(destination.at<cv::Vec3b>(20, 20), cv::Vec3b(9, 9, 9));  // outside the rectangle
  // A null target rectangle is accepted.
  EXPECT_EQ(OVGTRotate(300, 200, source.data, 300, 300, destination.data, 10.0, &from, nullptr), 0);
  // A source rectangle wider than the 300-pixel source is rejected.
  const OVGTRect outside{0, 0, 400, 200};
  EXPECT_EQ(OVGTRotate(300, 200, source.data, 300, 300, destination.data, 10.0, &outside, nullptr),
            kOVGErrorArgument);
}

TEST(Toolbox, WarpPerspectiveMapsTheQuadrilateralOntoTheRectangle) {
  cv::Mat source(400, 400, CV_8UC3, cv::Scalar::all(200));
  // Corners in the order top-left, top-right, bottom-left, bottom-right, each marked by its own
  // colour.
  const OVGTPoint quad[4] = {{60, 50}, {340, 80}, {40, 350}, {360, 330}};
  const cv::Scalar colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 0, 255}};
  for (int i = 0; i < 4; ++i)
    cv::circle(source, {int(quad[i].x), int(quad[i].y)}, 5, colours[i], -1);
  cv::Mat destination(300, 200, CV_8UC3, cv::Scalar::all(0));
  const OVGTRect rect{0, 0, 200, 300};
  ASSERT_EQ(OVGTWarpPerspective(400, 400, source.data, 200, 300, destination.data, &rect, quad), 0);
  const cv::Point expected[4] = {{0, 0}, {199, 0}, {0, 299}, {199, 299}};
  for (int i = 0; i < 4; ++i) {
    // Each disc is uniform around its centre, so interpolation at the mapped corner pixel still
    // gives the exact colour.
    const cv::Vec3b p = destination.at<cv::Vec3b>(expected[i]);
    EXPECT_EQ(p, cv::Vec3b(colours[i][0], colours[i][1], colours[i][2])) << i;
  }
  // A null quadrilateral is rejected.
  EXPECT_EQ(OVGTWarpPerspective(400, 400, source.data, 200, 300, destination.data, &rect, nullptr),
            kOVGErrorArgument);
}

}  // namespace
