// The vector remap against OpenCV's own, byte for byte.
#include "bilinear_remap.h"

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace ovgraphic {
namespace {

struct Case {
  const char* name;
  cv::Size source;
  cv::Size output;
  double angle;  // degrees the output is turned against the source
  double scale;  // source pixels per output pixel
};

// Maps that turn and shrink, reach past every edge of the source and hit many fractions.
void MakeMaps(const Case& c, cv::Mat* xy, cv::Mat* fraction) {
  cv::Mat mapX(c.output, CV_32F), mapY(c.output, CV_32F);
  const double a = c.angle * CV_PI / 180, cs = std::cos(a) * c.scale, sn = std::sin(a) * c.scale;
  for (int y = 0; y < c.output.height; ++y) {
    for (int x = 0; x < c.output.width; ++x) {
      const double dx = x - c.output.width / 2.0, dy = y - c.output.height / 2.0;
      mapX.at<float>(y, x) = static_cast<float>(c.source.width / 2.0 + cs * dx - sn * dy);
      mapY.at<float>(y, x) = static_cast<float>(c.source.height / 2.0 + sn * dx + cs * dy);
    }
  }
  cv::convertMaps(mapX, mapY, *xy, *fraction, CV_16SC2);
}

TEST(BilinearRemap, GivesOpenCvsBytes) {
  const Case cases[] = {
      {"preview-like, turned, edges inside", {1374, 1832}, {687, 916}, 3.5, 1.9},
      {"larger than the source, every edge crossed", {97, 61}, {160, 120}, -20, 0.8},
      {"one-pixel source row", {40, 1}, {50, 7}, 2, 1.0},
      {"one-pixel source column", {1, 33}, {9, 40}, 0, 1.0},
      {"two by two", {2, 2}, {17, 13}, 45, 0.15},
      {"odd widths, quarter turn", {333, 211}, {211, 333}, 90, 1.0},
  };
  cv::RNG rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat src(c.source, CV_8UC3);
    rng.fill(src, cv::RNG::UNIFORM, 0, 256);
    cv::Mat xy, fraction, expected, own, chosen;
    MakeMaps(c, &xy, &fraction);
    cv::remap(src, expected, xy, fraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
              cv::Scalar::all(0));
    RemapBgrLinear(src, xy, fraction, chosen);
    EXPECT_EQ(cv::norm(expected, chosen, cv::NORM_INF), 0);
    if (RemapBgrLinearOwn(src, xy, fraction, own)) {
      EXPECT_EQ(cv::norm(expected, own, cv::NORM_INF), 0);
    }
  }
#if defined(__x86_64__)
  // On a processor with eight-lane vectors the own code must have passed its first-use check;
  // a fall-back there would hide a fault in it.
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_TRUE(BgrRemapIsOwn());
  }
#endif
}

}  // namespace
}  // namespace ovgraphic
