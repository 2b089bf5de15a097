// Histograms: channel summits of Bayer, colour and grey pictures, noise detection, brightness
// suggestion and status, chart drawing and the order of calls.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ovgraphic/ovgraphic.h"

namespace {

struct Image {
  cv::Mat pixels;
  OVGHandle handle = 0;
  Image(cv::Mat m, int layout) : pixels(std::move(m)) {
    EXPECT_EQ(OVGraphicImageCreate(&handle, pixels.cols, pixels.rows, 0, pixels.channels() * 8,
                                   layout, pixels.data, nullptr),
              0);
  }
  ~Image() { OVGraphicImageFree(handle); }
};

struct Histogram {
  OVGHandle handle = 0;
  Histogram() { EXPECT_EQ(OVGraphicHistogramCreate(&handle, 7750), 0); }
  ~Histogram() { OVGraphicHistogramFree(handle); }
  void Run(const Image& image, int flatten = 10) {
    ASSERT_EQ(OVGraphicHistogramBuild(handle, image.handle), 0);
    ASSERT_EQ(OVGraphicHistogramFlattenAllChannels(handle, flatten), 0);
    ASSERT_EQ(OVGraphicHistogramSearchForMaximas(handle), 0);
  }
  std::array<int, 5> Summits() {
    std::uint8_t r = 0, g = 0, g2 = 0, b = 0, k = 0;
    EXPECT_EQ(OVGraphicHistogramGetWhiteSummitRed(handle, &r), 0);
    EXPECT_EQ(OVGraphicHistogramGetWhiteSummitGreen(handle, &g), 0);
    EXPECT_EQ(OVGraphicHistogramGetWhiteSummitGreen2(handle, &g2), 0);
    EXPECT_EQ(OVGraphicHistogramGetWhiteSummitBlue(handle, &b), 0);
    EXPECT_EQ(OVGraphicHistogramGetWhiteSummitGray(handle, &k), 0);
    return {r, g, g2, b, k};
  }
};

// A Bayer preview of a paper (G 200, R 150, B 120, G2 190) on a dark desk, with noise.
cv::Mat BayerPaper(double scale = 1.0) {
  cv::Mat raw(686, 916, CV_8UC1);
  cv::RNG rng(5);
  for (int y = 0; y < raw.rows; ++y) {
    for (int x = 0; x < raw.cols; ++x) {
      const bool paper = x > 200 && x < 700 && y > 150 && y < 550;
      const int pos = (y & 1) * 2 + (x & 1);
      static const double kPaper[4] = {200, 150, 120, 190};  // G, R, B, G2 positions
      const double v = (paper ? kPaper[pos] : 45) * scale + rng.gaussian(2.0);
      raw.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(v);
    }
  }
  return raw;
}

TEST(Histogram, WhiteSummitsOfABayerPicture) {
  Image raw(BayerPaper(), kOVGLayoutBayer);
  Histogram h;
  h.Run(raw);
  const auto s = h.Summits();
  EXPECT_NEAR(s[0], 150, 3);  // red
  EXPECT_NEAR(s[1], 200, 3);  // green
  EXPECT_NEAR(s[2], 190, 3);  // green2
  EXPECT_NEAR(s[3], 120, 3);  // blue
  EXPECT_NEAR(s[4], (77 * 150 + 75 * 200 + 75 * 190 + 29 * 120) / 256, 4);
}

TEST(Histogram, ColourAndGreyPictures) {
  cv::Mat color(300, 400, CV_8UC3, cv::Scalar(40, 40, 40));
  color(cv::Rect(100, 50, 200, 200)).setTo(cv::Scalar(180, 210, 230));
  Image c(color, kOVGLayoutBGR);
  Histogram h;
  h.Run(c, 20);
  auto s = h.Summits();
  EXPECT_NEAR(s[0], 230, 3);
  EXPECT_NEAR(s[1], 210, 3);
  EXPECT_EQ(s[1], s[2]);  // a colour picture has one green
  EXPECT_NEAR(s[3], 180, 3);

  cv::Mat gray(300, 400, CV_8UC1, cv::Scalar(30));
  gray(cv::Rect(0, 0, 200, 300)).setTo(170);
  Image g(gray, kOVGLayoutGray);
  h.Run(g);
  s = h.Summits();
  for (int v : s) EXPECT_NEAR(v, 170, 3);
}

// Paper in every other cell (Bayer) or pixel column only, desk in the rest: every column of a
// row is counted, whichever neighbour it has.
TEST(Histogram, PaperInAlternateColumnsIsCounted) {
  cv::Mat raw = BayerPaper();
  for (int y = 0; y < raw.rows; ++y)
    for (int x = 0; x < raw.cols; ++x)
      if (((x >> 1) & 1) == 0) raw.at<uint8_t>(y, x) = 45;
  cv::Mat colour(300, 400, CV_8UC3, cv::Scalar(40, 40, 40)),
      gray(300, 400, CV_8UC1, cv::Scalar(30));
  for (int x = 1; x < 400; x += 2) {
    colour.col(x).setTo(cv::Scalar(180, 210, 230));
    gray.col(x).setTo(170);
  }
  struct Case {
    cv::Mat picture;
    int layout;
    std::array<int, 5> summits;  // red, green, green2, blue, grey
  } cases[] = {
      {raw,
       kOVGLayoutBayer,
       {150, 200, 190, 120, (77 * 150 + 75 * 200 + 75 * 190 + 29 * 120) / 256}},
      {colour, kOVGLayoutBGR, {230, 210, 210, 180, (29 * 180 + 150 * 210 + 77 * 230) / 256}},
      {gray, kOVGLayoutGray, {170, 170, 170, 170, 170}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    Image image(c.picture, c.layout);
    Histogram h;
    h.Run(image);
    const auto s = h.Summits();
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(s[k], c.summits[k], 4) << "channel " << k;
  }
}

TEST(Histogram, NoiseDetectionIgnoresAFewStrayPixels) {
  cv::Mat gray(400, 400, CV_8UC1, cv::Scalar(30));
  gray(cv::Rect(50, 50, 250, 250)).setTo(180);
  // A handful of hot pixels (0.02 % of the picture) form a lone peak near white.
  for (int i = 0; i < 32; ++i) gray.at<uint8_t>(10 + i, 380) = 250;
  Image g(gray, kOVGLayoutGray);
  Histogram h;
  int enabled = -1;
  ASSERT_EQ(OVGraphicHistogramGetNoiseDetection(h.handle, &enabled), 0);
  EXPECT_EQ(enabled, 1);
  h.Run(g, 1);
  EXPECT_NEAR(h.Summits()[4], 180, 1);
  ASSERT_EQ(OVGraphicHistogramSetNoiseDetection(h.handle, 0), 0);
  h.Run(g, 1);
  EXPECT_EQ(h.Summits()[4], 250);
}

TEST(Histogram, BrightnessSuggestionAndStatus) {
  struct Case {
    int paper;  // grey level of the paper
    int step;
    bool jump;
    int suggestion;
    int status;
  };
  const Case cases[] = {
      {200, 13, false, 100, 0},  // on target: keep
      {100, 10, false, 13, -1},  // twice too dark: at most three steps at a time
      {100, 10, true, 20, -1},   // after a jump position: straight to twice the light
      {240, 12, false, 10, 1},   // too bright: 12 * 200 / 240
      {255, 9, true, 6, 1},      // saturated: a third down
      {60, 27, false, 100, -1},  // dark at the top step: nothing left to give
  };
  for (const Case& c : cases) {
    cv::Mat gray(300, 300, CV_8UC1, cv::Scalar(20));
    gray(cv::Rect(50, 50, 200, 200)).setTo(c.paper);
    Image g(gray, kOVGLayoutGray);
    Histogram h;
    if (c.jump) {
      ASSERT_EQ(OVGraphicHistogramSetJumpToPos(h.handle, c.step), 0);
    }
    h.Run(g);
    int suggestion = -1, status = -9;
    ASSERT_EQ(OVGraphicHistogramGetBrightnessSuggestion(h.handle, 7750, c.step, &suggestion), 0);
    ASSERT_EQ(OVGraphicHistogramGetStatusBrightness(h.handle, &status), 0);
    EXPECT_EQ(suggestion, c.suggestion) << "paper " << c.paper << " step " << c.step;
    EXPECT_EQ(status, c.status) << "paper " << c.paper;
  }
}

TEST(Histogram, QueriesNeedTheEarlierSteps) {
  Histogram h;
  std::uint8_t summit = 7;
  EXPECT_EQ(OVGraphicHistogramGetWhiteSummitRed(h.handle, &summit), kOVGErrorNoResult);
  EXPECT_EQ(summit, 7);
  EXPECT_EQ(OVGraphicHistogramFlattenAllChannels(h.handle, 10), kOVGErrorNoResult);
  EXPECT_EQ(OVGraphicHistogramSearchForMaximas(h.handle), kOVGErrorNoResult);
  EXPECT_EQ(OVGraphicHistogramFlattenAllChannels(h.handle, 0), kOVGErrorArgument);
  OVGHandle other = 0;
  EXPECT_EQ(OVGraphicHistogramCreate(&other, 1234), kOVGErrorArgument);
  EXPECT_EQ(OVGraphicHistogramFree(424242), kOVGErrorHandle);
}

TEST(Histogram, DrawChartDrawsTheFlaggedChannels) {
  Image raw(BayerPaper(), kOVGLayoutBayer);
  Histogram h;
  h.Run(raw);
  cv::Mat chart(120, 260, CV_8UC3);
  Image c(chart, kOVGLayoutBGR);
  auto count = [&](cv::Scalar lo, cv::Scalar hi) {
    cv::Mat m;
    cv::inRange(chart, lo, hi, m);
    return cv::countNonZero(m);
  };
  ASSERT_EQ(OVGraphicHistogramDrawChart(h.handle, c.handle, 7750, 1), 0);  // red only
  const int red = count({0, 0, 150}, {80, 80, 255});
  const int blue = count({150, 0, 0}, {255, 80, 80});
  EXPECT_GT(red, 100);
  EXPECT_EQ(blue, 0);
  ASSERT_EQ(OVGraphicHistogramDrawChart(h.handle, c.handle, 7750, 8), 0);  // blue only
  EXPECT_GT(count({150, 0, 0}, {255, 80, 80}), 100);
  EXPECT_EQ(count({0, 0, 150}, {80, 80, 255}), 0);
  ASSERT_EQ(OVGraphicHistogramDrawChart(h.handle, c.handle, 7750, 0), 0);  // only the frame
  EXPECT_EQ(count({0, 0, 0}, {255, 255, 100}) + count({0, 0, 150}, {80, 80, 255}), 0);
  EXPECT_EQ(OVGraphicHistogramDrawChart(h.handle, c.handle, 7750, 16), kOVGErrorArgument);
}

}  // namespace
