// The tiled Gaussian adaptive threshold against cv::adaptiveThreshold itself, bit for bit: drawn
// pages, noise, steps, widths that end in every vector tail, pictures shorter and narrower than
// the block, row ranges inside a picture, and the text pages of the binarization set.
#include "core/gaussian_threshold.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace core {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  cv::Mat grey;
};

cv::Mat Noise(int width, int height, unsigned seed) {
  cv::Mat picture(height, width, CV_8UC1);
  cv::RNG random(seed);
  random.fill(picture, cv::RNG::UNIFORM, 0, 256);
  return picture;
}

// Paper with shading, text lines and a dark block after the 3 x 3 blur the filter applies, as
// the snapshot's work picture looks.
cv::Mat Page(int width, int height) {
  cv::Mat page(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) page.row(y).setTo(150 + 80 * y / height);
  cv::rectangle(page, cv::Rect(width / 2, height / 3, width / 4, height / 6), 40, cv::FILLED);
  for (int line = 0; line * 26 + 30 < height; ++line) {
    cv::putText(page, "Grey 0123 text, lines", cv::Point(5, 30 + line * 26),
                cv::FONT_HERSHEY_SIMPLEX, 0.7, 30, 2, cv::LINE_AA);
  }
  cv::GaussianBlur(page, page, cv::Size(3, 3), 0);
  return page;
}

// Flat areas, sharp steps and noise side by side: sums whose rounding order shows.
cv::Mat Steps(int width, int height) {
  cv::Mat picture = Noise(width, height, 7);
  for (int y = 0; y < height; ++y) {
    auto* row = picture.ptr<std::uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      if ((x / 13 + y / 9) % 3 == 0) row[x] = 250;
      if ((x / 13 + y / 9) % 3 == 1) row[x] = x % 17 < 4 ? 15 : 205;
    }
  }
  return picture;
}

std::vector<Case> DrawnCases() {
  std::vector<Case> cases{{"page", Page(700, 300)},
                          {"page_snapshot_width", Page(5256, 120)},
                          {"steps", Steps(333, 97)}};
  // Widths that leave 0..15 columns after the last group of 16, and very narrow ones.
  for (int width : {1, 2, 5, 8, 15, 16, 17, 40, 41, 63, 64 + 9, 128 + 15, 256 + 1, 300}) {
    cases.push_back({"noise_w" + std::to_string(width), Noise(width, 60, width)});
  }
  // Stripes shorter than the block.
  for (int height : {1, 2, 3, 19, 20, 21, 40}) {
    cases.push_back({"noise_h" + std::to_string(height), Noise(181, height, 100 + height)});
  }
  return cases;
}

// What the threshold must give rows [from, to) of `grey`: OpenCV's threshold of the whole.
cv::Mat Expected(const cv::Mat& grey, int blockSize, double offset, int from, int to) {
  cv::Mat expected;
  cv::adaptiveThreshold(grey, expected, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY,
                        blockSize, offset);
  return expected.rowRange(from, to).clone();
}

void ExpectSameMask(const cv::Mat& grey, int blockSize, double offset, int from, int to,
                    const std::string& what) {
  cv::Mat mask(to - from, grey.cols, CV_8UC1, cv::Scalar(77));
  GaussianThresholdRows(grey, from, blockSize, offset, mask);
  const cv::Mat expected = Expected(grey, blockSize, offset, from, to);
  const int differing = cv::countNonZero(mask != expected);
  EXPECT_EQ(differing, 0) << what << " block " << blockSize << " offset " << offset << " rows "
                          << from << ".." << to;
}

TEST(GaussianThreshold, MaskEqualsOpenCvsOnDrawnPicturesAndEveryTail) {
  if (!GaussianThresholdIsFast(41)) {
    std::cout << "note: this machine's OpenCV differs from the tiled pass; OpenCV's path is "
                 "what is compared here\n";
  }
  for (const Case& c : DrawnCases()) {
    for (int blockSize : {41, 25, 11, 3}) {
      for (double offset : {12.0, 0.0, -3.5}) {
        ExpectSameMask(c.grey, blockSize, offset, 0, c.grey.rows, c.name);
      }
    }
  }
}

TEST(GaussianThreshold, RowRangesEqualTheWholePicturesRows) {
  const cv::Mat grey = Steps(213, 150);
  // Ranges inside, at either edge, a single row, and ranges nearer an edge than the block's half.
  const std::pair<int, int> ranges[] = {{0, 150}, {21, 129}, {0, 1},    {149, 150},
                                        {5, 30},  {75, 76},  {140, 150}};
  for (const auto& [from, to] : ranges) ExpectSameMask(grey, 41, 12.0, from, to, "steps");
}

TEST(GaussianThreshold, OpenCvPathEqualsAdaptiveThreshold) {
  const cv::Mat grey = Page(301, 203);
  cv::Mat mask(grey.size(), CV_8UC1);
  GaussianThresholdRowsOpenCv(grey, 0, 41, 12.0, mask);
  EXPECT_EQ(cv::countNonZero(mask != Expected(grey, 41, 12.0, 0, grey.rows)), 0);
}

TEST(GaussianThreshold, MaskEqualsOpenCvsOnRealTextPages) {
  const fs::path folder =
      fs::path(VIDORA_TEST_SOURCE_DIR) / ".." / "shared" / "testdata" / "binarization" / "images";
  if (!fs::is_directory(folder)) {
    GTEST_SKIP() << "../shared/testdata/binarization missing: the real pages were not compared";
  }
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const cv::Mat grey = cv::imread(entry.path().string(), cv::IMREAD_GRAYSCALE);
    if (grey.empty()) continue;
    // The snapshot thresholds its pages at twice their size.
    cv::Mat work;
    cv::resize(grey, work, grey.size() * 2, 0, 0, cv::INTER_LINEAR);
    ExpectSameMask(work, 41, 12.0, 0, work.rows, entry.path().filename().string());
    ++compared;
  }
  EXPECT_GT(compared, 0) << "no readable picture in " << folder;
}

}  // namespace
}  // namespace core
