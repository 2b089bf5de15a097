// The detectors' building blocks that have a plain definition to hold them to: the
// paper-likeness picture (computed with vector instructions) and Otsu's split over a range.
#include <algorithm>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "otsu.h"
#include "paper_segmentation.h"

namespace {

// The definition, pixel by pixel: grey less half the saturation, clipped at 0, then a 3 x 3
// Gaussian.
cv::Mat PlainPaperFeature(const cv::Mat& bgr) {
  cv::Mat feature(bgr.size(), CV_8UC1);
  for (int y = 0; y < bgr.rows; ++y) {
    for (int x = 0; x < bgr.cols; ++x) {
      const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
      const int lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
      const int grey = (p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8;
      feature.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(grey - (hi - lo) / 2);
    }
  }
  cv::GaussianBlur(feature, feature, cv::Size(3, 3), 0);
  return feature;
}

TEST(PaperFeature, EqualsItsDefinitionForEveryColourAndWidth) {
  cv::RNG rng(916);
  // Widths around the vector lengths, so that whole vectors and every tail length occur; the
  // extremes (pure colours, black, white) are where a 16-bit sum or a subtraction would wrap.
  for (int width : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 687}) {
    cv::Mat bgr(9, width, CV_8UC3);
    rng.fill(bgr, cv::RNG::UNIFORM, 0, 256);
    bgr.at<cv::Vec3b>(0, 0) = {255, 255, 255};
    bgr.at<cv::Vec3b>(1, width - 1) = {0, 0, 255};
    bgr.at<cv::Vec3b>(2, width / 2) = {255, 0, 0};
    const cv::Mat expected = PlainPaperFeature(bgr);
    const cv::Mat actual = ovgraphic::PaperFeature(bgr);
    EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0) << "width " << width;
  }
}

TEST(PaperFeature, OfARegionEqualsThatRegionOfTheWholeFeature) {
  cv::RNG rng(4711);
  cv::Mat bgr(57, 83, CV_8UC3);
  rng.fill(bgr, cv::RNG::UNIFORM, 0, 256);
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  // Inside, on each border and corner (where the blur mirrors), one pixel wide or tall, whole.
  const cv::Rect regions[] = {{20, 10, 30, 25}, {0, 5, 7, 40}, {76, 0, 7, 57}, {10, 0, 50, 1},
                              {5, 56, 70, 1},   {0, 0, 1, 1},  {82, 56, 1, 1}, {40, 20, 1, 30},
                              {0, 0, 83, 57},   {30, 30, 0, 0}};
  for (const cv::Mat& picture : {bgr, grey}) {
    const cv::Mat whole = ovgraphic::PaperFeature(picture);
    for (const cv::Rect& r : regions) {
      const cv::Mat part = ovgraphic::PaperFeature(picture, r);
      ASSERT_EQ(part.size(), r.size()) << r;
      if (r.empty()) continue;
      EXPECT_EQ(cv::norm(part, whole(r), cv::NORM_INF), 0)
          << r << " of a picture with " << picture.channels() << " channels";
    }
  }
}

TEST(OtsuLevel, SplitsBetweenTheModesOfTheGivenRange) {
  ovgraphic::Histogram256 histogram{};
  histogram[20] = 500;   // dark desk
  histogram[90] = 300;   // shadowed paper
  histogram[200] = 800;  // lit paper
  histogram[250] = 50;   // glare
  const struct {
    int from, to, low, high;  // the level lies in [low, high)
  } cases[] = {
      {0, 256, 90, 200},    // the two big modes apart
      {0, 91, 20, 90},      // below the first split: desk against shadow
      {91, 256, 200, 250},  // above it: paper against glare
      {30, 80, 30, 31},     // an empty range answers its start
  };
  for (const auto& c : cases) {
    const int level = ovgraphic::OtsuLevel(histogram, c.from, c.to);
    EXPECT_GE(level, c.low) << c.from << ".." << c.to;
    EXPECT_LT(level, c.high) << c.from << ".." << c.to;
  }
  cv::Mat picture(1, 4, CV_8UC1);
  picture.at<uint8_t>(0, 0) = 7;
  picture.at<uint8_t>(0, 1) = 7;
  picture.at<uint8_t>(0, 2) = 255;
  picture.at<uint8_t>(0, 3) = 0;
  const ovgraphic::Histogram256 counted = ovgraphic::CountLevels(picture);
  EXPECT_EQ(counted[7], 2u);
  EXPECT_EQ(counted[255], 1u);
  EXPECT_EQ(counted[0], 1u);
  // Rows of whole blocks of pixels and a tail, levels repeated next door and all different.
  cv::Mat levels(29, 53, CV_8UC1);
  cv::RNG(3).fill(levels, cv::RNG::UNIFORM, 0, 256);
  levels(cv::Rect(5, 3, 40, 20)).setTo(200);
  ovgraphic::Histogram256 plain{};
  for (int y = 0; y < levels.rows; ++y)
    for (int x = 0; x < levels.cols; ++x) ++plain[levels.at<uint8_t>(y, x)];
  EXPECT_TRUE(ovgraphic::CountLevels(levels) == plain);
}

}  // namespace
