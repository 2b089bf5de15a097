// The 7750's brightness operations against a scripted device: register writes of a step in
// both modes, the client's brightness, the loop step, flash tables, adaptation, information.
#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "CameraFixture.h"
#include "camera/CCam_7750.h"
#include "core/DriverContext.h"
#include "json/JsonParameterSet.h"
#include "ovgraphic/ovgraphic.h"
#include "platform/paths.h"

namespace camera {
namespace {

using Writes = std::vector<std::pair<std::uint16_t, std::int32_t>>;

// Each test gets a fresh connected fake device, and MakeCam builds a camera over it so register
// writes can be inspected.
class CCam_7750BrightnessTest : public testsupport::CameraFixture {
 protected:
  void SetUp() override {
    CameraFixture::SetUp();
    device_ = ConnectedDevice();
  }
  std::unique_ptr<CCam_7750> MakeCam() {
    return std::make_unique<CCam_7750>(State(), MakeDevice(device_));
  }
  // ForcePrimeLight takes effect only when the settings memory is read again, hence the
  // ReadEpromSettings right after setting it.
  void UsePrimeLight(CCam_7750& cam) {
    backend_->Set("ForcePrimeLight", 1);
    cam.ReadEpromSettings();
  }
  std::shared_ptr<testsupport::FakeDeviceState> device_;
};

// In the new mode the starting step 13 writes gain 4160 and exposure 1300 between the update-begin
// and update-end registers. Sending again with an unchanged step writes nothing. A flash snapshot
// halves the exposure, 1300 to 650, and with prime light step 14 gives gain 4208 and exposure
// 2800.
TEST_F(CCam_7750BrightnessTest, NewModeWritesGainAndExposureOncePerChange) {
  auto cam = MakeCam();
  device_->ClearWrites();
  cam->CamSendBrightness(false, false);
  cam->CamSendBrightness(false, false);
  const Writes step13{
      {kRegUpdateBegin, 0}, {kRegGain, 4160}, {kRegExposure, 1300}, {kRegUpdateEnd, 0}};
  EXPECT_EQ(device_->registerWrites, step13);
  EXPECT_EQ(cam->BrightnessSent(), 13);
  EXPECT_EQ(cam->LastGain(), 4160);
  EXPECT_EQ(cam->LastExposure(), 1300);
  EXPECT_EQ(cam->LastStep(), 13);

  device_->ClearWrites();
  cam->CamSendBrightness(true, true);  // a flash snapshot
  EXPECT_EQ(device_->WritesTo(kRegExposure), std::vector<std::int32_t>{650});

  UsePrimeLight(*cam);
  cam->SetBrightnessStep(14);
  device_->ClearWrites();
  cam->CamSendBrightness(false, false);
  EXPECT_EQ(device_->WritesTo(kRegGain), std::vector<std::int32_t>{4208});
  EXPECT_EQ(device_->WritesTo(kRegExposure), std::vector<std::int32_t>{2800});
  // Four sends were made above, yet only three start lines are expected.
  EXPECT_EQ(backend_->CountLog("7750::CamSendBrightness start"), 3);
}

// In the old mode the values come from the ovgraphic library for type 7750 and step 9. The gain
// register gets the library's gain plus 0x1000 and the exposure register gets the library's value
// unchanged. The halving flag has no effect here.
TEST_F(CCam_7750BrightnessTest, OldModeTakesTheLibrarysValues) {
  backend_->Set("NewBrightness", 0);
  auto cam = MakeCam();
  cam->SetCamType(7750);
  UsePrimeLight(*cam);
  cam->SetBrightnessStep(9);
  int gain = 0, exposure = 0;
  ASSERT_EQ(OVGraphicGainGetValue(&gain, 7750, 0, 9), 0);
  ASSERT_EQ(OVGraphicBrightnessGetValue2(&exposure, 7750, 50, 0, 9), 0);
  device_->ClearWrites();
  cam->CamSendBrightness(false, true);  // halving is for the new mode only
  EXPECT_EQ(device_->WritesTo(kRegGain), std::vector<std::int32_t>{gain + 0x1000});
  EXPECT_EQ(device_->WritesTo(kRegExposure), std::vector<std::int32_t>{exposure});
}

// In the new mode SetBrightness sets only the shared BrightnessTarget, which GetBrightness
// reports, while the step stays 13. A value of 65536 is not kept: afterwards both GetBrightness
// and the target read 13. In the old mode SetBrightness sets the step directly and leaves the
// target alone.
TEST_F(CCam_7750BrightnessTest, ClientBrightnessPerMode) {
  auto cam = MakeCam();
  State().BrightnessTarget = 13;
  cam->SetBrightness(20);
  EXPECT_EQ(State().BrightnessTarget, 20);
  EXPECT_EQ(cam->GetBrightness(), 20);
  EXPECT_EQ(cam->BrightnessStep(), 13) << "the loop owns the step in the new mode";
  cam->SetBrightness(65536);
  EXPECT_EQ(cam->GetBrightness(), 13);

  backend_->Set("NewBrightness", 0);
  cam->SetBrightness(7);
  EXPECT_EQ(cam->BrightnessStep(), 7);
  EXPECT_EQ(cam->GetBrightness(), 7);
  EXPECT_EQ(State().BrightnessTarget, 13);
}

// With a hold-off of 2, the first two loop steps return 0 and keep step 13. The third, at white
// point 230, returns -1 and drops the step to 3. White point 120 then lowers the step by one per
// call: 3, 2, 1.
TEST_F(CCam_7750BrightnessTest, LoopStepWaitsOutTheHoldOff) {
  auto cam = MakeCam();
  cam->SetBrightnessHoldOff(2);
  EXPECT_EQ(cam->WhitePointLoopStep(230), 0);
  EXPECT_EQ(cam->WhitePointLoopStep(230), 0);
  EXPECT_EQ(cam->BrightnessStep(), 13);
  EXPECT_EQ(cam->WhitePointLoopStep(230), -1);
  EXPECT_EQ(cam->BrightnessStep(), 3);
  EXPECT_EQ(cam->WhitePointLoopStep(120), 0);
  EXPECT_EQ(cam->BrightnessStep(), 2);
  EXPECT_EQ(cam->WhitePointLoopStep(120), 0);
  EXPECT_EQ(cam->BrightnessStep(), 1);
}

// Only the first of the two table pairs is writable, and only at indices 0 to 26. Indices 27 and
// -1 are ignored, though the call still returns 0.
TEST_F(CCam_7750BrightnessTest, FlashTablesTakeEntriesZeroTo26OfTheFirstPair) {
  auto cam = MakeCam();
  EXPECT_EQ(cam->SetFlashBrightness(26, 1234), 0);
  EXPECT_EQ(cam->SetFlashGain(0, 4321), 0);
  EXPECT_EQ(cam->SetFlashBrightness(27, 1), 0);
  EXPECT_EQ(cam->SetFlashGain(-1, 1), 0);
  const auto first = cam->FlashTable(0);
  const auto defaults = brightness::DefaultFlashTables();
  EXPECT_EQ(first.exposure[26], 1234);
  EXPECT_EQ(first.gain[0], 4321);
  EXPECT_EQ(first.exposure[27], defaults[0].exposure[27]);
  EXPECT_EQ(cam->FlashTable(1).exposure, defaults[1].exposure);
  EXPECT_EQ(cam->FlashTable(1).gain, defaults[1].gain);
}

// The adaptation file holds the four numbers 1, 20, 50, 0. For a 7756 in the old mode with prime
// light, a flat 100 becomes 120 with the flag true, and that 120 becomes 180 with the flag false,
// i.e. factors 1.2 and 1.5. Without prime light, for a 7750, with a fifth number in the file, or
// in the new mode, AdaptBrightness returns false.
TEST_F(CCam_7750BrightnessTest, AdaptationBrightensOnlyOldModeLandscapeWithPrimeLight) {
  platform::EnsureDir(platform::ServiceDataDir());
  std::ofstream(platform::ServiceDataDir() / "brightness_adaption.txt") << "1\n20\n50\n0\n";
  backend_->Set("NewBrightness", 0);
  auto cam = MakeCam();
  cam->SetBrightnessStep(27);
  cv::Mat raw(4, 4, CV_8UC1, cv::Scalar(100));
  cam->SetCamType(7756);
  EXPECT_FALSE(cam->AdaptBrightness(raw, true)) << "no prime light";
  UsePrimeLight(*cam);
  ASSERT_TRUE(cam->AdaptBrightness(raw, true));
  EXPECT_EQ(raw.at<std::uint8_t>(0, 0), 120);
  ASSERT_TRUE(cam->AdaptBrightness(raw, false));
  EXPECT_EQ(raw.at<std::uint8_t>(0, 0), 180);
  cam->SetCamType(7750);
  EXPECT_FALSE(cam->AdaptBrightness(raw, true)) << "portrait model";
  cam->SetCamType(7756);
  std::ofstream(platform::ServiceDataDir() / "brightness_adaption.txt") << "1 20 50 0 9";
  EXPECT_FALSE(cam->AdaptBrightness(raw, true)) << "five numbers";
  backend_->Set("NewBrightness", 1);
  std::ofstream(platform::ServiceDataDir() / "brightness_adaption.txt") << "1 20 50 0";
  EXPECT_FALSE(cam->AdaptBrightness(raw, true)) << "new mode";
}

// An explicit preview factor of 112 is reported, and the snapshot factor, never set, comes back as
// 0.
TEST_F(CCam_7750BrightnessTest, BrightnessInformationCarriesBothFactors) {
  backend_->Set("Brightness_Preview_Factor", 112);
  auto cam = MakeCam();
  std::string text;
  cam->GetBrightnessInformation(text);
  config::JsonParameterSet information(text);
  EXPECT_EQ(information.GetIntOrDefault("Brightness_Preview_Factor", -1), 112) << text;
  EXPECT_EQ(information.GetIntOrDefault("Brightness_Snapshot_Factor", -1), 0) << text;
}

}  // namespace
}  // namespace camera
