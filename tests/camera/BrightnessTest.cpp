// Brightness-step arithmetic: exposure and gain, white point, loop step, flash tables and the
// adaptation files.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera/brightness.h"

namespace camera::brightness {
namespace {

// The table expects 1300 for 13 steps at 50 Hz, doubled to 2600 with prime 1, 120 for one step at
// 60 Hz, and 100 at step 0 whatever the frequency or prime.
TEST(Brightness, NewModeExposureAndGain) {
  struct Case {
    int frequency, step, prime, exposure;
  };
  const Case cases[] = {{50, 13, 0, 1300}, {50, 13, 1, 2600}, {60, 1, 0, 120},
                        {50, 0, 0, 100},   {60, 0, 1, 100},   {50, 60, 2, 12000}};
  for (const Case& c : cases) {
    EXPECT_EQ(NewModeExposure(c.frequency, c.step, c.prime), c.exposure)
        << c.frequency << " Hz step " << c.step << " prime " << c.prime;
  }
  EXPECT_EQ(NewModeGain(0), 4160);
  EXPECT_EQ(NewModeGain(1), 4208);
}

TEST(Brightness, WhitePointLoopStepsAndLimits) {
  const std::pair<int, StepChange> steps[] = {
      {201, {-10, true}}, {200, {-4, true}},  {171, {-4, true}}, {151, {-2, true}},
      {150, {-1, false}}, {111, {-1, false}}, {110, {0, false}}, {70, {0, false}},
      {69, {1, false}},   {50, {1, false}},   {49, {2, true}},   {20, {2, true}}};
  // By the table the change is 0 only in the rest band 70..110, and the changing flag is set only
  // outside 50..150, where the step moves by 2 or more.
  for (const auto& [white, expected] : steps) {
    const StepChange got = WhitePointStep(white);
    EXPECT_EQ(got.change, expected.change) << white;
    EXPECT_EQ(got.changing, expected.changing) << white;
  }
  // Steps stay within 1..60: 5 − 10 gives 1, 2 − 1 gives 1, and 60 + 1 stays at 60.
  EXPECT_EQ(ApplyStepChange(5, -10), 1);
  EXPECT_EQ(ApplyStepChange(2, -1), 1);
  EXPECT_EQ(ApplyStepChange(3, -1), 2);
  EXPECT_EQ(ApplyStepChange(58, 2), 60);
  EXPECT_EQ(ApplyStepChange(60, 1), 60);
  EXPECT_EQ(ApplyStepChange(13, 0), 13);
}

// A closed loop on a sensor whose output follows the step: from a dark and an over-bright
// start the white point settles inside the loop's rest band 70..110 and stays.
TEST(Brightness, LoopSettlesTheWhitePoint) {
  // Both ends of the step range are tried, so the loop must approach the band from below and from
  // above.
  for (const int startStep : {1, 60}) {
    int step = startStep;
    // Stays −1 until the first frame inside the band; from then on, every later frame must also be
    // inside.
    int inRangeSince = -1;
    for (int frame = 0; frame < 80; ++frame) {
      // Paper reflects 7 grey levels per step, the desk a third of that, with the 0.5 % of
      // highlights the paper makes.
      cv::Mat raw(687, 916, CV_8UC1, cv::Scalar(std::min(255, 7 * step / 3)));
      // The paper patch covers 500 × 400 of the 916 × 687 frame, so the desk around it holds most
      // of the pixels.
      raw(cv::Rect(100, 100, 500, 400)).setTo(std::min(255, 7 * step));
      const PreviewStatistics statistics = MeasurePreview(raw);
      const bool inRange = statistics.whitePoint >= 70 && statistics.whitePoint <= 110;
      if (inRange && inRangeSince < 0) inRangeSince = frame;
      if (inRangeSince >= 0) {
        EXPECT_TRUE(inRange) << "left the range at frame " << frame;
      }
      step = ApplyStepChange(step, WhitePointStep(statistics.whitePoint).change);
    }
    ASSERT_GE(inRangeSince, 0) << "start " << startStep;
    // From either start, the band must be reached within 15 frames.
    EXPECT_LE(inRangeSince, 15) << "start " << startStep;
  }
}

TEST(Brightness, WhitePointMeanAndNormalisation) {
  cv::Mat raw(100, 100, CV_8UC1, cv::Scalar(40));
  // 60 pixels at 200 (0.6 %) make the white point; 40 at 250 (0.4 %) alone would not.
  raw(cv::Rect(0, 0, 60, 1)).setTo(200);
  raw(cv::Rect(0, 1, 40, 1)).setTo(250);
  PreviewStatistics statistics = MeasurePreview(raw);
  EXPECT_EQ(statistics.whitePoint, 200);
  // With integer division, this expression evaluates to 41.
  EXPECT_EQ(statistics.mean, (9900 * 40 + 60 * 200 + 40 * 250 - 40 * 40) / 10000);
  const double factor = NormalisePreview(raw, statistics);
  // The white point of 200 is scaled to 180, so the factor is 0.9; background pixels at 40 become
  // 36.
  EXPECT_DOUBLE_EQ(factor, 0.9);
  EXPECT_EQ(raw.at<std::uint8_t>(0, 0), 180);
  EXPECT_EQ(raw.at<std::uint8_t>(50, 50), 36);

  // An all-black frame reports a white point of 20 rather than 0, and it is left unscaled with
  // factor 1.0.
  cv::Mat dark(10, 10, CV_8UC1, cv::Scalar(0));
  statistics = MeasurePreview(dark);
  EXPECT_EQ(statistics.whitePoint, 20);
  EXPECT_EQ(statistics.mean, 0);
  EXPECT_DOUBLE_EQ(NormalisePreview(dark, statistics), 1.0);

  // A flat frame is its own white point, and it is raised so that 100 becomes 180, just as 200
  // became 180 above.
  cv::Mat bright(10, 10, CV_8UC1, cv::Scalar(100));
  statistics = MeasurePreview(bright);
  EXPECT_EQ(statistics.whitePoint, 100);
  NormalisePreview(bright, statistics);
  EXPECT_EQ(bright.at<std::uint8_t>(3, 3), 180);
}

TEST(Brightness, FlashTablesAsBuilt) {
  const auto tables = DefaultFlashTables();
  EXPECT_EQ(tables[0].exposure[4], 100);
  EXPECT_EQ(tables[0].exposure[5], 500);
  EXPECT_EQ(tables[0].exposure[9], 1000);
  EXPECT_EQ(tables[0].exposure[26], 1500);
  EXPECT_EQ(tables[1].exposure[4], 100);
  EXPECT_EQ(tables[1].exposure[27], 1000);
  EXPECT_EQ(tables[0].gain[0], 6208);
  EXPECT_EQ(tables[0].gain[27], 7423);
  EXPECT_EQ(tables[1].gain[0], 4174);
  EXPECT_EQ(tables[1].gain[25], 7365);
}

// A file is read only if it holds whitespace-separated integers and their count is one of the
// allowed counts; extra, missing or non-integer tokens refuse the file.
TEST(Brightness, AdaptationFilesNeedTheirCount) {
  const auto folder = std::filesystem::path(testing::TempDir()) / "adaption_test";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* text;
    bool read;
  };
  const Case cases[] = {
      {"1 20 30 4", true},      {"1\n20\n30\n4\n", true},
      {"  -1\t0 0\r\n7", true}, {"1 20 30 4 5", false},
      {"1 20 30", false},       {"1 20 x 4", false},
      {"1 20 30 4.5", false},   {"", false},
  };
  for (const Case& c : cases) {
    const auto file = folder / "brightness_adaption.txt";
    // The temporary stream is destroyed at the end of the statement, so each case's text is
    // flushed and closed before it is read back from the same file name.
    std::ofstream(file) << c.text;
    const auto values = ReadAdaptationFile(file, {4});
    EXPECT_EQ(values.has_value(), c.read) << '"' << c.text << '"';
  }
  std::ofstream(folder / "pass.txt") << "1 2 3 4 5";
  // Five values are accepted because 5 is among the allowed counts 4, 5 and 6.
  EXPECT_EQ(ReadAdaptationFile(folder / "pass.txt", {4, 5, 6}), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(ReadAdaptationFile(folder / "missing.txt", {3}).has_value());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace camera::brightness
