// The 5 x 5 median: its network of minimums and maximums on every pattern of zeros and ones
// (which holds it for all values), and the pictures against OpenCV's median.
#include <bitset>
#include <cstdint>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "median_filter.h"

namespace {

// 64 patterns at a time, one per bit: input i of pattern p is bit i of p. For zeros and ones
// the minimum is "and" and the maximum "or".
TEST(MedianFilter, NetworkGivesTheMedianOfEveryPatternOfZerosAndOnes) {
  auto lo = [](uint64_t a, uint64_t b) { return a & b; };
  auto hi = [](uint64_t a, uint64_t b) { return a | b; };
  uint64_t low[6];  // inputs 0..5 vary within a word
  for (int i = 0; i < 6; ++i) {
    low[i] = 0;
    for (int p = 0; p < 64; ++p) low[i] |= static_cast<uint64_t>((p >> i) & 1) << p;
  }
  uint64_t wrong = 0;
  for (uint32_t word = 0; word < (1u << 19); ++word) {
    uint64_t in[25];
    for (int i = 0; i < 25; ++i) in[i] = i < 6 ? low[i] : (word >> (i - 6) & 1) ? ~0ull : 0;
    uint64_t w[25];
    for (int j = 0; j < 5; ++j) {
      uint64_t* c = &w[5 * j];
      for (int k = 0; k < 5; ++k) c[k] = in[5 * j + k];
      ovgraphic::median::SortFive(c[0], c[1], c[2], c[3], c[4], lo, hi);
    }
    const uint64_t median = ovgraphic::median::MedianOfSortedColumns(w, lo, hi);
    uint64_t expected = 0;
    const int above = std::bitset<32>(word).count();  // ones among inputs 6..24
    for (int p = 0; p < 64; ++p)
      expected |= static_cast<uint64_t>(above + std::bitset<6>(p).count() >= 13) << p;
    wrong |= median ^ expected;
    if (wrong != 0) break;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(MedianFilter, MatchesOpenCvOnPicturesOfEverySize) {
  cv::RNG rng(7);
  const struct {
    int rows, cols, type;
  } cases[] = {{1, 1, CV_8UC1},   {2, 3, CV_8UC3},   {5, 4, CV_8UC1},    {6, 7, CV_8UC3},
               {17, 33, CV_8UC1}, {31, 6, CV_8UC3},  {40, 41, CV_8UC4},  {229, 171, CV_8UC3},
               {64, 64, CV_8UC3}, {12, 100, CV_8UC2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " type " << c.type);
    cv::Mat picture(c.rows, c.cols, c.type);
    rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
    // Smooth regions with noise and hard steps: many equal values as well as all different.
    cv::Mat smooth;
    cv::GaussianBlur(picture, smooth, {7, 7}, 3);
    smooth(cv::Rect(0, 0, c.cols / 2, c.rows)).setTo(cv::Scalar::all(rng.uniform(0, 256)));
    for (const cv::Mat& p : {picture, smooth}) {
      cv::Mat expected, got;
      cv::medianBlur(p, expected, 5);
      ovgraphic::MedianBlur5(p, got);
      ASSERT_EQ(got.type(), p.type());
      EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0);
      cv::Mat inPlace = p.clone();
      ovgraphic::MedianBlur5(inPlace, inPlace);
      EXPECT_EQ(cv::norm(inPlace, expected, cv::NORM_INF), 0);
    }
  }
}

}  // namespace
