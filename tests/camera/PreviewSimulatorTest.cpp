// The 7750's live preview against the simulated camera of the device library, frame by frame on
// the test's thread: the white-point loop from dark and over-bright starts and after the LED
// switches, the three previews' properties, and the standby picture after the laser's auto-off.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <dfpd/SimState.h>
#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "CameraFixture.h"
#include "camera/CCam_7750.h"
#include "core/DriverContext.h"
#include "core/PublisherSet.h"
#include "core/picture_encoder.h"

namespace camera {
namespace {

class PreviewSimulatorTest : public testsupport::CameraFixture {
 protected:
  void SetUp() override {
    CameraFixture::SetUp();
    // OpenCV's thread pool synchronises in the uninstrumented library, which the thread
    // sanitizer cannot see; working on the calling thread keeps its reports to our code.
    cv::setNumThreads(0);
    core::DriverContext& s = State();
    s.PlayingClientCount = 1;  // every frame is processed
    s.Publishers.Set(
        std::make_shared<core::PublisherSet>(s.PublishCompressed, core::SectionEncoder()));
    sim_.armClosed = false;
    Save();
  }
  void TearDown() override {
    cam_.reset();
    State().Publishers.Set(nullptr);
    CameraFixture::TearDown();
  }

  void Save() {
    std::string error;
    ASSERT_TRUE(dfpd::SaveSimState(dfpd::SimStatePath(), sim_, &error)) << error;
  }

  void Connect() {
    cam_ = std::make_unique<CCam_7750>(State(), CreateDfpdDevice());
    ASSERT_EQ(cam_->InitCamDevice(), 0);
    ASSERT_EQ(cam_->_GetCamStatus(), eCAM_CONNECTED);
    cam_->ReadEpromSettings();
  }

  // One grab and its processing; the raw white point of that frame.
  int Frame() {
    int status = -1;
    core::Flag reset{false}, running{true};
    EXPECT_EQ(cam_->_DoGetRawFrame(status, reset, running), 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(cam_->_DoProcessRawFrame(status));
    return cam_->PreviewWhitePoint();
  }

  // The front picture of a kind (1 colour, 2 gray, 3 black and white) as the client reads it.
  cv::Mat Front(int kind) const {
    auto publishers = State().Publishers.Get();
    core::CPreviewFrame& front = publishers->Front(kind);
    const int width = front.Width, height = front.Height;
    const std::uint8_t* data = front.SectionView();
    if (data == nullptr || width <= 0 || height <= 0) return {};
    cv::Mat wrapped(height, width, CV_8UC3, const_cast<std::uint8_t*>(data),
                    core::PaddedStride(width, 3));
    return wrapped.clone();
  }

  dfpd::SimState sim_;
  std::unique_ptr<CCam_7750> cam_;
};

// The band the white-point loop leaves alone.
bool InBand(int whitePoint) { return whitePoint >= 70 && whitePoint <= 110; }

TEST_F(PreviewSimulatorTest, WhitePointLoopSettlesFromDarkAndBrightStartsAndHolds) {
  struct Case {
    const char* name;
    double ambient;
  };
  for (const Case c : {Case{"dark", 0.12}, Case{"over-bright", 8.0}}) {
    SCOPED_TRACE(c.name);
    sim_.scene.ambient = c.ambient;
    Save();
    Connect();
    std::vector<int> points;
    int settledAt = -1;
    for (int frame = 0; frame < 15 && settledAt < 0; ++frame) {
      points.push_back(Frame());
      if (InBand(points.back())) settledAt = frame;
    }
    ASSERT_GE(settledAt, 0) << ::testing::PrintToString(points);
    // The start really was outside the band.
    EXPECT_FALSE(InBand(points.front())) << ::testing::PrintToString(points);
    for (int frame = 0; frame < 50; ++frame) {
      const int whitePoint = Frame();
      ASSERT_TRUE(InBand(whitePoint)) << "frame " << frame << " after settling: " << whitePoint;
    }
    cam_.reset();
  }
}

TEST_F(PreviewSimulatorTest, LedSwitchMovesTheWhitePointAndTheLoopRecovers) {
  sim_.scene.ambient = 1.0;
  Save();
  Connect();
  cam_->SwitchLED(0);
  // Without the LED the page needs a longer exposure than the default step gives.
  for (int frame = 0; frame < 40 && !InBand(Frame()); ++frame) {
  }
  const int stepDark = cam_->BrightnessStep();
  ASSERT_TRUE(InBand(cam_->PreviewWhitePoint()));

  cam_->SwitchLED(1);
  int highest = 0;
  bool recovered = false;
  for (int frame = 0; frame < 15 && !recovered; ++frame) {
    const int whitePoint = Frame();
    highest = std::max(highest, whitePoint);
    recovered = frame >= 2 && InBand(whitePoint);
  }
  EXPECT_GT(highest, 110) << "the LED's light did not reach the picture";
  EXPECT_TRUE(recovered);
  EXPECT_LT(cam_->BrightnessStep(), stepDark) << "more light asks for a shorter exposure";
}

TEST_F(PreviewSimulatorTest, PreviewsKeepColourGreyIsNeutralBlackAndWhiteIsTwoLevels) {
  dfpd::Document page;
  page.kind = dfpd::DocumentKind::kBlank;
  page.paper = {40, 40, 220};  // a red page (blue, green, red)
  page.widthMm = 150;
  page.heightMm = 200;
  sim_.scene.documents = {page};
  Save();
  Connect();
  for (int frame = 0; frame < 8; ++frame) Frame();

  const cv::Mat colour = Front(1), gray = Front(2), bw = Front(3);
  ASSERT_FALSE(colour.empty());
  EXPECT_EQ(colour.size(), cv::Size(687, 916));
  const cv::Scalar centre = cv::mean(colour(cv::Rect(243, 358, 200, 200)));
  EXPECT_GT(centre[2], centre[1] + 60) << centre;  // red stays well above green and blue
  EXPECT_GT(centre[2], centre[0] + 60) << centre;

  std::vector<cv::Mat> channels;
  cv::split(gray, channels);
  EXPECT_EQ(cv::countNonZero(channels[0] != channels[1]), 0);
  EXPECT_EQ(cv::countNonZero(channels[1] != channels[2]), 0);
  cv::Mat bwSingle;
  cv::extractChannel(bw, bwSingle, 0);
  EXPECT_EQ(cv::countNonZero((bwSingle != 0) & (bwSingle != 255)), 0);
  EXPECT_GT(cv::countNonZero(bwSingle), 0);
  EXPECT_LT(cv::countNonZero(bwSingle), static_cast<int>(bwSingle.total()));

  if (const char* folder = std::getenv("VIDORA_ARTIFACTS")) {
    std::filesystem::create_directories(folder);
    cv::imwrite(std::string(folder) + "/red_page_colour.png", colour);
    cv::imwrite(std::string(folder) + "/red_page_gray.png", gray);
    cv::imwrite(std::string(folder) + "/red_page_bw.png", bw);
  }
}

TEST_F(PreviewSimulatorTest, LaserAutoOffDimsEveryPreviewAndShowsTheStandbyPicture) {
  Connect();
  for (int frame = 0; frame < 4; ++frame) Frame();
  ASSERT_FALSE(cam_->LaserAutoOffMark());
  const cv::Mat before = Front(1);
  const cv::Scalar brightBefore = cv::mean(before);

  backend_->Set("AutoLaserOff", 0);  // switch off at the next grab
  Frame();
  ASSERT_TRUE(cam_->LaserAutoOffMark());

  const cv::Mat standby = cv::imread(
      (std::filesystem::path(::testing::internal::GetArgvs()[0]).parent_path() / "standby.png")
          .string(),
      cv::IMREAD_UNCHANGED);
  ASSERT_EQ(standby.channels(), 4) << "standby.png beside the test program";
  for (int kind = 1; kind <= 3; ++kind) {
    SCOPED_TRACE(kind);
    const cv::Mat picture = Front(kind);
    // Outside the standby picture: dimmed (luma lowered by 150, the page goes from white to
    // a dark grey).
    const cv::Rect outside(0, 0, picture.cols, 200);
    const cv::Scalar mean = cv::mean(picture(outside));
    EXPECT_LT(mean[1], 110) << mean;
    // Where the standby picture is opaque its panel colour shows, whatever lay below.
    const cv::Point panel((picture.cols - standby.cols) / 2 + 30,
                          (picture.rows - standby.rows) / 2 + 30);
    const cv::Vec3b got = picture.at<cv::Vec3b>(panel);
    const cv::Vec4b want = standby.at<cv::Vec4b>(30, 30);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c] * want[3] / 255.0, 30) << c;
  }
  EXPECT_LT(cv::mean(Front(1))[1], brightBefore[1] - 60);

  backend_->Set("AutoLaserOff", 300);
  cam_->RetriggerLaser();
  Frame();
  EXPECT_FALSE(cam_->LaserAutoOffMark());
}

}  // namespace
}  // namespace camera
