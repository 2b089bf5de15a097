// The 7750's preview path against a scripted device: what the first frame after a connect
// writes, short buffers, which frames are processed and published, the command record's
// one-time detector options, the status history, the contrast boost's range and the white
// balance's two methods.
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "CameraFixture.h"
#include "camera/CCam_7750.h"
#include "camera/ImagingObjects.h"
#include "core/DriverContext.h"
#include "core/PublisherSet.h"
#include "core/picture_encoder.h"
#include "platform/paths.h"
#include "platform/shared_memory.h"

namespace camera {
namespace {

// The fixture has one playing client, a publisher set and an open arm, so grabs stream. The camera
// is initialised and connected before each test.
class CCam_7750PreviewTest : public testsupport::CameraFixture {
 protected:
  void SetUp() override {
    CameraFixture::SetUp();
    core::DriverContext& s = State();
    s.PlayingClientCount = 1;
    s.Publishers.Set(
        std::make_shared<core::PublisherSet>(s.PublishCompressed, core::SectionEncoder()));
    device_ = ConnectedDevice();
    device_->SetArmClosed(false);
    cam_ = std::make_unique<CCam_7750>(State(), MakeDevice(device_));
    ASSERT_EQ(cam_->InitCamDevice(), 0);
    ASSERT_EQ(cam_->_GetCamStatus(), eCAM_CONNECTED);
  }
  void TearDown() override {
    // The camera is destroyed before the publisher set is cleared.
    cam_.reset();
    State().Publishers.Set(nullptr);
    CameraFixture::TearDown();
  }

  // Grab and process; whether the processing published a frame.
  bool Frame() {
    int status = -1;
    core::Flag reset{false}, running{true};
    cam_->_DoGetRawFrame(status, reset, running);
    // A frame counts as published only if processing reports success and the front colour frame
    // carries the camera's current frame counter. A front frame left from an earlier grab
    // therefore does not count.
    return cam_->_DoProcessRawFrame(status) && FrontId() == cam_->FrameCounter();
  }
  std::int32_t FrontId() const { return State().Publishers.Get()->FrontColour().frameId; }
  // The section is wrapped with its padded stride and then cloned, so the returned picture keeps
  // its pixels after later frames overwrite the section.
  cv::Mat FrontColour() const {
    core::CPreviewFrame& front = State().Publishers.Get()->Front(1);
    return cv::Mat(front.Height, front.Width, CV_8UC3, front.SectionView(),
                   core::PaddedStride(front.Width, 3))
        .clone();
  }

  std::shared_ptr<testsupport::FakeDeviceState> device_;
  std::unique_ptr<CCam_7750> cam_;
};

// On every connect, the first processed frame writes laser 1, LED 1 and exposure 1300 once, and
// the next frame writes none of them. The loop checks this for the first connect and again after
// an unplug and re-plug seen through _GetCamStatus.
TEST_F(CCam_7750PreviewTest, FirstFrameAfterEveryConnectRewritesLaserLedAndExposure) {
  {
    std::lock_guard guard(device_->lock);
    device_->previewValue = 90;  // a white point the loop leaves alone
  }
  for (int connect = 0; connect < 2; ++connect) {
    SCOPED_TRACE(connect);
    device_->ClearWrites();
    Frame();
    EXPECT_EQ(device_->WritesTo(kRegLaser), std::vector<std::int32_t>{1});
    EXPECT_EQ(device_->WritesTo(kRegLED), std::vector<std::int32_t>{1});
    EXPECT_EQ(device_->WritesTo(kRegExposure), std::vector<std::int32_t>{1300});
    device_->ClearWrites();
    Frame();
    EXPECT_TRUE(device_->WritesTo(kRegLaser).empty());
    EXPECT_TRUE(device_->WritesTo(kRegLED).empty());
    EXPECT_TRUE(device_->WritesTo(kRegExposure).empty());

    // Unplugged and plugged in again.
    {
      std::lock_guard guard(device_->lock);
      device_->present = false;
    }
    ASSERT_EQ(cam_->_GetCamStatus(), eCAM_UNPLUGGED);
    {
      std::lock_guard guard(device_->lock);
      device_->present = true;
    }
    ASSERT_EQ(cam_->_GetCamStatus(), eCAM_CONNECTED);
  }
}

// A full preview is 916 × 687 = 629292 bytes, and the first frame sets the white point to 128. A
// buffer one byte short (629291) holding 180 is not converted, so the white point stays 128. A
// full buffer holding 90 is converted and gives 90.
TEST_F(CCam_7750PreviewTest, ShortBufferIsNotConverted) {
  ASSERT_TRUE(Frame());
  ASSERT_EQ(cam_->PreviewWhitePoint(), 128);
  struct Case {
    std::size_t bytes;
    std::uint8_t value;
    int whitePoint;  // of the last converted frame
  };
  for (const Case c : {Case{629291, 180, 128}, Case{629292, 90, 90}}) {
    SCOPED_TRACE(c.bytes);
    {
      std::lock_guard guard(device_->lock);
      device_->previewBytes = c.bytes;
      device_->previewValue = c.value;
    }
    Frame();
    EXPECT_EQ(cam_->PreviewWhitePoint(), c.whitePoint);
  }
}

// With no playing client but KeepPreviewActive set, six grabs publish only frames 3 and 6.
TEST_F(CCam_7750PreviewTest, NobodyPlayingProcessesEveryThirdFrameAndFailedGrabsPublishNothing) {
  core::DriverContext& s = State();
  s.PlayingClientCount = 0;
  s.KeepPreviewActive = true;  // no idle skips
  std::vector<int> published;
  for (int frame = 1; frame <= 6; ++frame) {
    if (Frame()) published.push_back(cam_->FrameCounter());
  }
  EXPECT_EQ(published, (std::vector<int>{3, 6}));

  // Processing a failed grab (status 1) returns false and leaves front frame 6 in place.
  EXPECT_FALSE(cam_->_DoProcessRawFrame(1));
  EXPECT_EQ(FrontId(), 6);
  // A second call for the same grab (after an idle return) does not process it again.
  EXPECT_FALSE(cam_->_DoProcessRawFrame(0));
}

// The five auto-crop options in the command record are applied at the next frame, then reset to -1
// so they are not applied again. The sensibility of 7 becomes the detector's same-object counter
// limit, and NullObjectOverride is set.
TEST_F(CCam_7750PreviewTest, CommandRecordDetectorOptionsApplyOnce) {
  core::DriverContext& s = State();
  s.ServiceCommand.Update([](core::VidoraServiceCommand& c) {
    c.AutoCropSensibility = 7;
    c.AutoCropStartLineTop = 30;
    c.AutoCropPauseObjWidth = 200;
    c.AutoCropPauseObjHeight = 80;
    c.AutoCropPauseObjTolerance = 10;
  });
  Frame();
  const core::VidoraServiceCommand after = s.ServiceCommand.Get();
  EXPECT_EQ(after.AutoCropSensibility, -1);
  EXPECT_EQ(after.AutoCropStartLineTop, -1);
  EXPECT_EQ(after.AutoCropPauseObjWidth, -1);
  EXPECT_EQ(after.AutoCropPauseObjHeight, -1);
  EXPECT_EQ(after.AutoCropPauseObjTolerance, -1);
  EXPECT_TRUE(s.NullObjectOverride);
  std::lock_guard lock(s.StatusLock);
  EXPECT_EQ(s.ServiceStatus.SameObjectCounterLimit, 7);
  // An empty picture: nothing detected, nothing valid.
  EXPECT_EQ(s.ServiceStatus.DetectionState, 0);
  EXPECT_EQ(s.ServiceStatus.ValidFrame, 0);
  EXPECT_EQ(s.ServiceStatus.DetectionFlag, 0);
}

// StatusHistory is read under ResultQueueLock; after 25 frames it must hold exactly
// kStatusHistoryDepth entries.
TEST_F(CCam_7750PreviewTest, StatusHistoryKeepsWhatTheMergeReads) {
  core::DriverContext& s = State();
  for (int frame = 0; frame < 25; ++frame) Frame();
  std::lock_guard lock(s.ResultQueueLock);
  EXPECT_EQ(s.StatusHistory.size(), core::kStatusHistoryDepth);
}

// Each contrast is written under StatusLock before a frame. -1 gives the plain picture, and 101
// gives exactly the same picture (NORM_INF 0). 80 changes at least one pixel, so only values from
// 0 to 100 boost contrast.
TEST_F(CCam_7750PreviewTest, ContrastOutsideZeroTo100LeavesThePreviewAlone) {
  core::DriverContext& s = State();
  auto publishedWith = [&](int contrast) {
    {
      std::lock_guard lock(s.StatusLock);
      s.ServiceStatus.Contrast = contrast;
    }
    EXPECT_TRUE(Frame());
    return FrontColour();
  };
  const cv::Mat plain = publishedWith(-1);
  EXPECT_EQ(cv::norm(publishedWith(101), plain, cv::NORM_INF), 0);
  EXPECT_GT(cv::norm(publishedWith(80), plain, cv::NORM_INF), 0);
}

// With AlternativeWhiteBalance and an empty history, the camera's default factors are used.
// Results are truncated: 100 × 1.21674 = 121.67 gives 121 and 100 × 1.0063 gives 100. Pixel (0,0)
// is not scaled.
TEST_F(CCam_7750PreviewTest, SecondWhiteBalanceMethodUsesTheHistoryOrTheCameraDefaults) {
  backend_->Set("AlternativeWhiteBalance", 1);
  auto& history = WhiteBalanceHistory::Process();
  history.Clear();
  cv::Mat raw(4, 4, CV_8UC1, cv::Scalar(100));
  cam_->AutoWhiteBalance(raw, false);
  // Defaults 1.21674, 1.36096, 1.0063 as fa = 1.36096, fb = 1.0063, fc = 1.21674.
  EXPECT_EQ(raw.at<std::uint8_t>(0, 1), 136);
  EXPECT_EQ(raw.at<std::uint8_t>(1, 1), 100);
  EXPECT_EQ(raw.at<std::uint8_t>(1, 0), 121);
  EXPECT_EQ(raw.at<std::uint8_t>(0, 0), 100);

  // With three triples the second-to-last, {1.5, 1.2, 0.5}, is applied in order to (0,1), (1,1)
  // and (1,0), giving 150, 120 and 50. Afterwards only two entries remain, starting with 1.5, so
  // the oldest triple was removed.
  history.Append({1.1, 1.1, 1.1});
  history.Append({1.5, 1.2, 0.5});
  history.Append({2.0, 2.0, 2.0});
  raw.setTo(100);
  cam_->AutoWhiteBalance(raw, true);
  EXPECT_EQ(raw.at<std::uint8_t>(0, 1), 150);  // the second-to-last triple
  EXPECT_EQ(raw.at<std::uint8_t>(1, 1), 120);
  EXPECT_EQ(raw.at<std::uint8_t>(1, 0), 50);
  EXPECT_EQ(history.Entries().size(), 2u);
  EXPECT_DOUBLE_EQ(history.Entries()[0][0], 1.5);
}

// WriteFlashExposure takes its values from the model and step and writes gain and exposure between
// the update registers. Each write is followed by exactly one extra grab. Step 5 gives exposure
// 500 on a 7750 and 1000 on a 7756, and step 27 is still written. Step 28 writes nothing, grabs
// nothing and returns false.
TEST_F(CCam_7750PreviewTest, FlashExposureComesFromTheModelsTablesAndOneFrameIsDropped) {
  using Writes = std::vector<std::pair<std::uint16_t, std::int32_t>>;
  struct Case {
    std::int32_t type;
    int step;
    Writes writes;  // empty: nothing written
  };
  const Case cases[] = {
      {7750, 5, {{kRegUpdateBegin, 0}, {kRegGain, 4198}, {kRegExposure, 500}, {kRegUpdateEnd, 0}}},
      {7756, 5, {{kRegUpdateBegin, 0}, {kRegGain, 4180}, {kRegExposure, 1000}, {kRegUpdateEnd, 0}}},
      {7750,
       27,
       {{kRegUpdateBegin, 0}, {kRegGain, 7423}, {kRegExposure, 1500}, {kRegUpdateEnd, 0}}},
      {7750, 28, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " step " << c.step);
    cam_->SetCamType(c.type);
    cam_->SetBrightnessStep(c.step);
    device_->ClearWrites();
    const int grabs = device_->previewGrabs;
    EXPECT_EQ(cam_->WriteFlashExposure(), !c.writes.empty());
    EXPECT_EQ(device_->registerWrites, c.writes);
    EXPECT_EQ(device_->previewGrabs - grabs, c.writes.empty() ? 0 : 1);
  }
}

// A pending calibration request is served by the next frame and then cleared. The five
// white-summit bytes are stored under the red, green, blue, green2 and gray setting names and
// match CalibrationBytes.
TEST_F(CCam_7750PreviewTest, CalibrationRequestStoresTheWhiteSummits) {
  State().CalibrationRequested = true;
  Frame();
  EXPECT_FALSE(State().CalibrationRequested);
  const auto settings = backend_->Settings();
  const std::array<std::uint8_t, 5> bytes = cam_->CalibrationBytes();
  const char* names[] = {"red", "green", "blue", "green2", "gray"};
  for (int i = 0; i < 5; ++i) {
    const auto it = settings.find(std::string("7750_CalibrationSet4Preview_") + names[i]);
    ASSERT_NE(it, settings.end()) << names[i];
    EXPECT_EQ(it->second, std::to_string(bytes[i])) << names[i];
  }
  // A flat grey frame has its white summit at its grey, not at the defaults (red 167).
  EXPECT_NE(bytes[0], 167);
}

// With VidoraDemoRecording on, each raw frame is saved in the demo folder as P0000001.png,
// P0000002.png and so on. Each file is single-channel and has the full preview size.
TEST_F(CCam_7750PreviewTest, DemoRecordingKeepsEveryRawFrameAndDemoModePlaysThemBackInTurn) {
  backend_->Set("VidoraDemoRecording", 1);
  const std::uint8_t values[] = {60, 200};
  for (std::uint8_t value : values) {
    {
      std::lock_guard guard(device_->lock);
      device_->previewValue = value;
    }
    Frame();
  }
  const std::filesystem::path demo = platform::DemoDir();
  for (int i = 0; i < 2; ++i) {
    const cv::Mat kept = cv::imread((demo / ("P000000" + std::to_string(i + 1) + ".png")).string(),
                                    cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(kept.empty()) << i;
    EXPECT_EQ(kept.type(), CV_8UC1);
    EXPECT_EQ(kept.total(), device_->previewBytes);
    EXPECT_EQ(cv::countNonZero(kept != values[i]), 0) << i;
  }

  // In demo mode the device is not read: the kept frames come back in turn, then from the first.
  backend_->Set("VidoraDemoRecording", 0);
  backend_->SetFlag("VidoraDemo", true);
  {
    std::lock_guard guard(device_->lock);
    device_->previewValue = 128;
  }
  std::vector<int> whitePoints;
  // In demo mode the device value 128 never appears. The white points follow the saved frames, 60,
  // 200 and then 60 again, and no third file is written.
  for (int frame = 0; frame < 3; ++frame) {
    Frame();
    whitePoints.push_back(cam_->PreviewWhitePoint());
  }
  EXPECT_EQ(whitePoints, (std::vector<int>{60, 200, 60}));
  EXPECT_FALSE(std::filesystem::exists(demo / "P0000003.png"));  // playing back records nothing
}

// The camera is rebuilt after VidoraQS is set, since the construction test finds the
// quality-station sections only when the setting exists at construction.
TEST_F(CCam_7750PreviewTest, QualityStationGetsTheWholeSensorAndItsPreviewCopies) {
  backend_->Set("VidoraQS", 1);
  cam_ = std::make_unique<CCam_7750>(State(), MakeDevice(device_));
  ASSERT_EQ(cam_->InitCamDevice(), 0);
  ASSERT_EQ(cam_->_GetCamStatus(), eCAM_CONNECTED);
  auto open = [](const char* name) {
    return platform::SharedMemorySection::Open(name,
                                               platform::SharedMemorySection::Mode::kReadOnly);
  };
  for (std::uint8_t value : {std::uint8_t{70}, std::uint8_t{190}}) {
    SCOPED_TRACE(static_cast<int>(value));
    {
      std::lock_guard guard(device_->lock);
      device_->previewValue = value;
    }
    device_->ClearWrites();
    Frame();
    // Every frame writes 3664 and 2748, the same numbers as the largest bottom and right the
    // cut-off test accepts.
    EXPECT_EQ(device_->WritesTo(65253), std::vector<std::int32_t>{3664});
    EXPECT_EQ(device_->WritesTo(65254), std::vector<std::int32_t>{2748});
    // The uncut copy is the frame in colour, before the preview's region and lens correction:
    // a flat frame gives a flat picture over the whole copy.
    auto uncut = open("OVService_Preview_QS_uncut");
    ASSERT_TRUE(uncut);
    // A flat device frame must give a bright, nearly uniform copy: a mean above 100 and a standard
    // deviation below 1 over the checked bytes.
    const cv::Mat uncutPixels(1, 1885128, CV_8UC1, const_cast<void*>(uncut->Data()));
    cv::Scalar mean, deviation;
    cv::meanStdDev(uncutPixels, mean, deviation);
    EXPECT_GT(mean[0], 100.0);
    EXPECT_LT(deviation[0], 1.0);
    // The final copy holds the converted preview, row after row.
    auto final = open("OVService_Preview_QS_final");
    ASSERT_TRUE(final);
    // Only the first 100 rows of a 687-wide, three-channel picture are read.
    const cv::Mat finalPixels(1, 3 * 687 * 100, CV_8UC1, const_cast<void*>(final->Data()));
    EXPECT_GT(cv::mean(finalPixels)[0], 20.0);
  }
}

// With ShowGainAndShutterWidth at 1, the pixel at (2,2) becomes exactly (200,200,200) and
// something darker than 120 appears in the 320 × 50 corner. With 0, that pixel is not this grey.
TEST_F(CCam_7750PreviewTest, GainAndShutterTextOnlyWhenAsked) {
  auto box = [&](int show) {
    backend_->Set("ShowGainAndShutterWidth", show);
    EXPECT_TRUE(Frame());
    const cv::Mat picture = FrontColour();
    const cv::Mat corner = picture(cv::Rect(0, 0, 320, 50));
    double darkest = 0;
    cv::Mat grey;
    cv::cvtColor(corner, grey, cv::COLOR_BGR2GRAY);
    cv::minMaxLoc(grey, &darkest);
    return std::pair{picture.at<cv::Vec3b>(2, 2), darkest};
  };
  Frame();  // the first frame sends gain and exposure
  const auto [plainCorner, plainDarkest] = box(0);
  EXPECT_NE(plainCorner, (cv::Vec3b{200, 200, 200}));
  const auto [shownCorner, shownDarkest] = box(1);
  EXPECT_EQ(shownCorner, (cv::Vec3b{200, 200, 200}));
  EXPECT_LT(shownDarkest, 120);  // the text is drawn on the box
}

}  // namespace
}  // namespace camera
