// Binarization: the document binarizer against ground truth on pages with print and thin pen
// lines under uneven light and a shadow (compared with one global threshold), a faint page and a
// page with show-through; the fast binarizer; the optimizer's region and its other filters.
#include <cstdio>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ovgraphic/ovgraphic.h"

namespace {

struct Page {
  cv::Mat picture;  // grey, as the camera delivers it
  cv::Mat ink;      // ground truth: 255 where ink lies
  cv::Mat thin;     // ground truth of the one-pixel strokes only
  cv::Mat back;     // where show-through from the back of the page lies (no ink)
};

// Reflectance of the paper's marks (paper 0.9); 0 for no show-through.
struct Marks {
  float ink = 0.25f;
  float hairline = 0.5f;
  float showThrough = 0.0f;
};

// Text-like strokes of several weights, faint one-pixel hairlines, under light that falls from 1.0
// to 0.5 across the page and a soft shadow band of a hand or the camera arm.
Page RenderPage(cv::Size size, unsigned seed, Marks marks = {}) {
  cv::RNG rng(seed);
  Page page;
  cv::Mat reflect(size, CV_32F, cv::Scalar(0.9f));
  page.ink = cv::Mat::zeros(size, CV_8UC1);
  page.thin = cv::Mat::zeros(size, CV_8UC1);
  page.back = cv::Mat::zeros(size, CV_8UC1);
  if (marks.showThrough > 0) {
    // The back's own lines of text, between the front's, seen blurred through the paper.
    cv::Mat back = cv::Mat::zeros(size, CV_8UC1);
    for (int y = 54; y < size.height - 40; y += 28) {
      for (int x = 60; x < size.width - 80; x += rng.uniform(30, 70)) {
        const int len = rng.uniform(10, 40);
        cv::rectangle(back, cv::Rect(x, y - 2, len, 3), cv::Scalar(255), -1);
        for (int sx = x; sx < x + len; sx += rng.uniform(5, 12))
          cv::rectangle(back, cv::Rect(sx, y - 9, 2, 9), cv::Scalar(255), -1);
      }
    }
    cv::Mat seen(size, CV_32F, cv::Scalar(0.9f));
    seen.setTo(marks.showThrough, back);
    cv::GaussianBlur(seen, seen, cv::Size(0, 0), 1.2);
    seen.copyTo(reflect);
    page.back = back;
  }
  for (int y = 40; y < size.height - 40; y += 28) {
    int x = 40;
    while (x < size.width - 80) {
      const int len = rng.uniform(10, 60);
      const int weight = rng.uniform(0, 3);  // 0: hairline, 1: 2 px, 2: 3 px
      if (weight == 0) {
        cv::line(page.thin, {x, y}, {x + len, y + rng.uniform(-3, 4)}, cv::Scalar(255), 1);
      } else {
        cv::rectangle(page.ink, cv::Rect(x, y - weight, len, weight + 1), cv::Scalar(255), -1);
        // letter stems
        for (int sx = x; sx < x + len; sx += rng.uniform(5, 12))
          cv::rectangle(page.ink, cv::Rect(sx, y - 10, weight, 10), cv::Scalar(255), -1);
      }
      x += len + rng.uniform(8, 20);
    }
  }
  // Printed ink, and hairlines that are faint as pencil lines, softened by the optics.
  cv::Mat front(size, CV_32F, cv::Scalar(0.9f));
  front.setTo(marks.ink, page.ink);
  front.setTo(marks.hairline, page.thin);
  page.ink |= page.thin;
  page.back.setTo(0, page.ink);
  cv::GaussianBlur(front, front, cv::Size(0, 0), 0.7);
  reflect = cv::min(reflect, front);
  cv::Mat light(size, CV_32F);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      double l = 1.0 - 0.5 * x / size.width;                                 // fall-off
      l *= 0.45 + 0.55 / (1 + std::exp(-(y - size.height * 0.65) / 12.0)) +  // shadow above
           0.0;
      light.at<float>(y, x) = static_cast<float>(l);
    }
  }
  cv::Mat value = reflect.mul(light) * 255.0;
  cv::Mat noise(size, CV_32F);
  rng.fill(noise, cv::RNG::NORMAL, 0, 3.0);
  value += noise;
  value.convertTo(page.picture, CV_8U);
  return page;
}

struct Score {
  double inkRecall;   // ink pixels found black
  double thinRecall;  // hairline pixels found black
  double paperFalse;  // paper pixels (away from ink) made black
};

Score Evaluate(const cv::Mat& binary, const Page& page) {
  cv::Mat black = binary == 0;
  cv::Mat nearInk;
  cv::dilate(page.ink, nearInk, cv::getStructuringElement(cv::MORPH_RECT, {5, 5}));
  cv::Mat paper = nearInk == 0;
  Score s;
  s.inkRecall =
      cv::countNonZero(black & page.ink) / std::max(1.0, double(cv::countNonZero(page.ink)));
  s.thinRecall =
      cv::countNonZero(black & page.thin) / std::max(1.0, double(cv::countNonZero(page.thin)));
  s.paperFalse = cv::countNonZero(black & paper) / std::max(1.0, double(cv::countNonZero(paper)));
  return s;
}

cv::Mat RunOptimizerBinarize(const cv::Mat& gray, cv::Rect roi = {}) {
  cv::Mat in = gray.clone(), out(gray.size(), CV_8UC1, cv::Scalar(77));
  OVGHandle src = 0, dst = 0, opt = 0;
  EXPECT_EQ(OVGraphicImageCreate(&src, in.cols, in.rows, 0, 8, kOVGLayoutGray, in.data, nullptr),
            0);
  EXPECT_EQ(OVGraphicImageCreate(&dst, out.cols, out.rows, 0, 8, kOVGLayoutGray, out.data, nullptr),
            0);
  EXPECT_EQ(OVGraphicOptimizerCreate(&opt), 0);
  EXPECT_EQ(OVGraphicOptimizerSetROI(opt, roi.x, roi.y, roi.width, roi.height), 0);
  int lo = 0, hi = 0;
  EXPECT_EQ(OVGraphicImageGetMinMax(src, &lo, &hi), 0);
  EXPECT_EQ(OVGraphicOptimizerBinarize(opt, src, dst, hi), 0);
  OVGraphicOptimizerFree(opt);
  OVGraphicImageFree(src);
  OVGraphicImageFree(dst);
  return out;
}

TEST(OptimizerBinarize, KeepsPrintAndPenLinesUnderUnevenLightAndShadow) {
  const Page page = RenderPage({1200, 900}, 11, {0.25f, 0.3f, 0.0f});
  const Score ours = Evaluate(RunOptimizerBinarize(page.picture), page);
  cv::Mat otsu;
  cv::threshold(page.picture, otsu, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  const Score global = Evaluate(otsu, page);
  std::printf("document binarizer: ink %.3f hairlines %.3f paper made black %.4f\n", ours.inkRecall,
              ours.thinRecall, ours.paperFalse);
  std::printf("global Otsu:        ink %.3f hairlines %.3f paper made black %.4f\n",
              global.inkRecall, global.thinRecall, global.paperFalse);
  EXPECT_GT(ours.inkRecall, 0.85);
  EXPECT_GT(ours.thinRecall, 0.85);
  EXPECT_LT(ours.paperFalse, 0.005);
  // One global threshold blackens the shadow or loses the strokes in it.
  EXPECT_TRUE(global.paperFalse > 0.05 || global.inkRecall < 0.8);
}

// All ink is faint (pencil, faded ink): the page's own ink level decides, so it survives whole.
TEST(OptimizerBinarize, KeepsAFaintPageWhole) {
  const Page page = RenderPage({1200, 900}, 12, {0.62f, 0.66f, 0.0f});
  const Score ours = Evaluate(RunOptimizerBinarize(page.picture), page);
  std::printf("faint page: ink %.3f hairlines %.3f paper made black %.4f\n", ours.inkRecall,
              ours.thinRecall, ours.paperFalse);
  EXPECT_GT(ours.inkRecall, 0.85);
  EXPECT_GT(ours.thinRecall, 0.8);
  // The sensor's noise reaches a third of this ink's depth: a few specks of it pass.
  EXPECT_LT(ours.paperFalse, 0.02);
}

// Show-through from the back forms lines of its own, blurred and far lighter than the front's
// print: it stays white. Faint marks that are the page's only ink are kept (above).
TEST(OptimizerBinarize, DropsShowThroughLighterThanThePrint) {
  const Page page = RenderPage({1200, 900}, 13, {0.25f, 0.25f, 0.72f});
  const cv::Mat out = RunOptimizerBinarize(page.picture);
  const Score ours = Evaluate(out, page);
  const double backBlack =
      cv::countNonZero((out == 0) & page.back) / std::max(1.0, double(cv::countNonZero(page.back)));
  std::printf("show-through page: ink %.3f, show-through made black %.3f\n", ours.inkRecall,
              backBlack);
  EXPECT_GT(ours.inkRecall, 0.85);
  EXPECT_LT(backBlack, 0.1);
}

// Solid dark areas far wider than the page's strokes, up to about a 25th of the page's short
// side (a code's modules, bold bars), stay black inside, under the same uneven light and shadow
// as the text around them.
TEST(OptimizerBinarize, KeepsSolidAreasBlackInside) {
  Page page = RenderPage({1200, 900}, 14, {0.25f, 0.3f, 0.0f});
  cv::Mat solid = cv::Mat::zeros(page.picture.size(), CV_8UC1);
  for (int y = 0; y < 6; ++y) {  // modules of a two-dimensional code, some of them joined
    for (int x = 0; x < 6; ++x) {
      if ((x * 7 + y * 3) % 5 < 3) {
        cv::rectangle(solid, cv::Rect(150 + 30 * x, 120 + 30 * y, 30, 30), cv::Scalar(255), -1);
      }
    }
  }
  for (int x = 700; x < 1000; x += 36) {  // bars
    cv::rectangle(solid, cv::Rect(x, 500, 22, 180), cv::Scalar(255), -1);
  }
  cv::Mat darker;
  page.picture.convertTo(darker, -1, 0.25);  // ink as dark as the print under the same light
  darker.copyTo(page.picture, solid);
  const cv::Mat out = RunOptimizerBinarize(page.picture);
  // The insides, away from the edges the optics soften.
  cv::Mat inside;
  cv::erode(solid, inside, cv::getStructuringElement(cv::MORPH_RECT, {7, 7}));
  const double blackInside =
      cv::countNonZero((out == 0) & inside) / std::max(1.0, double(cv::countNonZero(inside)));
  std::printf("solid areas: %.3f of their insides black\n", blackInside);
  EXPECT_GT(blackInside, 0.98);
  // The text around them is kept as before.
  EXPECT_GT(Evaluate(out, page).inkRecall, 0.85);
}

TEST(OptimizerBinarize, HonoursTheRegion) {
  const Page page = RenderPage({600, 400}, 3);
  const cv::Rect roi(100, 50, 300, 200);
  cv::Mat out = RunOptimizerBinarize(page.picture, roi);
  // Outside the region the destination gets the source unchanged.
  cv::Mat outside = cv::Mat::ones(page.picture.size(), CV_8UC1) * 255;
  outside(roi).setTo(0);
  cv::Mat diff;
  cv::absdiff(out, page.picture, diff);
  diff.setTo(0, outside == 0);
  EXPECT_EQ(cv::countNonZero(diff), 0);
  // Inside it is black and white.
  cv::Mat inside = out(roi);
  EXPECT_EQ(cv::countNonZero((inside != 0) & (inside != 255)), 0);
}

TEST(FastBinarize, ColourPreviewBecomesBlackAndWhite) {
  const Page page = RenderPage({687, 916}, 5);
  cv::Mat color;
  cv::cvtColor(page.picture, color, cv::COLOR_GRAY2BGR);
  OVGHandle bin = 0, image = 0;
  ASSERT_EQ(OVGraphicFastBinarizeCreate(&bin, 687, 916), 0);
  ASSERT_EQ(OVGraphicImageCreate(&image, 687, 916, 0, 24, kOVGLayoutBGR, color.data, nullptr), 0);
  ASSERT_EQ(OVGraphicFastBinarizeImage(bin, image), 0);
  std::vector<cv::Mat> channels;
  cv::split(color, channels);
  EXPECT_EQ(cv::countNonZero(channels[0] != channels[2]), 0);
  EXPECT_EQ(cv::countNonZero((channels[1] != 0) & (channels[1] != 255)), 0);
  const Score s = Evaluate(channels[1], page);
  std::printf("fast binarizer: ink %.3f hairlines %.3f paper made black %.4f\n", s.inkRecall,
              s.thinRecall, s.paperFalse);
  EXPECT_GT(s.inkRecall, 0.85);
  EXPECT_LT(s.paperFalse, 0.01);
  cv::Mat raw(10, 10, CV_8UC1);
  OVGHandle bayer = 0;
  ASSERT_EQ(OVGraphicImageCreate(&bayer, 10, 10, 0, 8, kOVGLayoutBayer, raw.data, nullptr), 0);
  EXPECT_EQ(OVGraphicFastBinarizeImage(bin, bayer), kOVGErrorFormat);
  OVGraphicImageFree(bayer);
  OVGraphicImageFree(image);
  OVGraphicFastBinarizeFree(bin);
}

// The rule at its edge: ink only where a level lies more than 12 below its 15 x 15 mean, the
// same in grey and colour pictures, on rows of whole vectors and a tail.
TEST(FastBinarize, InkIsMoreThanTheMarginBelowTheLocalMean) {
  for (const int width : {16, 45, 7}) {
    SCOPED_TRACE(width);
    cv::Mat gray(23, width, CV_8UC1);
    cv::RNG rng(width);
    // Levels close around the margin: many lie exactly 12 or 13 below their mean.
    rng.fill(gray, cv::RNG::UNIFORM, 84, 116);
    cv::Mat mean;
    cv::boxFilter(gray, mean, CV_16U, {15, 15}, {-1, -1}, true, cv::BORDER_REPLICATE);
    cv::Mat expected(gray.size(), CV_8UC1);
    int atTheEdge = 0;
    for (int y = 0; y < gray.rows; ++y) {
      for (int x = 0; x < width; ++x) {
        const int level = gray.at<uint8_t>(y, x), m = mean.at<uint16_t>(y, x);
        expected.at<uint8_t>(y, x) = level + 12 < m ? 0 : 255;
        atTheEdge += m - level == 12 || m - level == 13 ? 1 : 0;
      }
    }
    EXPECT_GT(atTheEdge, 0);
    OVGHandle bin = 0, grey = 0, colour = 0;
    ASSERT_EQ(OVGraphicFastBinarizeCreate(&bin, width, 23), 0);
    cv::Mat bgr;
    cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
    ASSERT_EQ(OVGraphicImageCreate(&grey, width, 23, 0, 8, kOVGLayoutGray, gray.data, nullptr), 0);
    ASSERT_EQ(OVGraphicImageCreate(&colour, width, 23, 0, 24, kOVGLayoutBGR, bgr.data, nullptr), 0);
    ASSERT_EQ(OVGraphicFastBinarizeImage(bin, grey), 0);
    ASSERT_EQ(OVGraphicFastBinarizeImage(bin, colour), 0);
    EXPECT_EQ(cv::norm(gray, expected, cv::NORM_INF), 0);
    cv::Mat colourExpected;
    cv::cvtColor(expected, colourExpected, cv::COLOR_GRAY2BGR);
    EXPECT_EQ(cv::norm(bgr, colourExpected, cv::NORM_INF), 0);
    OVGraphicImageFree(colour);
    OVGraphicImageFree(grey);
    OVGraphicFastBinarizeFree(bin);
  }
}

TEST(Optimizer, SmoothAndHighContrast) {
  const Page page = RenderPage({600, 400}, 9);
  cv::Mat color;
  cv::cvtColor(page.picture, color, cv::COLOR_GRAY2BGR);
  cv::Mat smooth(color.size(), CV_8UC3), gray = page.picture.clone();
  OVGHandle src = 0, dst = 0, g = 0, opt = 0;
  ASSERT_EQ(OVGraphicImageCreate(&src, 600, 400, 0, 24, kOVGLayoutBGR, color.data, nullptr), 0);
  ASSERT_EQ(OVGraphicImageCreate(&dst, 600, 400, 0, 24, kOVGLayoutBGR, smooth.data, nullptr), 0);
  ASSERT_EQ(OVGraphicImageCreate(&g, 600, 400, 0, 8, kOVGLayoutGray, gray.data, nullptr), 0);
  ASSERT_EQ(OVGraphicOptimizerCreate(&opt), 0);
  ASSERT_EQ(OVGraphicOptimizerSmooth(opt, src, dst, 230), 0);
  // Noise on the paper goes down.
  cv::Mat a, b;
  cv::Scalar meanIn, sdIn, meanOut, sdOut;
  const cv::Rect paper(300, 295, 60, 12);  // between two lines of text
  cv::Mat clear;
  cv::dilate(page.ink, clear, cv::getStructuringElement(cv::MORPH_RECT, {7, 7}));
  clear = clear == 0;
  cv::meanStdDev(color(paper), meanIn, sdIn, clear(paper));
  cv::meanStdDev(smooth(paper), meanOut, sdOut, clear(paper));
  EXPECT_LT(sdOut[0], sdIn[0] * 0.8);
  // High contrast in place: the shadowed paper comes up to nearly white, ink stays dark.
  ASSERT_EQ(OVGraphicOptimizerFilterHighContrast(opt, g, src, src, 230), 0);
  cv::Mat shadowPaper = (page.ink == 0);
  shadowPaper(cv::Rect(0, 200, 600, 200)).setTo(0);  // the shadow is in the upper part
  cv::Mat out;
  cv::cvtColor(color, out, cv::COLOR_BGR2GRAY);
  const cv::Mat strokes = page.ink & (page.thin == 0);
  const double ratioBefore =
      cv::mean(page.picture, strokes)[0] / cv::mean(page.picture, page.ink == 0)[0];
  const double paperAfter = cv::mean(out, shadowPaper)[0];
  const double inkAfter = cv::mean(out, strokes)[0];
  EXPECT_GT(paperAfter, 225);
  EXPECT_LT(inkAfter, 0.5 * paperAfter);
  // Lifting the paper does not wash out the ink: the ink-to-paper ratio gets smaller.
  EXPECT_LT(inkAfter / cv::mean(out, page.ink == 0)[0], ratioBefore);
  // A destination of another size is refused.
  cv::Mat small(10, 10, CV_8UC3);
  OVGHandle tiny = 0;
  ASSERT_EQ(OVGraphicImageCreate(&tiny, 10, 10, 0, 24, kOVGLayoutBGR, small.data, nullptr), 0);
  EXPECT_EQ(OVGraphicOptimizerSmooth(opt, src, tiny, 230), kOVGErrorFormat);
  EXPECT_EQ(OVGraphicOptimizerSetROI(opt, -1, 0, 5, 5), kOVGErrorArgument);
  for (OVGHandle h : {src, dst, g, tiny}) OVGraphicImageFree(h);
  OVGraphicOptimizerFree(opt);
}

}  // namespace
