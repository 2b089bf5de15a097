// The text filter against its definition: tone table values, the ink mask of OpenCV's Gaussian
// adaptive threshold on real text pages and drawn pictures, stripes and unchanged cases.
#include "core/text_filter.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace core {
namespace {

namespace fs = std::filesystem;

fs::path TestData() { return fs::path(VIDORA_TEST_SOURCE_DIR) / ".." / "shared" / "testdata"; }

// A page with lines of dark strokes, a shaded band and a coloured patch: what a camera sees.
cv::Mat DrawnPage(int width, int height, int channels) {
  cv::Mat page(height, width, CV_8UC3, cv::Scalar(215, 225, 230));
  for (int y = 0; y < height; ++y) {
    const double shade = 0.75 + 0.25 * y / height;  // uneven light
    page.row(y) *= shade;
  }
  cv::rectangle(page, cv::Rect(width / 2, height / 3, width / 3, height / 5),
                cv::Scalar(60, 60, 200), cv::FILLED);
  for (int line = 0; line * 22 + 30 < height; ++line) {
    cv::putText(page, "The quick brown fox 0123 jumps", cv::Point(8, 30 + line * 22),
                cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(40, 35, 30), 1, cv::LINE_AA);
  }
  if (channels == 3) return page;
  cv::Mat grey;
  cv::cvtColor(page, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

struct NamedPicture {
  std::string name;
  cv::Mat grey;
};

// The printed and typewritten pages of the binarization set (DIBCO 2017 H11-H20, Nabuco), plus
// drawn pages; the real ones are skipped with a note when the data is not there.
std::vector<NamedPicture> TextPages(bool* realFound) {
  std::vector<NamedPicture> pictures;
  pictures.push_back({"drawn_portrait", DrawnPage(687, 916, 1)});
  pictures.push_back({"drawn_odd_height", DrawnPage(301, 203, 1)});
  *realFound = false;
  const fs::path folder = TestData() / "binarization" / "images";
  if (!fs::is_directory(folder)) return pictures;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().stem().string();
    const bool printed = name.rfind("DIBCO2017_H1", 0) == 0 || name == "DIBCO2017_H20" ||
                         name.rfind("Nabuco", 0) == 0 || name == "DIBCO2014_H07" ||
                         name == "DIBCO2009_H05";
    if (!printed) continue;
    cv::Mat grey = cv::imread(entry.path().string(), cv::IMREAD_GRAYSCALE);
    if (grey.empty()) continue;
    pictures.push_back({name, grey});
    *realFound = true;
  }
  return pictures;
}

TEST(TextFilterToneTable, FollowsTheContrastFormula) {
  const auto zero = TextFilterToneTable(0);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(zero[v], static_cast<int>(0.8 * v)) << v;
  const auto full = TextFilterToneTable(100);
  EXPECT_EQ(full[95], 253);
  EXPECT_EQ(full[94], 250);
  for (int v = 96; v < 256; ++v) EXPECT_EQ(full[v], 255) << v;
  const auto half = TextFilterToneTable(50);  // factor 0.8 / 0.65
  EXPECT_EQ(half[100], 123);
  EXPECT_EQ(half[207], 254);
  EXPECT_EQ(half[208], 255);
}

TEST(TextFilterBlockSize, IsOddAndAtLeastThree) {
  const std::pair<int, int> cases[] = {{25, 25}, {24, 25}, {41, 41}, {2, 3},
                                       {1, 3},   {0, 3},   {-5, 3},  {3, 3}};
  for (const auto& [requested, used] : cases) EXPECT_EQ(TextFilterBlockSize(requested), used);
}

// The mask must be OpenCV's Gaussian adaptive threshold of the boosted grey copy, pixel for
// pixel: ink becomes 20, everything else its table value.
TEST(TextFilter, GreyTextModeMarksExactlyOpenCvsInk) {
  bool realFound = false;
  const std::vector<NamedPicture> pictures = TextPages(&realFound);
  struct Settings {
    int blockSize;
    double offset;
    int boost;
    int contrast;
  };
  const Settings settings[] = {{25, 18.0, 65, 40}, {41, 12.0, 65, 0}, {31, 6.0, 100, 100}};
  for (const NamedPicture& picture : pictures) {
    for (const Settings& s : settings) {
      TextFilterParams params;
      params.contrast = s.contrast;
      params.filterMode = kTextFilterModeTextAndGraphic;
      params.blockSize = s.blockSize;
      params.brightnessBoost = s.boost;
      params.offset = s.offset;
      cv::Mat filtered = picture.grey.clone();
      ASSERT_TRUE(TextFilter(filtered, params));

      cv::Mat boosted, mask;
      picture.grey.convertTo(boosted, -1, s.boost / 100.0);
      cv::adaptiveThreshold(boosted, mask, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY,
                            s.blockSize, s.offset);
      const auto table = TextFilterToneTable(s.contrast);
      cv::Mat expected(picture.grey.size(), CV_8U);
      for (int y = 0; y < expected.rows; ++y) {
        for (int x = 0; x < expected.cols; ++x) {
          expected.at<std::uint8_t>(y, x) = mask.at<std::uint8_t>(y, x) == 0
                                                ? kTextFilterInkValue
                                                : table[picture.grey.at<std::uint8_t>(y, x)];
        }
      }
      EXPECT_EQ(cv::countNonZero(filtered != expected), 0)
          << picture.name << " block " << s.blockSize;
      // A text page really has ink, and not everywhere.
      const int ink = cv::countNonZero(mask == 0);
      EXPECT_GT(ink, 0) << picture.name;
      EXPECT_LT(ink, static_cast<int>(mask.total() / 2)) << picture.name;
    }
  }
  if (!realFound) GTEST_SKIP() << "../shared/testdata/binarization missing: drawn pages only";
}

// Left alone: contrast outside 0..100 and negative modes, at scale 1 exactly.
TEST(TextFilter, OutOfRangeContrastOrModeLeavesThePicture) {
  const cv::Mat colour = DrawnPage(120, 90, 3);
  const std::pair<int, int> cases[] = {{101, 3}, {-1, 3}, {50, -1}, {1000, 0}};
  for (const auto& [contrast, mode] : cases) {
    TextFilterParams params;
    params.contrast = contrast;
    params.filterMode = mode;
    params.blurring = true;
    cv::Mat picture = colour.clone();
    EXPECT_TRUE(TextFilter(picture, params));
    EXPECT_EQ(cv::norm(picture, colour, cv::NORM_INF), 0) << contrast << " " << mode;
  }
}

// Blurring on, text mode, a height that is not a multiple of 4: a colour picture keeps its last
// rows untouched; the threaded stripes and the single pass agree elsewhere in kind.
TEST(TextFilter, BlurredStripesLeaveTheRowsBelowTheFourthStripe) {
  const cv::Mat colour = DrawnPage(160, 103, 3);  // 103 = 4 * 25 + 3
  TextFilterParams params;
  params.contrast = 30;
  params.blurring = true;
  params.filterMode = kTextFilterModeTextAndGraphic;
  params.blockSize = 15;
  params.offset = 8;
  cv::Mat picture = colour.clone();
  ASSERT_TRUE(TextFilter(picture, params));
  EXPECT_EQ(cv::norm(picture.rowRange(100, 103), colour.rowRange(100, 103), cv::NORM_INF), 0);
  EXPECT_GT(cv::norm(picture.rowRange(0, 100), colour.rowRange(0, 100), cv::NORM_INF), 0);

  // One channel: the tone table covers every row; below the stripes the mask is the blurred
  // grey copy (never 0 on this light page), so those rows take their table value.
  cv::Mat grey = DrawnPage(160, 103, 1);
  const cv::Mat original = grey.clone();
  ASSERT_TRUE(TextFilter(grey, params));
  const auto table = TextFilterToneTable(params.contrast);
  for (int y = 100; y < 103; ++y) {
    for (int x = 0; x < grey.cols; ++x) {
      ASSERT_EQ(grey.at<std::uint8_t>(y, x), table[original.at<std::uint8_t>(y, x)])
          << x << "," << y;
    }
  }
}

// Colour: only the lightness moves. Ink turns dark, the red patch stays red.
TEST(TextFilter, ColourTextModeKeepsHue) {
  const cv::Mat colour = DrawnPage(687, 916, 3);
  for (const bool blurring : {false, true}) {
    TextFilterParams params;
    params.scaleFactor = 2;
    params.contrast = 40;
    params.blurring = blurring;
    params.filterMode = kTextFilterModeTextAndGraphic;
    params.blockSize = 25;
    params.brightnessBoost = 65;
    params.offset = 18.0;
    cv::Mat picture = colour.clone();
    ASSERT_TRUE(TextFilter(picture, params));
    const cv::Rect patch(687 / 2 + 20, 916 / 3 + 20, 40, 40);
    const cv::Scalar red = cv::mean(picture(patch));
    EXPECT_GT(red[2], red[0] + 60) << blurring;
    EXPECT_GT(red[2], red[1] + 60) << blurring;
    cv::Mat before, after;
    cv::cvtColor(colour, before, cv::COLOR_BGR2GRAY);
    cv::cvtColor(picture, after, cv::COLOR_BGR2GRAY);
    // Text strokes got darker on average, the paper brighter (contrast 40 lifts by 1.11).
    const cv::Mat ink = before < 100;
    EXPECT_LT(cv::mean(after, ink)[0], cv::mean(before, ink)[0]) << blurring;
    const cv::Mat paper = before > 180;
    EXPECT_GT(cv::mean(after, paper)[0], cv::mean(before, paper)[0]) << blurring;
  }
}

TEST(TextFilter, RefusesPicturesItCannotFilter) {
  cv::Mat deep(20, 20, CV_16UC1, cv::Scalar(1000));
  cv::Mat two(20, 20, CV_8UC2, cv::Scalar(10, 20));
  cv::Mat empty;
  TextFilterParams params;
  params.filterMode = kTextFilterModeTextAndGraphic;
  params.contrast = 50;
  for (cv::Mat* picture : {&deep, &two, &empty}) {
    const cv::Mat before = picture->clone();
    EXPECT_FALSE(TextFilter(*picture, params));
    if (!before.empty()) {
      EXPECT_EQ(cv::norm(*picture, before, cv::NORM_INF), 0);
    }
  }
  // Tiny pictures and a block size of 1 must not throw out of the filter.
  cv::Mat tiny(3, 2, CV_8UC3, cv::Scalar(100, 150, 200));
  params.blurring = true;
  params.blockSize = 1;
  EXPECT_TRUE(TextFilter(tiny, params));
}

}  // namespace
}  // namespace core

namespace core {
namespace {

// The blurred filter as written step by step on whole pictures: the scaled work picture, the
// boosted grey copy blurred as a whole, each of four stripes thresholded by OpenCV as a picture
// of its own, the tone table on the grey value or the Lab lightness, the scale back.
cv::Mat LiteralBlurredFilter(const cv::Mat& picture, const TextFilterParams& p) {
  cv::Mat work;
  cv::resize(picture, work, picture.size() * p.scaleFactor, 0, 0, cv::INTER_LINEAR);
  const bool textMode = p.filterMode == kTextFilterModeTextAndGraphic;
  const int stripeRows = work.rows / 4;
  cv::Mat mask;
  if (textMode) {
    if (work.channels() == 3) {
      cv::cvtColor(work, mask, cv::COLOR_BGR2GRAY);
    } else {
      mask = work.clone();
    }
    mask.convertTo(mask, -1, p.brightnessBoost / 100.0);
    cv::GaussianBlur(mask, mask, cv::Size(3, 3), 0);
    for (int i = 0; i < 4 && stripeRows > 0; ++i) {
      cv::Mat stripe = mask.rowRange(i * stripeRows, (i + 1) * stripeRows);
      cv::adaptiveThreshold(stripe, stripe, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY,
                            TextFilterBlockSize(p.blockSize), p.offset);
    }
  }
  const auto table = TextFilterToneTable(p.contrast);
  const auto map = [&](cv::Mat& channel, int step, const cv::Mat& rowsMask) {
    for (int y = 0; y < channel.rows; ++y) {
      for (int x = 0; x < channel.cols; ++x) {
        std::uint8_t& v = channel.ptr<std::uint8_t>(y)[x * step];
        v = textMode && rowsMask.at<std::uint8_t>(y, x) == 0 ? kTextFilterInkValue : table[v];
      }
    }
  };
  if (work.channels() == 1) {
    map(work, 1, mask);
  } else {
    for (int i = 0; i < 4 && stripeRows > 0; ++i) {
      cv::Mat stripe = work.rowRange(i * stripeRows, (i + 1) * stripeRows);
      cv::Mat lab;
      cv::cvtColor(stripe, lab, cv::COLOR_BGR2Lab);
      map(lab, 3, textMode ? mask.rowRange(i * stripeRows, (i + 1) * stripeRows) : cv::Mat());
      cv::cvtColor(lab, stripe, cv::COLOR_Lab2BGR);
    }
  }
  cv::Mat out;
  cv::resize(work, out, picture.size(), 0, 0, cv::INTER_LINEAR);
  return out;
}

// The filter works through the stripes in chunks of rows with halos; it must give exactly what
// filtering each stripe whole gives, at stripe, chunk and picture edges alike.
TEST(TextFilter, BlurredFilterEqualsTheWholeStripeFilter) {
  enum class Fill {
    kDrawn,
    kNoise,   // every pixel a colour of its own: the remembered tones keep missing
    kSparse,  // paper with a few dots: most columns decided without the mean, some not
    kFlat,    // one value everywhere
  };
  struct Case {
    int width, height, channels, scale, mode, block;
    Fill fill = Fill::kDrawn;
    double offset = 12.0;
  };
  const Case cases[] = {
      {687, 916, 3, 2, 3, 41},  // stripes of 458 work rows: chunk edges inside the stripes
      {301, 203, 3, 3, 3, 31},  // height not a multiple of 4, odd scale
      {320, 481, 1, 2, 3, 41},  // grey: the rows below the stripes are mapped as well
      {300, 400, 3, 2, 0, 41},  // no mask
      {97, 2, 3, 1, 3, 25},     // no stripe at all
      {211, 389, 3, 1, 3, 41},  // no scaling; quarters of the rows not whole bands
      {150, 97, 1, 3, 3, 31},   // grey at an odd scale, a single band per worker
      {640, 480, 3, 2, 3, 41, Fill::kNoise},
      {333, 257, 3, 1, 0, 25, Fill::kNoise},
      // Dots beside, on and between the edges of the column groups the threshold decides
      // together, at offsets that make ink of darker and of brighter pixels.
      {640, 300, 1, 2, 3, 41, Fill::kSparse},
      {640, 300, 3, 1, 3, 41, Fill::kSparse, 0.0},
      {500, 200, 1, 1, 3, 25, Fill::kSparse, -6.0},
      {400, 150, 1, 2, 3, 3, Fill::kSparse, 30.5},
      {300, 200, 1, 2, 3, 41, Fill::kFlat},
      {300, 200, 3, 2, 3, 41, Fill::kFlat, 0.0},  // every pixel at its mean: all ink
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " ch " +
                 std::to_string(c.channels) + " scale " + std::to_string(c.scale) + " mode " +
                 std::to_string(c.mode));
    TextFilterParams params;
    params.scaleFactor = c.scale;
    params.contrast = 50;
    params.blurring = true;
    params.filterMode = c.mode;
    params.blockSize = c.block;
    params.brightnessBoost = 65;
    params.offset = c.offset;
    cv::Mat page = DrawnPage(c.width, c.height, c.channels);
    if (c.fill == Fill::kNoise) cv::randu(page, 0, 256);
    if (c.fill == Fill::kFlat) page.setTo(cv::Scalar::all(200));
    if (c.fill == Fill::kSparse) {
      cv::randu(page, 196, 206);
      for (const int x : {0, 15, 16, 17, 31, 32, 40, 72, 105, 150, 257, 300, 301})
        for (const int y : {0, 37, 38, 74, 75, 76, 149}) {
          if (x < page.cols && y < page.rows) {
            cv::circle(page, {x, y}, (x + y) % 3, cv::Scalar::all(40 + (x * y) % 120), cv::FILLED);
          }
        }
    }
    const cv::Mat expected = LiteralBlurredFilter(page, params);
    cv::Mat filtered = page.clone();
    ASSERT_TRUE(TextFilter(filtered, params));
    EXPECT_EQ(cv::norm(filtered, expected, cv::NORM_INF), 0);
    cv::Mat target;
    ASSERT_TRUE(TextFilter(page, target, params));
    EXPECT_EQ(cv::norm(target, expected, cv::NORM_INF), 0);
  }
}

// The snapshot's call (scale 2, blurring, text mode) on real printed pages, grey and in a
// colour version with uneven tint, must give the literal filter's picture bit for bit.
TEST(TextFilter, BlurredFilterEqualsTheLiteralFilterOnRealPages) {
  bool realFound = false;
  const std::vector<NamedPicture> pages = TextPages(&realFound);
  TextFilterParams params;
  params.scaleFactor = 2;
  params.contrast = 50;
  params.blurring = true;
  params.filterMode = kTextFilterModeTextAndGraphic;
  params.blockSize = 41;
  params.brightnessBoost = 65;
  params.offset = 12.0;
  for (const NamedPicture& page : pages) {
    SCOPED_TRACE(page.name);
    cv::Mat colour;
    cv::cvtColor(page.grey, colour, cv::COLOR_GRAY2BGR);
    for (int y = 0; y < colour.rows; ++y) {
      colour.row(y) = colour.row(y).mul(cv::Scalar(0.9, 1.0, 0.8 + 0.2 * y / colour.rows));
    }
    for (const cv::Mat* picture : {&page.grey, static_cast<const cv::Mat*>(&colour)}) {
      const cv::Mat expected = LiteralBlurredFilter(*picture, params);
      cv::Mat target;
      ASSERT_TRUE(TextFilter(*picture, target, params));
      EXPECT_EQ(cv::norm(target, expected, cv::NORM_INF), 0) << picture->channels();
    }
  }
  if (!realFound) GTEST_SKIP() << "../shared/testdata/binarization missing: drawn pages only";
}

TEST(TextFilter, TwoPictureCallRefusesSharedPixels) {
  cv::Mat page = DrawnPage(64, 64, 3);
  TextFilterParams params;
  params.contrast = 50;
  params.blurring = true;
  params.filterMode = kTextFilterModeTextAndGraphic;
  cv::Mat same = page;
  EXPECT_FALSE(TextFilter(page, same, params));
  // Out of range: the target is the source unchanged.
  params.contrast = 101;
  cv::Mat target;
  ASSERT_TRUE(TextFilter(page, target, params));
  EXPECT_EQ(cv::norm(target, page, cv::NORM_INF), 0);
}

}  // namespace
}  // namespace core
