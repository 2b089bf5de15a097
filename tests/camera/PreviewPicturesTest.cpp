// Picture operations of the live preview and the raw white balance, on small made-up pictures.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/preview_pictures.h"
#include "camera/white_balance.h"
#include "core/PublisherSet.h"
#include "ovgraphic/ovgraphic.h"

namespace camera {
namespace {

// A 4 x 4 mosaic with one value per phase: [row parity][column parity].
cv::Mat Mosaic(int v00, int v01, int v10, int v11) {
  cv::Mat raw(4, 4, CV_8UC1);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const int values[2][2] = {{v00, v01}, {v10, v11}};
      raw.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(values[y & 1][x & 1]);
    }
  }
  return raw;
}

TEST(WhiteBalance, FactorsAreRatiosOfThePhaseSums) {
  // Even rows: 120 (even columns), 60 (odd columns); odd rows: 80, 40.
  const white_balance::Triple f = white_balance::BayerFactors(Mosaic(120, 60, 80, 40));
  EXPECT_DOUBLE_EQ(f[0], 2.0);  // S00 / S10 (even rows, odd columns)
  EXPECT_DOUBLE_EQ(f[1], 3.0);  // S00 / S11
  EXPECT_DOUBLE_EQ(f[2], 1.5);  // S00 / S01 (odd rows, even columns)
  // A dark phase does not divide by zero.
  EXPECT_DOUBLE_EQ(white_balance::BayerFactors(Mosaic(50, 0, 50, 50))[0], 1.0);
}

TEST(WhiteBalance, TablesScaleThreePhasesAndCapAt255) {
  cv::Mat raw = Mosaic(100, 100, 100, 200);
  white_balance::ApplyWhiteBalance(raw, {1.555, 1.5, 0.5});
  EXPECT_EQ(raw.at<std::uint8_t>(0, 0), 100);  // even row, even column: unchanged
  EXPECT_EQ(raw.at<std::uint8_t>(0, 1), 155);  // fa, rounded down
  EXPECT_EQ(raw.at<std::uint8_t>(1, 1), 255);  // fb: 300 capped
  EXPECT_EQ(raw.at<std::uint8_t>(1, 0), 50);   // fc
  EXPECT_EQ(raw.at<std::uint8_t>(3, 3), 255);
  // Balancing by its own factors makes the four phases of a flat grey card equal.
  cv::Mat card = Mosaic(200, 150, 160, 180);
  white_balance::ApplyWhiteBalance(card, white_balance::BayerFactors(card));
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) EXPECT_NEAR(card.at<std::uint8_t>(y, x), 200, 1) << y << x;
  }
}

TEST(WhiteBalance, FlashCorrection) {
  const white_balance::Triple f = white_balance::FlashCorrected({1.0, 1.2, 1.1});
  EXPECT_NEAR(f[0], 1.199998, 1e-6);
  EXPECT_DOUBLE_EQ(f[1], 1.2);
  EXPECT_NEAR(f[2], 1.1 * 0.969998, 1e-6);
}

TEST(PreviewPictures, NullObjectResolutionAndShape) {
  // dist1 = |P1 P2| = 200, dist2 = |P1 P4| = 80.
  const preview::Corners card{{{300, 100}, {100, 100}, {100, 180}, {300, 180}}};
  EXPECT_NEAR(preview::NullObjectResolution(card), 228.3, 0.05);
  EXPECT_TRUE(preview::HasNullObjectShape(card));  // 80 / 200 = 0.4

  struct Case {
    preview::Corners corners;
    bool card;
  };
  const Case cases[] = {
      {{{{300, 100}, {100, 100}, {100, 166}, {300, 166}}}, false},  // 0.33: too slender
      {{{{300, 100}, {100, 100}, {100, 194}, {300, 194}}}, false},  // 0.47: too stout
      {{{{440, 100}, {100, 100}, {100, 240}, {440, 240}}}, false},  // long side 340
      {{{{140, 100}, {100, 100}, {100, 116}, {140, 116}}}, false},  // short side 16
      {{{{100, 300}, {100, 100}, {180, 100}, {180, 300}}}, true},   // standing on its short side
  };
  for (const Case& c : cases) EXPECT_EQ(preview::HasNullObjectShape(c.corners), c.card);
}

TEST(PreviewPictures, CornersMustSpanTwentyPixelsEachWay) {
  EXPECT_TRUE(preview::SpansEnough({{{120, 10}, {100, 10}, {100, 30}, {120, 30}}}));
  EXPECT_FALSE(preview::SpansEnough({{{119, 10}, {100, 10}, {100, 30}, {119, 30}}}));
  EXPECT_FALSE(preview::SpansEnough({{{120, 10}, {100, 10}, {100, 29}, {120, 29}}}));
}

TEST(PreviewPictures, LightnessLiftAndStandbyDimming) {
  EXPECT_DOUBLE_EQ(preview::LightnessFactor(13), 1.4);
  EXPECT_DOUBLE_EQ(preview::LightnessFactor(14), 1.5);

  cv::Mat picture(2, 2, CV_8UC3, cv::Scalar(100, 100, 100));
  preview::LiftLightness(picture, 1.4);
  EXPECT_NEAR(picture.at<cv::Vec3b>(0, 0)[1], 140, 1);
  preview::LiftLightness(picture, 3.0);
  EXPECT_EQ(picture.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));  // saturates

  cv::Mat white(2, 2, CV_8UC3, cv::Scalar(255, 255, 255));
  preview::DimForStandby(white);
  EXPECT_NEAR(white.at<cv::Vec3b>(0, 0)[1], 105, 1);
  cv::Mat dark(2, 2, CV_8UC3, cv::Scalar(40, 40, 40));
  preview::DimForStandby(dark);
  EXPECT_EQ(dark.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));  // never below black
}

// The grey and black-and-white previews made from one set of grey levels are those of the
// three-channel way (grey in place, then the binarizer on the three-channel grey), written into
// padded buffers without reallocating them.
TEST(PreviewPictures, GrayPreviewsMatchTheThreeChannelWay) {
  cv::Mat colour(96, 75, CV_8UC3);
  cv::randu(colour, cv::Scalar::all(150), cv::Scalar::all(256));
  cv::rectangle(colour, {10, 10}, {60, 30}, cv::Scalar(30, 200, 90), cv::FILLED);
  cv::putText(colour, "Ab 12", {5, 70}, cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(20, 40, 60), 2);
  OVGHandle binarizer = 0;
  ASSERT_EQ(OVGraphicFastBinarizeCreate(&binarizer, colour.cols, colour.rows), 0);

  cv::Mat expectedGray = colour.clone();
  core::ConvertToGray(expectedGray.data, expectedGray.cols, expectedGray.rows, expectedGray.step);
  cv::Mat expectedBlackWhite = expectedGray.clone();
  OVGHandle image = 0;
  ASSERT_EQ(OVGraphicImageCreate(&image, colour.cols, colour.rows,
                                 static_cast<int>(expectedBlackWhite.step), 24, kOVGLayoutBGR,
                                 expectedBlackWhite.data, ""),
            0);
  ASSERT_EQ(OVGraphicFastBinarizeImage(binarizer, image), 0);
  OVGraphicImageFree(image);

  const std::size_t stride = (colour.cols * 3 + 3) / 4 * 4;  // rows padded to 4 bytes
  std::vector<std::uint8_t> grayBuffer(stride * colour.rows, 7), bwBuffer(stride * colour.rows, 7);
  cv::Mat gray(colour.size(), CV_8UC3, grayBuffer.data(), stride);
  cv::Mat blackWhite(colour.size(), CV_8UC3, bwBuffer.data(), stride);
  preview::GrayPreviews previews;
  for (int round = 0; round < 2; ++round) {  // the second with the kept levels
    EXPECT_TRUE(previews.Make(colour, binarizer, gray, blackWhite));
    EXPECT_EQ(gray.data, grayBuffer.data());
    EXPECT_EQ(blackWhite.data, bwBuffer.data());
    EXPECT_EQ(cv::norm(gray, expectedGray, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(blackWhite, expectedBlackWhite, cv::NORM_INF), 0);
  }
  EXPECT_GT(cv::countNonZero(expectedBlackWhite.reshape(1) == 0), 100);  // the text is ink
  EXPECT_EQ(grayBuffer[stride - 1], 7);                                  // padding untouched
  // Without a binarizer the grey preview is still made.
  EXPECT_FALSE(previews.Make(colour, 0, gray, blackWhite));
  EXPECT_EQ(cv::norm(gray, expectedGray, cv::NORM_INF), 0);
  OVGraphicFastBinarizeFree(binarizer);
}

// The lift against OpenCV's HLS round trip of the whole picture, for every 24-bit colour.
TEST(PreviewPictures, LightnessLiftMatchesTheHlsRoundTripForEveryColour) {
  cv::Mat all(4096, 4096, CV_8UC3);
  for (int y = 0; y < all.rows; ++y) {
    auto* row = all.ptr<cv::Vec3b>(y);
    for (int x = 0; x < all.cols; ++x) {
      const int c = y * all.cols + x;
      row[x] = {static_cast<std::uint8_t>(c & 255), static_cast<std::uint8_t>(c >> 8 & 255),
                static_cast<std::uint8_t>(c >> 16)};
    }
  }
  preview::LightnessLift lift;
  for (const double factor : {0.5, 1.0, 1.4, 1.5}) {
    SCOPED_TRACE(factor);
    cv::Mat hls;
    cv::cvtColor(all, hls, cv::COLOR_BGR2HLS);
    std::array<std::uint8_t, 256> table{};
    for (int v = 0; v < 256; ++v) table[v] = cv::saturate_cast<std::uint8_t>(v * factor);
    for (int y = 0; y < hls.rows; ++y) {
      auto* row = hls.ptr<cv::Vec3b>(y);
      for (int x = 0; x < hls.cols; ++x) row[x][1] = table[row[x][1]];
    }
    cv::Mat expected;
    cv::cvtColor(hls, expected, cv::COLOR_HLS2BGR);
    cv::Mat lifted = all.clone();
    lift.Apply(lifted, factor);

    std::array<std::int64_t, 256> histogram{};
    std::int64_t greysDiffering = 0;
    for (int y = 0; y < all.rows; ++y) {
      const auto* in = all.ptr<cv::Vec3b>(y);
      const auto* a = lifted.ptr<cv::Vec3b>(y);
      const auto* b = expected.ptr<cv::Vec3b>(y);
      for (int x = 0; x < all.cols; ++x) {
        for (int c = 0; c < 3; ++c) ++histogram[std::abs(a[x][c] - b[x][c])];
        if (in[x][0] == in[x][1] && in[x][1] == in[x][2] && a[x] != b[x]) ++greysDiffering;
      }
    }
    const double values = 3.0 * all.total();
    double sum = 0, withinOne = 0;
    int largest = 0;
    for (int d = 0; d < 256; ++d) {
      sum += static_cast<double>(d) * histogram[d];
      if (d <= 1) withinOne += histogram[d];
      if (histogram[d] > 0) largest = d;
    }
    EXPECT_EQ(greysDiffering, 0);
    // Larger differences are colours whose hue lies just at half a 2-degree step, where the
    // round trip's float arithmetic may round either way: one step is 1/30 of the span.
    EXPECT_LT(sum / values, 0.06);
    EXPECT_GT(withinOne / values, 0.997);
    EXPECT_LE(largest, 9);
    std::printf("factor %.1f: mean %.3f, within 1: %.4f, largest %d\n", factor, sum / values,
                withinOne / values, largest);
  }
}

// Whole rows go sixteen pixels at a time (in four or eight float lanes), a one-pixel-wide
// picture a pixel at a time: all ways must give the same bytes for every 24-bit colour.
TEST(PreviewPictures, LightnessLiftGivesTheSameColoursInWideAndNarrowPictures) {
  cv::Mat wide(4096, 4096, CV_8UC3);
  for (int y = 0; y < wide.rows; ++y) {
    auto* row = wide.ptr<cv::Vec3b>(y);
    for (int x = 0; x < wide.cols; ++x) {
      const int c = y * wide.cols + x;
      row[x] = {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c & 255),
                static_cast<std::uint8_t>(c >> 8 & 255)};
    }
  }
  preview::LightnessLift lift, fourLanes(false);
  for (const double factor : {0.5, 1.0, 1.4, 1.5, 2.7}) {
    SCOPED_TRACE(factor);
    cv::Mat narrow = wide.clone().reshape(3, static_cast<int>(wide.total()));
    ASSERT_EQ(narrow.cols, 1);
    lift.Apply(narrow, factor);
    const cv::Mat narrowLifted = narrow.reshape(3, wide.rows);
    for (preview::LightnessLift* way : {&lift, &fourLanes}) {
      cv::Mat lifted = wide.clone();
      way->Apply(lifted, factor);
      cv::Mat differing;
      cv::compare(lifted.reshape(1), narrowLifted.reshape(1), differing, cv::CMP_NE);
      EXPECT_EQ(cv::countNonZero(differing), 0) << (way == &lift ? "eight lanes" : "four lanes");
    }
  }
  // A row whose length is no multiple of sixteen takes both ways in one row.
  cv::Mat odd(3, 37, CV_8UC3);
  cv::randu(odd, 0, 256);
  cv::Mat single = odd.clone().reshape(3, static_cast<int>(odd.total()));
  lift.Apply(odd, 1.5);
  lift.Apply(single, 1.5);
  EXPECT_EQ(cv::norm(odd.reshape(1), single.reshape(3, 3).reshape(1), cv::NORM_INF), 0);
}

TEST(PreviewPictures, StandbyOverlayIsCentredAndBlendedByItsAlpha) {
  const auto file =
      std::filesystem::temp_directory_path() /
      ("standby-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".png");
  cv::Mat overlay(2, 4, CV_8UC4, cv::Scalar(0, 0, 200, 255));
  overlay.at<cv::Vec4b>(0, 0) = {0, 0, 200, 0};  // transparent corner
  ASSERT_TRUE(cv::imwrite(file.string(), overlay));

  cv::Mat picture(6, 8, CV_8UC3, cv::Scalar(100, 100, 100));
  preview::StandbyOverlay standby(file);
  ASSERT_TRUE(standby.Draw(picture));
  EXPECT_EQ(picture.at<cv::Vec3b>(2, 2), cv::Vec3b(100, 100, 100));  // alpha 0
  EXPECT_EQ(picture.at<cv::Vec3b>(2, 3), cv::Vec3b(0, 0, 200));      // opaque
  EXPECT_EQ(picture.at<cv::Vec3b>(3, 5), cv::Vec3b(0, 0, 200));
  EXPECT_EQ(picture.at<cv::Vec3b>(1, 3), cv::Vec3b(100, 100, 100));  // outside it
  EXPECT_EQ(picture.at<cv::Vec3b>(2, 6), cv::Vec3b(100, 100, 100));
  std::filesystem::remove(file);

  preview::StandbyOverlay missing(file);
  cv::Mat untouched(6, 8, CV_8UC3, cv::Scalar(100, 100, 100));
  EXPECT_FALSE(missing.Draw(untouched));
  EXPECT_EQ(cv::countNonZero(untouched.reshape(1) != 100), 0);
}

TEST(PreviewPictures, SelectionMarksValidCornersGreenAndOthersRed) {
  cv::Mat large(400, 400, CV_8UC3, cv::Scalar(255, 255, 255));
  const preview::Corners corners{{{150, 50}, {50, 50}, {50, 150}, {150, 150}}};
  preview::DrawAutoSelection(large, corners, {1, 1, 0, 1});
  // On each circle, 12 pixels right of the doubled corner.
  EXPECT_EQ(large.at<cv::Vec3b>(100, 112), cv::Vec3b(17, 205, 17));  // P2 valid
  EXPECT_EQ(large.at<cv::Vec3b>(300, 112), cv::Vec3b(59, 26, 237));  // P3 not valid
  // A stroke a third of the way from P2 towards P1, none beyond.
  EXPECT_EQ(large.at<cv::Vec3b>(100, 150), cv::Vec3b(17, 205, 17));
  EXPECT_EQ(large.at<cv::Vec3b>(100, 200), cv::Vec3b(255, 255, 255));
}

TEST(PreviewPictures, SharpeningKeepsFlatAreasAndSteepensEdges) {
  const cv::Mat original(20, 20, CV_8UC3, cv::Scalar(90, 120, 150));
  cv::Mat flat = original.clone();
  preview::Sharpener sharpener;
  sharpener.Apply(flat, 6, 9, 71);
  EXPECT_LE(cv::norm(flat, original, cv::NORM_INF), 1.0);

  cv::Mat edge(20, 20, CV_8UC1, cv::Scalar(100));
  edge.colRange(10, 20).setTo(140);
  cv::cvtColor(edge, edge, cv::COLOR_GRAY2BGR);
  sharpener.Apply(edge, 0, 5, 30);
  EXPECT_LT(edge.at<cv::Vec3b>(10, 9)[0], 100);   // undershoot on the dark side
  EXPECT_GT(edge.at<cv::Vec3b>(10, 10)[0], 140);  // overshoot on the bright side
}

}  // namespace
}  // namespace camera
