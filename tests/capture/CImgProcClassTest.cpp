// The image processor: size table, registry configuration, selections, and the delivered
// picture of every colour mode and resolution.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "capture/CImgProcClass.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace capture {
namespace {

// The current-user key that SetRegistry writes the processor's string values under.
constexpr const char* kServiceKey = "SOFTWARE\\Orvanta\\vidora6\\vidora_service\\";

class CImgProcClassTest : public ::testing::Test {
 protected:
  // mkdtemp makes a fresh folder, and VIDORA_ROOT points at it for the test. If that fails,
  // ASSERT_NE ends SetUp and the test fails.
  void SetUp() override {
    char pattern[] = "/tmp/capture-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("VIDORA_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VIDORA_ROOT");
    std::filesystem::remove_all(root_);
  }

  static void SetRegistry(const std::string& name, const std::string& value) {
    ASSERT_EQ(
        platform::RegistrySetString({platform::Hive::kCurrentUser, {}, kServiceKey}, name, value),
        platform::kRegSuccess);
  }

  // The reader looks into settings_ when it is called, not when it is made. A missing name returns
  // the caller's default, so a test fills settings_ before calling Make.
  CImgProcClass::SettingReader Settings() {
    return [this](std::string_view name, int def) {
      const auto it = settings_.find(std::string(name));
      return it == settings_.end() ? def : it->second;
    };
  }

  // A quarter turn swaps the sensor size from 2748 x 3664 to 3664 x 2748. The dpi stays -1 unless
  // a test passes a measured value, as the 250 dpi test does.
  std::unique_ptr<CImgProcClass> Make(bool quarterTurn = false, double dpi = -1.0) {
    return std::make_unique<CImgProcClass>(quarterTurn, quarterTurn ? 3664 : 2748,
                                           quarterTurn ? 2748 : 3664, dpi, Settings());
  }

  std::filesystem::path root_;
  std::map<std::string, int> settings_;
};

// A page on a dark desk: white paper with a red patch and black text bars.
cv::Mat Page(cv::Size size = {600, 800}) {
  // On the default 600 x 800 page the paper spans (100, 100) to (500, 700). The red patch starts
  // at (300, 140) and is 133 x 120, and the eight 6-pixel bars start at x 130 and y 400, 420, and
  // so on up to 540.
  cv::Mat image(size, CV_8UC3, cv::Scalar(40, 50, 45));
  const cv::Rect paper(size.width / 6, size.height / 8, size.width * 2 / 3, size.height * 3 / 4);
  image(paper).setTo(cv::Scalar(235, 238, 240));
  image(cv::Rect(paper.x + paper.width / 2, paper.y + 40, paper.width / 3, paper.height / 5))
      .setTo(cv::Scalar(30, 30, 220));
  for (int i = 0; i < 8; ++i) {
    image(cv::Rect(paper.x + 30, paper.y + paper.height / 2 + i * 20, paper.width / 2, 6))
        .setTo(cv::Scalar(20, 20, 20));
  }
  return image;
}

TEST(RoundTo8Test, NearestMultipleWithHalvesGoingDown) {
  // The cases fix a two-step rounding: first to the nearest integer with .5 going down, then to
  // the nearest multiple of 8 with 4 going down. So 28.5 becomes 28 and then 24, while 28.6
  // becomes 29 and then 32.
  const std::pair<double, int> cases[] = {{20, 16},   {21, 24},   {4, 0},          {12, 8},
                                          {13, 16},   {0, 0},     {19.5, 16},      {27.5, 24},
                                          {28.5, 24}, {28.6, 32}, {1798.88, 1800}, {1278.45, 1280}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(RoundTo8(value), expected);
  }
}

TEST_F(CImgProcClassTest, SizeTableForEveryModelKind) {
  struct Case {
    const char* name;
    bool quarterTurn;
    std::map<std::string, int> settings;
    TableSize expected[4];
  };
  // Each expected row matches kResolutions by index, so row 2 is the 300 dpi row that the
  // StaticSize300dpi case replaces.
  const Case cases[] = {
      {"portrait", false, {}, {{904, 1272}, {1800, 2544}, {2720, 3840}, {3624, 5112}}},
      // 1272 x 1.4142 = 1798.9 -> 1800; 904 x 1.4142 = 1278.4 -> 1280; 3840 x 1.4142 = 5430.6
      // -> 5432; 5112 x 1.4142 = 7229.5 -> 7229 -> 7232 (5 past a multiple of 8 goes up).
      {"landscape sensor", true, {}, {{1800, 1280}, {3600, 2544}, {5432, 3848}, {7232, 5128}}},
      {"both settings of a row win over the factor",
       true,
       {{"StaticSize300dpi_width", 3000}, {"StaticSize300dpi_height", 2000}},
       {{1800, 1280}, {3600, 2544}, {3000, 2000}, {7232, 5128}}},
      {"one setting alone is ignored",
       false,
       {{"StaticSize100dpi_width", 500}},
       {{904, 1272}, {1800, 2544}, {2720, 3840}, {3624, 5112}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = c.settings;
    const auto processor = Make(c.quarterTurn);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(CImgProcClass::kResolutions[i]);
      EXPECT_EQ(processor->SizeFor(CImgProcClass::kResolutions[i]), c.expected[i]);
    }
    // A resolution outside kResolutions gets an empty size.
    EXPECT_EQ(processor->SizeFor(150), TableSize{});
  }
}

TEST_F(CImgProcClassTest, SizeTableFromAMeasuredResolution) {
  // 2748 x 3664 at 250 dpi: the longer side grows by 6 % (3883.84), then N / 250 of each side.
  const auto processor = Make(false, 250.0);
  EXPECT_EQ(processor->SizeFor(100), (TableSize{1104, 1553}));  // 1099 -> 1104
  EXPECT_EQ(processor->SizeFor(200), (TableSize{2208, 3107}));  // 2198 -> 2208
  EXPECT_EQ(processor->SizeFor(300), (TableSize{3312, 4660}));  // 3297 -> 3312
  EXPECT_EQ(processor->SizeFor(400), (TableSize{4400, 6214}));  // 4396 -> 4400
}

TEST_F(CImgProcClassTest, RegistryFixedSizeAndDebugFolder) {
  // With no registry value set, no debug folder is configured.
  EXPECT_TRUE(Make()->DebugFolder().empty());
  SetRegistry("AdvancedMode_FixedSize", "1");
  SetRegistry("WriteDebugImages", "1");
  const auto portrait = Make(false);
  const auto landscape = Make(true);
  for (int dpi : CImgProcClass::kResolutions) {
    // The fixed size ignores the resolution, and a quarter turn swaps it to 3504 x 2628.
    EXPECT_EQ(portrait->SizeFor(dpi), (TableSize{2628, 3504}));
    EXPECT_EQ(landscape->SizeFor(dpi), (TableSize{3504, 2628}));
  }
  EXPECT_EQ(portrait->DebugFolder(), platform::SystemTempDir().string());

  // These values reach only processors made afterwards, hence the new Make() below.
  SetRegistry("AdvancedMode_FixedSize_Width", "1000");
  SetRegistry("AdvancedMode_FixedSize_Height", "1400");
  EXPECT_EQ(Make()->SizeFor(200), (TableSize{1000, 1400}));
}

TEST_F(CImgProcClassTest, SelectionsRoundByEight) {
  const auto processor = Make();
  // An input image of the preview's own size makes the input rectangle show R8 directly.
  processor->SetImageSize(687, 916, 687 * 916 * 3);
  struct Case {
    SelectionRect preview;
    SelectionRect input;
  };
  const Case cases[] = {
      {{10, 30, 30, 50}, {10, 30, 26, 46}},  // 20 wide -> 16 (half goes down)
      {{10, 30, 31, 51}, {10, 30, 34, 54}},  // 21 -> 24
      {{10, 30, 14, 34}, {10, 30, 10, 30}},  // 4 -> 0
      {{0, 0, 687, 916}, {0, 0, 688, 912}},  // 916 -> 912
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preview.right);
    processor->SetActiveSelection(&c.preview);
    EXPECT_EQ(processor->PreviewSelection(), c.preview);
    EXPECT_EQ(processor->InputSelection(), c.input);
  }
  // Output pixels of each resolution: left = trunc(100 x Wk / 687), width R8 of the rest
  // (300 dpi: trunc(400 x 2720 / 687) - 395 = 1188 -> 1184).
  const SelectionRect preview{100, 200, 400, 700};
  processor->SetActiveSelection(&preview);
  // At 100 dpi (904 x 1272): top = trunc(200 x 1272 / 916) = 277 and bottom = trunc(700 x 1272 /
  // 916) = 972, giving 695, which rounds to 696. The width trunc(400 x 904 / 687) - 131 = 395
  // rounds to 392.
  EXPECT_EQ(processor->SelectionFor(100), (SelectionRect{131, 277, 131 + 392, 277 + 696}));
  EXPECT_EQ(processor->SelectionFor(300), (SelectionRect{395, 838, 395 + 1184, 838 + 2096}));
  for (int dpi : CImgProcClass::kResolutions) {
    EXPECT_EQ(processor->SelectionFor(dpi).Width() % 8, 0);
    EXPECT_EQ(processor->SelectionFor(dpi).Height() % 8, 0);
  }
  // Without a rectangle only the preview selection goes.
  processor->SetActiveSelection(nullptr);
  EXPECT_EQ(processor->PreviewSelection(), SelectionRect{});
  EXPECT_EQ(processor->SelectionFor(100).Width(), 392);
  processor->ClearSelection();
  EXPECT_EQ(processor->SelectionFor(100), SelectionRect{});
  EXPECT_EQ(processor->InputSelection(), SelectionRect{});
}

TEST_F(CImgProcClassTest, AutoCropPreparationShrinksTheDocumentBox) {
  for (bool quarterTurn : {false, true}) {
    SCOPED_TRACE(quarterTurn);
    const auto processor = Make(quarterTurn);
    // Width 1000, height 2000 and byte count of a three-channel input.
    processor->SetImageSize(1000, 2000, 1000 * 2000 * 3);
    // P1 top-right, P2 top-left, P3 bottom-left, P4 bottom-right; P2 sticks out to the left.
    processor->PrepareAutoCrop(
        {cv::Point{900, 100}, cv::Point{-50, 120}, cv::Point{110, 1900}, cv::Point{880, 2100}});
    EXPECT_EQ(processor->SelectionState(), 2);
    // L = max(0, -50 + 7) = 0, R = 900 - 7 = 893, T = 100 + 7 = 107, B = min(2000, 2093) = 2000;
    // widths 893 -> 896 and 1893 -> 1896.
    EXPECT_EQ(processor->InputSelection(), (SelectionRect{0, 107, 896, 107 + 1896}));
    const int pw = quarterTurn ? 916 : 687;
    const int ph = quarterTurn ? 687 : 916;
    // The preview edges come from the unrounded input edges, e.g. right = 893 x pw / 1000, not
    // from the rounded 896.
    EXPECT_EQ(processor->PreviewSelection(),
              (SelectionRect{0, 107 * ph / 2000, 893 * pw / 1000, ph}));
  }
  const auto processor = Make();
  processor->SetImageSize(1000, 2000, 0);
  processor->PrepareAutoCrop(
      {cv::Point{900, 100}, cv::Point{-50, 120}, cv::Point{110, 1900}, cv::Point{880, 2100}});
  // 100 dpi (904 x 1272): left 0, right trunc(893 x 904 / 1000) = 807 -> R8 808;
  // top trunc(107 x 1272 / 2000) = 68, bottom 1272: 1204 -> 1200 (a half goes down).
  EXPECT_EQ(processor->SelectionFor(100), (SelectionRect{0, 68, 808, 68 + 1200}));
}

TEST_F(CImgProcClassTest, FreeRotationTurnsImageAndCorners) {
  const auto processor = Make();
  cv::Mat image(101, 101, CV_8UC3, cv::Scalar::all(255));
  image.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 255);
  std::array<cv::Point, 4> corners = {cv::Point{100, 0}, cv::Point{0, 0}, cv::Point{0, 100},
                                      cv::Point{100, 100}};
  // A 90-degree turn of a square moves the top-left red pixel to the bottom-left, so positive
  // angles turn counterclockwise as displayed. Every corner follows, e.g. P1 goes from top-right
  // to top-left.
  ASSERT_EQ(processor->FreeRotation(image, 90, corners), 0);
  EXPECT_EQ(image.at<cv::Vec3b>(100, 0), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(corners[0], (cv::Point{0, 0}));
  EXPECT_EQ(corners[1], (cv::Point{0, 100}));
  EXPECT_EQ(corners[2], (cv::Point{100, 100}));
  EXPECT_EQ(corners[3], (cv::Point{100, 0}));
  // Corners turned out of the picture are raised to 0.
  std::array<cv::Point, 4> square = {cv::Point{100, 0}, cv::Point{0, 0}, cv::Point{0, 100},
                                     cv::Point{100, 100}};
  // The 45-degree turn is taken about the centre (50, 50), so a corner 70.7 away lands 20.7
  // outside the picture.
  ASSERT_EQ(processor->FreeRotation(image, 45, square), 0);
  EXPECT_EQ(square[0], (cv::Point{50, 0}));  // (50, -20.7) raised
  EXPECT_EQ(square[1], (cv::Point{0, 50}));  // (-20.7, 50) raised
}

TEST_F(CImgProcClassTest, UnsupportedResolutionOrModeMakesNoResult) {
  const auto processor = Make();
  const cv::Mat page = Page();
  processor->SetInput(page);
  struct Case {
    int dpi;
    int mode;
    int expected;
  };
  // A resolution outside the table gives -2 and a mode outside 1 to 3 gives -3. The case of 150
  // dpi with mode 4 giving -2 shows the resolution is checked first.
  const Case cases[] = {{150, 1, -2}, {0, 1, -2}, {300, 0, -3}, {300, 4, -3}, {150, 4, -2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi * 10 + c.mode);
    // Each failure follows a good run: its picture must not survive.
    processor->SetResolution(100);
    processor->SetColorMode(2);
    ASSERT_EQ(processor->ProcessImage(), 0);
    processor->SetResolution(c.dpi);
    processor->SetColorMode(c.mode);
    EXPECT_EQ(processor->ProcessImage(), c.expected);
    EXPECT_TRUE(processor->Result().empty());
  }
  processor->SetResolution(100);
  processor->SetColorMode(1);
  // A single-channel input is refused with kResultNoInput.
  processor->SetInput(cv::Mat(10, 10, CV_8UC1));
  EXPECT_EQ(processor->ProcessImage(), CImgProcClass::kResultNoInput);
}

TEST_F(CImgProcClassTest, EveryModeAndResolutionDeliversTheTableSize) {
  for (bool quarterTurn : {false, true}) {
    const auto processor = Make(quarterTurn);
    const cv::Mat page = Page();
    processor->SetImageSize(page.cols, page.rows, static_cast<int>(page.total() * 3));
    processor->SetInput(page);
    for (int mode : {1, 2, 3}) {
      for (int dpi : CImgProcClass::kResolutions) {
        SCOPED_TRACE(std::to_string(quarterTurn) + " mode " + std::to_string(mode) + " dpi " +
                     std::to_string(dpi));
        processor->SetColorMode(mode);
        processor->SetResolution(dpi);
        ASSERT_EQ(processor->ProcessImage(), 0);
        const TableSize row = processor->SizeFor(dpi);
        EXPECT_EQ(processor->Result().size(), cv::Size(row.width, row.height));
        // Mode 1 delivers colour with three channels; modes 2 and 3 deliver one channel.
        EXPECT_EQ(processor->Result().channels(), mode == 1 ? 3 : 1);
      }
    }
  }
}

TEST_F(CImgProcClassTest, SelectionGivesTheRoundedSelectionSize) {
  const auto processor = Make();
  const cv::Mat page = Page();
  processor->SetImageSize(page.cols, page.rows, 0);
  processor->SetInput(page);
  processor->SetResolution(200);
  const SelectionRect preview{100, 150, 421, 611};
  processor->SetActiveSelection(&preview);
  // Taken once before the loop, because the colour mode does not change the selection.
  const SelectionRect selection = processor->SelectionFor(200);
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    processor->SetColorMode(mode);
    processor->SetCropWithFullPageSize(false);
    ASSERT_EQ(processor->ProcessImage(), 0);
    EXPECT_EQ(processor->Result().size(), cv::Size(selection.Width(), selection.Height()));
    EXPECT_EQ(processor->Result().cols % 8, 0);
  }
  // Black and white with the full-page flag is scaled back to the page size.
  processor->SetCropWithFullPageSize(true);
  ASSERT_EQ(processor->ProcessImage(), 0);
  EXPECT_EQ(processor->Result().size(), cv::Size(1800, 2544));

  // A selection 2 pixels wide counts as none.
  const SelectionRect thin{100, 150, 101, 611};
  processor->SetActiveSelection(&thin);
  ASSERT_LE(processor->SelectionFor(200).Width(), 2);
  processor->SetColorMode(1);
  ASSERT_EQ(processor->ProcessImage(), 0);
  EXPECT_EQ(processor->Result().size(), cv::Size(1800, 2544));
}

TEST_F(CImgProcClassTest, OutputPropertiesPerColourMode) {
  const auto processor = Make();
  const cv::Mat page = Page();
  processor->SetInput(page);
  processor->SetResolution(100);  // 904 x 1272
  // Where the red patch and the text bars of Page() land at that size.
  const double sx = 904.0 / 600;
  const double sy = 1272.0 / 800;
  const cv::Rect red(cv::Point(int((100 + 200 + 10) * sx), int((100 + 45) * sy)),
                     cv::Size(int(110 * sx), int(100 * sy)));

  processor->SetColorMode(1);
  ASSERT_EQ(processor->ProcessImage(), 0);
  const cv::Scalar colour = cv::mean(processor->Result()(red));
  EXPECT_GT(colour[2], 180);  // red stays red
  EXPECT_LT(colour[0], 80);
  EXPECT_LT(colour[1], 80);

  processor->SetColorMode(2);
  ASSERT_EQ(processor->ProcessImage(), 0);
  ASSERT_EQ(processor->Result().type(), CV_8UC1);
  // The BT.601 luma weights applied to the patch's BGR (30, 30, 220) give about 86.8, allowed to
  // differ by 8.
  const double redGray = 0.299 * 220 + 0.587 * 30 + 0.114 * 30;
  EXPECT_NEAR(cv::mean(processor->Result()(red))[0], redGray, 8);

  processor->SetColorMode(3);
  ASSERT_EQ(processor->ProcessImage(), 0);
  const cv::Mat& bw = processor->Result();
  ASSERT_EQ(bw.type(), CV_8UC1);
  // Every black-and-white pixel must be either 0 or 255.
  EXPECT_EQ(cv::countNonZero((bw != 0) & (bw != 255)), 0);
  // Ink bars become black; they fill about 6 of every 20 rows of their block.
  const cv::Rect bars(int(130 * sx), int(400 * sy), int(150 * sx), int(150 * sy));
  // The bar block from y 400 to 550 holds eight 6-pixel bars, so about 48 of 150 rows (0.32) are
  // ink, which lies inside the 0.15 to 0.6 window.
  const double black = 1.0 - cv::countNonZero(bw(bars)) / double(bars.area());
  EXPECT_GT(black, 0.15);
  EXPECT_LT(black, 0.6);
  // The plain paper between the patch and the bars stays white.
  const cv::Rect paper(int(130 * sx), int(320 * sy), int(300 * sx), int(40 * sy));
  EXPECT_EQ(cv::countNonZero(bw(paper) == 0), 0);
}

TEST_F(CImgProcClassTest, FilterSwitches) {
  const auto processor = Make();
  const cv::Mat page = Page();
  processor->SetInput(page);
  processor->SetResolution(100);
  processor->SetColorMode(1);
  const auto run = [&](int flags) {
    processor->SetProcessingFlags(flags);
    EXPECT_EQ(processor->ProcessImage(), 0);
    // The result is cloned because the next run overwrites it.
    return processor->Result().clone();
  };
  const auto same = [](const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    return cv::countNonZero(diff.reshape(1)) == 0;
  };
  const cv::Mat plain = run(0);
  // Flag bit 16 has no effect, 32 smooths and 64 raises contrast; 96 sets both.
  EXPECT_TRUE(same(run(16), plain));  // bit 4 changes nothing
  const cv::Mat smooth = run(32);
  const cv::Mat contrast = run(64);
  EXPECT_FALSE(same(contrast, plain));
  // With both on the colour result is the smoothed picture.
  EXPECT_TRUE(same(run(96), smooth));

  processor->SetColorMode(2);
  const cv::Mat grayPlain = run(0);
  const cv::Mat grayContrast = run(64);
  EXPECT_FALSE(same(grayContrast, grayPlain));
  // In grey the high-contrast picture wins when both run.
  EXPECT_TRUE(same(run(96), grayContrast));
}

TEST_F(CImgProcClassTest, ResizeMethods) {
  const cv::Mat page = Page();
  for (int method : {0, 1, 2, 3, 4, 9}) {
    SCOPED_TRACE(method);
    // A new processor is made each round, so the setting is applied when the processor is created.
    // Method 9 is the unknown one.
    settings_ = {{"ResizeMethod", method}};
    const auto processor = Make();
    processor->SetInput(page);
    processor->SetResolution(100);
    processor->SetColorMode(1);
    ASSERT_EQ(processor->ProcessImage(), 0);
    // An unknown method leaves the picture at its unscaled size.
    EXPECT_EQ(processor->Result().size(), method == 9 ? page.size() : cv::Size(904, 1272));
  }
}

TEST_F(CImgProcClassTest, AutoCropCutsToTheDetectedPage) {
  // A selection far larger than the paper: without auto-crop the desk shows at the edges.
  const cv::Mat page = Page({904, 1272});
  const auto processor = Make();
  processor->SetImageSize(page.cols, page.rows, 0);
  processor->SetInput(page);
  processor->SetResolution(100);
  processor->SetColorMode(1);
  const SelectionRect wide{20, 30, 660, 880};
  processor->SetActiveSelection(&wide);
  const auto edgeMean = [](const cv::Mat& image) {
    cv::Mat gray;
    cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    // Averages row 2 and column 2 of the grey result, so a desk border on both the top and the
    // left pulls the value under 100.
    return (cv::mean(gray.row(2))[0] + cv::mean(gray.col(2))[0]) / 2;
  };
  processor->SetAutoCrop(false);
  ASSERT_EQ(processor->ProcessImage(), 0);
  EXPECT_LT(edgeMean(processor->Result()), 100);
  processor->SetAutoCrop(true);
  ASSERT_EQ(processor->ProcessImage(), 0);
  EXPECT_GT(edgeMean(processor->Result()), 200);
  // After auto-crop the result still has the selection's rounded width.
  EXPECT_EQ(processor->Result().cols, processor->SelectionFor(100).Width());
}

TEST_F(CImgProcClassTest, SkewedPageIsStraightenedAndCut) {
  // A page lying at 7 degrees on a dark desk, with a black bar along its top edge.
  cv::Mat image(1280, 900, CV_8UC3, cv::Scalar(40, 50, 45));
  const cv::RotatedRect placed({450, 640}, {600, 850}, 7);  // clockwise as seen
  cv::Point2f p[4];
  placed.points(p);  // bottom-left, top-left, top-right, bottom-right
  std::vector<cv::Point> quad(p, p + 4);
  cv::fillConvexPoly(image, quad, cv::Scalar(235, 238, 240), cv::LINE_AA);
  // These are unit vectors along the top edge and down the left side. The bar is inset 60 from
  // each end and runs from 80 to 110 below the top, so it is 30 pixels thick.
  const cv::Point2f along = (p[2] - p[1]) / cv::norm(p[2] - p[1]);
  const cv::Point2f down = (p[0] - p[1]) / cv::norm(p[0] - p[1]);
  std::vector<cv::Point> bar = {p[1] + 60 * along + 80 * down, p[2] - 60 * along + 80 * down,
                                p[2] - 60 * along + 110 * down, p[1] + 60 * along + 110 * down};
  cv::fillConvexPoly(image, bar, cv::Scalar(10, 10, 10), cv::LINE_AA);

  // The corners are put into the P1 to P4 order that PrepareAutoCrop takes: top-right, top-left,
  // bottom-left, bottom-right.
  std::array<cv::Point, 4> corners = {p[2], p[1], p[0], p[3]};  // P1 top-right ... P4
  // The angle of the top edge is measured from the drawn points and checked against 7 before it is
  // trusted for the turn.
  const double angle = std::atan2(p[2].y - p[1].y, p[2].x - p[1].x) * 180 / CV_PI;
  ASSERT_NEAR(angle, 7, 0.01);

  const auto processor = Make();
  processor->SetImageSize(image.cols, image.rows, static_cast<int>(image.total() * 3));
  // The image is turned in place and the corners follow, which leaves the page box axis-aligned
  // for PrepareAutoCrop.
  ASSERT_EQ(processor->FreeRotation(image, angle, corners), 0);
  // Upright now: top and bottom edges level, sides plumb.
  EXPECT_NEAR(corners[0].y, corners[1].y, 1);
  EXPECT_NEAR(corners[2].y, corners[3].y, 1);
  EXPECT_NEAR(corners[1].x, corners[2].x, 1);
  EXPECT_NEAR(corners[0].x, corners[3].x, 1);
  processor->PrepareAutoCrop(corners);

  processor->SetInput(image);
  processor->SetResolution(100);
  processor->SetColorMode(2);
  processor->SetAutoCrop(true);
  ASSERT_EQ(processor->ProcessImage(), 0);
  const cv::Mat& result = processor->Result();
  const SelectionRect selection = processor->SelectionFor(100);
  EXPECT_EQ(result.size(), cv::Size(selection.Width(), selection.Height()));
  // Only paper at the edges, and the bar runs level: its rows are dark from end to end.
  for (const cv::Mat& edge :
       {result.row(1), result.row(result.rows - 2), result.col(1), result.col(result.cols - 2)}) {
    EXPECT_GT(cv::mean(edge)[0], 200);
  }
  int darkRows = 0;
  // The top quarter of the result is scanned, using the middle two thirds of each row. A row
  // counts as dark only when its brightest pixel is under 80, which holds only if the bar runs
  // level across it.
  for (int y = 0; y < result.rows / 4; ++y) {
    const cv::Mat middle = result.row(y).colRange(result.cols / 6, result.cols * 5 / 6);
    double low = 0;
    double high = 0;
    cv::minMaxLoc(middle, &low, &high);
    if (high < 80) ++darkRows;
  }
  EXPECT_GE(darkRows, 20);  // the 30-pixel bar, scaled by about 1.0, less its blurred rims
}

}  // namespace
}  // namespace capture
