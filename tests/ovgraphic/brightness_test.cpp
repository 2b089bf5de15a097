// Brightness: register values per step follow the sensor's response, the correction evens out
// the light of the camera head, the spread reaches the white level.
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "gain_multiply.h"
#include "ovgraphic/ovgraphic.h"
#include "spread_both.h"

namespace {

// The sensor's gain: fine gain in 1/64, doubling stages in bits 10 and 11, digital gain above.
double GainFactor(int gain) {
  double f = std::max(gain & 0x7F, 1) / 64.0;
  if (gain & 0x400) f *= 2;
  if (gain & 0x800) f *= 2;
  return f * std::max((gain >> 12) & 0xF, 1);
}

TEST(Brightness, RegisterValuesPerStep) {
  struct Case {
    int frequency, step, exposure, gain;
  };
  const Case cases[] = {{50, 13, 1300, 0x1040}, {60, 1, 120, 0x1040},   {50, 0, 100, 0x1040},
                        {50, 27, 2000, 0x1056}, {60, 30, 2400, 0x1060}, {50, 60, 2000, 0x1460}};
  for (const Case& c : cases) {
    int exposure = -1, gain = -1;
    ASSERT_EQ(OVGraphicBrightnessGetValue2(&exposure, 7750, c.frequency, 0, c.step), 0);
    ASSERT_EQ(OVGraphicGainGetValue(&gain, 7750, 0, c.step), 0);
    EXPECT_EQ(exposure, c.exposure) << c.step;
    EXPECT_EQ(gain, c.gain) << c.step;
  }
  // The light the sensor collects grows in proportion to the step.
  for (int step = 2; step <= 60; ++step) {
    int exposure = 0, gain = 0;
    OVGraphicBrightnessGetValue2(&exposure, 7756, 50, 0, step);
    OVGraphicGainGetValue(&gain, 7756, 0, step);
    EXPECT_NEAR(exposure * GainFactor(gain) / (100.0 * step), 1.0, 0.02) << step;
  }
  int v = 0;
  EXPECT_EQ(OVGraphicBrightnessGetValue2(&v, 7750, 55, 0, 13), kOVGErrorArgument);
  EXPECT_EQ(OVGraphicBrightnessGetValue2(&v, 8000, 50, 0, 13), kOVGErrorArgument);
  EXPECT_EQ(OVGraphicGainGetValue(&v, 7750, 0, 61), kOVGErrorArgument);
}

// A white page under the camera head: room light plus the LED above a point 40 mm from the
// centre towards the top, from 420 mm height (irradiance with the cube of the cosine).
cv::Mat LitPage(cv::Size size, bool led, double areaW) {
  cv::Mat page(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const double mx = ((x + 0.5) / size.width - 0.5) * areaW;
      const double my = ((y + 0.5) / size.height - 0.5) * 325.0;
      const double h2 = 420.0 * 420.0;
      double l =
          0.45 + (led ? 0.55 * std::pow(h2 / (h2 + mx * mx + (my + 40) * (my + 40)), 1.5) : 0);
      page.at<cv::Vec3b>(y, x) = cv::Vec3b::all(cv::saturate_cast<uint8_t>(200 * l));
    }
  }
  return page;
}

double Unevenness(const cv::Mat& page) {
  cv::Mat gray;
  cv::cvtColor(page, gray, cv::COLOR_BGR2GRAY);
  double lo, hi;
  cv::minMaxLoc(gray, &lo, &hi);
  return (hi - lo) / hi;
}

TEST(BrightnessCorrection, EvensOutTheLightOfTheHead) {
  for (int model : {7750, 7756}) {
    const bool landscape = model == 7756;
    const cv::Size size = landscape ? cv::Size(916, 687) : cv::Size(687, 916);
    cv::Mat page = LitPage(size, true, landscape ? 460 : 230);
    const double before = Unevenness(page);
    OVGHandle correction = 0, image = 0;
    ASSERT_EQ(OVGraphicBrightnessCorrectionCreate(&correction), 0);
    ASSERT_EQ(OVGraphicImageCreate(&image, size.width, size.height, 0, 24, kOVGLayoutBGR, page.data,
                                   nullptr),
              0);
    EXPECT_EQ(OVGraphicBrightnessCorrectionImage2(correction, image, 13, 1, 0), kOVGErrorNoResult);
    ASSERT_EQ(OVGraphicBrightnessCorrectionInitCor(correction, size.width, size.height), 0);
    ASSERT_EQ(OVGraphicBrightnessCorrectionInitMatrix2(correction, model, 1, 0, 0), 0);
    ASSERT_EQ(OVGraphicBrightnessCorrectionImage2(correction, image, 13, 1, 0), 0);
    const double after = Unevenness(page);
    EXPECT_GT(before, 0.15) << model;
    EXPECT_LT(after, 0.06) << model;

    // Spread: the paper white to 255; with a spread factor the dark end is clipped.
    ASSERT_EQ(OVGraphicBrightnessSpreadImage(correction, image, 255), 0);
    EXPECT_GT(cv::mean(page)[0], 240);
    cv::Mat dark(size, CV_8UC3, cv::Scalar::all(40));
    dark(cv::Rect(100, 100, 300, 300)).setTo(cv::Scalar::all(200));
    OVGHandle darkImage = 0;
    ASSERT_EQ(OVGraphicImageCreate(&darkImage, size.width, size.height, 0, 24, kOVGLayoutBGR,
                                   dark.data, nullptr),
              0);
    ASSERT_EQ(OVGraphicBrightnessCorrectionSetSpreadFactor(correction, 20), 0);
    ASSERT_EQ(OVGraphicBrightnessSpreadImage(correction, darkImage, 255), 0);
    EXPECT_EQ(dark.at<cv::Vec3b>(10, 10)[0], 0);
    EXPECT_EQ(dark.at<cv::Vec3b>(200, 200)[0], 255);
    EXPECT_EQ(OVGraphicBrightnessCorrectionSetSpreadFactor(correction, 101), kOVGErrorArgument);
    OVGraphicImageFree(darkImage);
    OVGraphicImageFree(image);
    OVGraphicBrightnessCorrectionFree(correction);
  }
}

// The correction's multiplication works several samples at a time; it must give what one
// sample after the other gives, ties and saturation included, at every width's tail.
TEST(BrightnessCorrection, GainMultiplicationIsTheSampleBySampleProduct) {
  cv::RNG random(7750);
  for (const cv::Size size : {cv::Size(687, 916), cv::Size(37, 5), cv::Size(1, 3)}) {
    for (int channels : {1, 3}) {
      cv::Mat picture(size, CV_8UC(channels));
      random.fill(picture, cv::RNG::UNIFORM, 0, 256);
      cv::Mat gain(size, CV_32F);
      random.fill(gain, cv::RNG::UNIFORM, 0.5, 3.0);
      // Exact halves (ties) and factors that overflow.
      gain.at<float>(0, 0) = 1.5F;
      picture.at<std::uint8_t>(0, 0) = 3;
      gain.at<float>(size.height - 1, size.width - 1) = 255.0F;
      cv::Mat expected = picture.clone();
      for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width * channels; ++x) {
          std::uint8_t& v = expected.ptr<std::uint8_t>(y)[x];
          v = cv::saturate_cast<std::uint8_t>(v * gain.at<float>(y, x / channels));
        }
      }
      for (const bool eightLanes : {true, false}) {
        cv::Mat multiplied = picture.clone();
        ovgraphic::MultiplyByGain(multiplied, gain, eightLanes);
        EXPECT_EQ(cv::norm(multiplied, expected, cv::NORM_INF), 0)
            << size << " " << channels << (eightLanes ? " eight lanes" : " four lanes");
      }
    }
  }
}

TEST(BrightnessCorrection, LedOffNeedsAlmostNoCorrection) {
  cv::Mat page = LitPage({687, 916}, false, 230);
  cv::Mat original = page.clone();
  OVGHandle correction = 0, image = 0;
  ASSERT_EQ(OVGraphicBrightnessCorrectionCreate(&correction), 0);
  ASSERT_EQ(OVGraphicImageCreate(&image, 687, 916, 0, 24, kOVGLayoutBGR, page.data, nullptr), 0);
  ASSERT_EQ(OVGraphicBrightnessCorrectionInitCor(correction, 687, 916), 0);
  ASSERT_EQ(OVGraphicBrightnessCorrectionInitMatrix2(correction, 7750, 1, 0, 0), 0);
  // The picture says the LED was off: the matrix follows the picture.
  ASSERT_EQ(OVGraphicBrightnessCorrectionImage2(correction, image, 13, 0, 0), 0);
  EXPECT_LT(cv::norm(page, original, cv::NORM_INF), 6);
  OVGraphicImageFree(image);
  OVGraphicBrightnessCorrectionFree(correction);
}

// The paper white against its definition, on the whole grey picture at once: the highest level
// with more than 0.5 % of the pixels at or above it, at least 16; for BGR (a height that is no
// whole number of the stripes it is counted in, an odd width) and grey pictures.
TEST(BrightnessCorrection, PaperWhiteIsTheLevelAbove995PercentOfThePixels) {
  struct Case {
    int layout, channels, width, height, mean;
  };
  const Case cases[] = {{kOVGLayoutBGR, 3, 687, 917, 150},
                        {kOVGLayoutBGR, 3, 33, 7, 200},
                        {kOVGLayoutGray, 1, 101, 50, 120},
                        {kOVGLayoutBGR, 3, 40, 40, 5}};  // dark: the floor
  cv::RNG random(11);
  for (const Case& c : cases) {
    cv::Mat picture(c.height, c.width, CV_8UC(c.channels));
    random.fill(picture, cv::RNG::NORMAL, c.mean, 30);
    cv::Mat gray = picture;
    if (c.channels == 3) cv::cvtColor(picture, gray, cv::COLOR_BGR2GRAY);
    int expected = 255;
    for (int above = 0; expected > 0; --expected) {
      above += cv::countNonZero(gray == expected);
      if (above > 0.005 * static_cast<double>(gray.total())) break;
    }
    expected = std::max(expected, 16);
    OVGHandle image = 0;
    ASSERT_EQ(OVGraphicImageCreate(&image, c.width, c.height, static_cast<int>(picture.step),
                                   8 * c.channels, c.layout, picture.data, nullptr),
              0);
    int white = -1;
    EXPECT_EQ(OVGraphicBrightnessPaperWhite(image, &white), 0);
    EXPECT_EQ(white, expected) << c.width << " x " << c.height << " layout " << c.layout;
    OVGraphicImageFree(image);
  }
}

// One paper-white measurement serves several spreads of the same picture: spreading into another
// image with it gives what spreading in place gives, for every spread factor.
TEST(BrightnessCorrection, SpreadWithAMeasuredPaperWhiteIsTheInPlaceSpread) {
  cv::RNG random(7756);
  cv::Mat picture(916, 687, CV_8UC3);
  random.fill(picture, cv::RNG::NORMAL, 150, 40);
  OVGHandle correction = 0, source = 0, target = 0, reference = 0, small = 0;
  ASSERT_EQ(OVGraphicBrightnessCorrectionCreate(&correction), 0);
  ASSERT_EQ(OVGraphicImageCreate(&source, 687, 916, 0, 24, kOVGLayoutBGR, picture.data, nullptr),
            0);
  cv::Mat spread(916, 687, CV_8UC3), expected = picture.clone(), tiny(4, 4, CV_8UC3);
  ASSERT_EQ(OVGraphicImageCreate(&target, 687, 916, 0, 24, kOVGLayoutBGR, spread.data, nullptr), 0);
  ASSERT_EQ(
      OVGraphicImageCreate(&reference, 687, 916, 0, 24, kOVGLayoutBGR, expected.data, nullptr), 0);
  ASSERT_EQ(OVGraphicImageCreate(&small, 4, 4, 0, 24, kOVGLayoutBGR, tiny.data, nullptr), 0);
  int white = -1;
  ASSERT_EQ(OVGraphicBrightnessPaperWhite(source, &white), 0);
  EXPECT_GT(white, 200);
  for (int factor : {0, 20, 60}) {
    ASSERT_EQ(OVGraphicBrightnessCorrectionSetSpreadFactor(correction, factor), 0);
    picture.copyTo(expected);
    ASSERT_EQ(OVGraphicBrightnessSpreadImage(correction, reference, 255), 0);
    ASSERT_EQ(OVGraphicBrightnessSpreadImageTo(correction, source, target, 255, white), 0);
    EXPECT_EQ(cv::norm(spread, expected, cv::NORM_INF), 0) << factor;
  }
  // Both spreads in one pass: the copy with its own factor, the source with the correction's.
  cv::Mat inPlace = picture.clone();
  for (const auto& [copyFactor, ownFactor] : {std::pair{20, 0}, {0, 60}}) {
    ASSERT_EQ(OVGraphicBrightnessCorrectionSetSpreadFactor(correction, copyFactor), 0);
    ASSERT_EQ(OVGraphicBrightnessSpreadImageTo(correction, source, target, 255, white), 0);
    ASSERT_EQ(OVGraphicBrightnessCorrectionSetSpreadFactor(correction, ownFactor), 0);
    ASSERT_EQ(OVGraphicBrightnessSpreadImageTo(correction, source, reference, 255, white), 0);
    OVGHandle both = 0;
    picture.copyTo(inPlace);
    ASSERT_EQ(OVGraphicImageCreate(&both, 687, 916, 0, 24, kOVGLayoutBGR, inPlace.data, nullptr),
              0);
    cv::Mat copy(916, 687, CV_8UC3, cv::Scalar::all(1));
    OVGHandle copyImage = 0;
    ASSERT_EQ(OVGraphicImageCreate(&copyImage, 687, 916, 0, 24, kOVGLayoutBGR, copy.data, nullptr),
              0);
    ASSERT_EQ(OVGraphicBrightnessSpreadImageToAndInPlace(correction, both, copyImage, copyFactor,
                                                         255, white),
              0);
    EXPECT_EQ(cv::norm(copy, spread, cv::NORM_INF), 0) << copyFactor;
    EXPECT_EQ(cv::norm(inPlace, expected, cv::NORM_INF), 0) << ownFactor;
    EXPECT_EQ(OVGraphicBrightnessSpreadImageToAndInPlace(correction, both, small, 0, 255, white),
              kOVGErrorFormat);
    EXPECT_EQ(OVGraphicBrightnessSpreadImageToAndInPlace(correction, both, both, 0, 255, white),
              kOVGErrorArgument);
    EXPECT_EQ(
        OVGraphicBrightnessSpreadImageToAndInPlace(correction, both, copyImage, 101, 255, white),
        kOVGErrorArgument);
    OVGraphicImageFree(both);
    OVGraphicImageFree(copyImage);
  }
  EXPECT_EQ(OVGraphicBrightnessSpreadImageTo(correction, source, small, 255, white),
            kOVGErrorFormat);
  EXPECT_EQ(OVGraphicBrightnessSpreadImageTo(correction, source, target, 255, 5),
            kOVGErrorArgument);
  EXPECT_EQ(OVGraphicBrightnessPaperWhite(source, nullptr), kOVGErrorArgument);
  for (OVGHandle h : {source, target, reference, small}) OVGraphicImageFree(h);
  OVGraphicBrightnessCorrectionFree(correction);
}

// The pass that spreads a picture into a copy and in place gives the look-up of each level,
// whatever paper white, white level and spread factors a frame brings: every level, in rows
// long enough to run sixteen samples at a time and with a tail.
TEST(BrightnessCorrection, BothSpreadsInOnePassGiveEveryLevelItsTableValue) {
  cv::Mat levels(2, 289, CV_8UC1);  // 867 samples a row
  for (int i = 0; i < static_cast<int>(levels.total()); ++i)
    levels.data[i] = static_cast<uint8_t>(i * 7 % 256);
  cv::Mat picture;
  cv::cvtColor(levels, picture, cv::COLOR_GRAY2BGR);
  picture.at<cv::Vec3b>(0, 0) = {0, 128, 255};
  const cv::Size size = picture.size();
  OVGHandle correction = 0, source = 0, reference = 0, both = 0, copyImage = 0;
  ASSERT_EQ(OVGraphicBrightnessCorrectionCreate(&correction), 0);
  cv::Mat out(size, CV_8UC3), expectedCopy, expectedInPlace, inPlace(size, CV_8UC3),
      copy(size, CV_8UC3);
  ASSERT_EQ(OVGraphicImageCreate(&source, size.width, size.height, 0, 24, kOVGLayoutBGR,
                                 picture.data, nullptr),
            0);
  ASSERT_EQ(OVGraphicImageCreate(&reference, size.width, size.height, 0, 24, kOVGLayoutBGR,
                                 out.data, nullptr),
            0);
  ASSERT_EQ(OVGraphicImageCreate(&both, size.width, size.height, 0, 24, kOVGLayoutBGR, inPlace.data,
                                 nullptr),
            0);
  ASSERT_EQ(OVGraphicImageCreate(&copyImage, size.width, size.height, 0, 24, kOVGLayoutBGR,
                                 copy.data, nullptr),
            0);
  for (const int whiteLevel : {255, 230, 97}) {
    for (const auto& [copyFactor, ownFactor] : {std::pair{20, 0}, {0, 20}, {35, 60}}) {
      for (int white = 16; white <= 255; ++white) {
        ASSERT_EQ(OVGraphicBrightnessCorrectionSetSpreadFactor(correction, copyFactor), 0);
        ASSERT_EQ(
            OVGraphicBrightnessSpreadImageTo(correction, source, reference, whiteLevel, white), 0);
        expectedCopy = out.clone();
        ASSERT_EQ(OVGraphicBrightnessCorrectionSetSpreadFactor(correction, ownFactor), 0);
        ASSERT_EQ(
            OVGraphicBrightnessSpreadImageTo(correction, source, reference, whiteLevel, white), 0);
        expectedInPlace = out.clone();
        picture.copyTo(inPlace);
        ASSERT_EQ(OVGraphicBrightnessSpreadImageToAndInPlace(correction, both, copyImage,
                                                             copyFactor, whiteLevel, white),
                  0);
        bool same = cv::norm(copy, expectedCopy, cv::NORM_INF) == 0 &&
                    cv::norm(inPlace, expectedInPlace, cv::NORM_INF) == 0;
        // Four float lanes, as processors without eight take them.
        cv::Mat fourLanes = picture.clone(), fourLanesCopy(size, CV_8UC3);
        ovgraphic::SpreadBoth(fourLanes, fourLanesCopy, copyFactor, ownFactor, whiteLevel, white,
                              false);
        same = same && cv::norm(fourLanesCopy, expectedCopy, cv::NORM_INF) == 0 &&
               cv::norm(fourLanes, expectedInPlace, cv::NORM_INF) == 0;
        EXPECT_TRUE(same) << "white level " << whiteLevel << ", paper white " << white
                          << ", factors " << copyFactor << " / " << ownFactor;
      }
    }
  }
  for (OVGHandle h : {source, reference, both, copyImage}) OVGraphicImageFree(h);
  OVGraphicBrightnessCorrectionFree(correction);
}

}  // namespace
