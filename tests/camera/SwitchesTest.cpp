// Laser, LED, arm and the LED board.
#include <thread>

#include <gtest/gtest.h>

#include "CameraFixture.h"
#include "camera/CCam_7750.h"
#include "camera/i2c_led_functions.h"
#include "platform/registry.h"

namespace camera {
namespace {

using testsupport::FakeDeviceState;

// Each test starts from a 7750 connected to the fake device, with the writes and log lines of
// connecting cleared, so every count below covers only what the test itself causes.
class SwitchesTest : public testsupport::CameraFixture {
 protected:
  void SetUp() override {
    CameraFixture::SetUp();
    device_ = ConnectedDevice();
    cam_ = std::make_unique<CCam_7750>(State(), MakeDevice(device_));
    ASSERT_TRUE(cam_->InitCamDevice() == 0);
    ASSERT_EQ(cam_->_GetCamStatus(), eCAM_CONNECTED);
    cam_->MarkConnected();
    device_->ClearWrites();
    backend_->ClearLines();
  }
  void TearDown() override {
    cam_.reset();
    CameraFixture::TearDown();
  }
  // The fake's state is shared with each device built from it by MakeDevice, so fields set here,
  // such as present, the registers or the blocks, are what the camera reads.
  std::shared_ptr<FakeDeviceState> device_;
  std::unique_ptr<CCam_7750> cam_;
};

// CamSetLaser writes the register only when the wish differs from the kept state: the first call
// writes 1, and of the two calls after SwitchLaser(0) only the first writes 0; each write logs
// exactly one line.
TEST_F(SwitchesTest, LaserWishIsWrittenOnceWhenItChanges) {
  cam_->CamSetLaser();
  EXPECT_EQ(device_->WritesTo(kRegLaser), std::vector<std::int32_t>{1});
  EXPECT_TRUE(cam_->LaserOnMark());
  cam_->SwitchLaser(0);
  cam_->CamSetLaser();
  cam_->CamSetLaser();
  EXPECT_EQ(device_->WritesTo(kRegLaser), (std::vector<std::int32_t>{1, 0}));
  EXPECT_FALSE(cam_->LaserOnMark());
  EXPECT_EQ(cam_->LaserState(), 0);
  EXPECT_EQ(backend_->CountLog("7750::CamSetLaser on DFDeviceRegisterSetValue error = 0"), 1);
  EXPECT_EQ(backend_->CountLog("7750::CamSetLaser off DFDeviceRegisterSetValue error = 0"), 1);
}

// Once the device is absent the status reads unplugged, and neither call writes a register; the
// LED's last trace line still shows its state as -1.
TEST_F(SwitchesTest, UnpluggedCameraWritesNoLaserOrLed) {
  device_->present = false;
  ASSERT_EQ(cam_->_GetCamStatus(), eCAM_UNPLUGGED);
  cam_->CamSetLaser();
  cam_->CamSetLED();
  EXPECT_TRUE(device_->registerWrites.empty());
  EXPECT_EQ(backend_->Trace().back(), "LEDWish = TRUE LEDState = -1 cam not connected");
}

// The LED state starts at -1, so the first call writes and the second finds wish and state equal;
// SwitchLED sets the state back to -1, so the next call writes the new wish.
TEST_F(SwitchesTest, LedTraceLinesTellWhatHappened) {
  cam_->CamSetLED();
  cam_->CamSetLED();
  cam_->SwitchLED(0);
  cam_->CamSetLED();
  const std::vector<std::string> trace = backend_->Trace();
  const std::vector<std::string> expected{
      "CamSetLED start",
      "LEDWish = TRUE LEDState = -1 cam connected, set value 1, errorcode = 0",
      "CamSetLED start",
      "LEDWish = TRUE LEDState = TRUE, nothing to do",
      "CCamBase::SwitchLED(FALSE) --> LEDWish = FALSE",
      "SwitchLED --> SetLedStateSZ = -1",
      "CamSetLED start",
      "LEDWish = FALSE LEDState = -1 cam connected, set value 0, errorcode = 0"};
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(device_->WritesTo(kRegLED), (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(cam_->GetLEDStatus(), 0);
}

// A period of one second: a check right after switching on writes nothing, and after 1.1 s the
// first check writes 0 and sets the auto-off mark while the second writes nothing more.
TEST_F(SwitchesTest, LaserGoesOffAfterItsPeriodAndRetriggerSwitchesItOnAgain) {
  backend_->Set("AutoLaserOff", 1);
  cam_->CamSetLaser();
  cam_->CheckAutoLaserOff();
  EXPECT_EQ(device_->WritesTo(kRegLaser), std::vector<std::int32_t>{1}) << "period not over";

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  cam_->CheckAutoLaserOff();
  cam_->CheckAutoLaserOff();
  EXPECT_EQ(device_->WritesTo(kRegLaser), (std::vector<std::int32_t>{1, 0})) << "off exactly once";
  EXPECT_TRUE(cam_->LaserAutoOffMark());
  cam_->CamSetLaser();
  EXPECT_EQ(device_->WritesTo(kRegLaser).size(), 2u) << "wish and state unchanged: stays off";

  // Command 0xC000 switches the laser on again, clears the mark and starts a new period; it sends
  // two events that share all but their last character, the second ending in "e".
  cam_->CameraCommand(0xC000, 0);
  EXPECT_EQ(device_->WritesTo(kRegLaser), (std::vector<std::int32_t>{1, 0, 1}));
  const auto events = backend_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].substr(0, 4), "940;");
  EXPECT_EQ(events[1], events[0].substr(0, events[0].size() - 1) + "e");
  EXPECT_FALSE(cam_->LaserAutoOffMark());
  cam_->CheckAutoLaserOff();
  EXPECT_EQ(device_->WritesTo(kRegLaser).size(), 3u) << "a new period started";
}

// With a zero period the first check already switches off; after the wish is cleared,
// RetriggerLaser writes nothing.
TEST_F(SwitchesTest, ZeroPeriodSwitchesOffAtTheFirstCheck) {
  backend_->Set("AutoLaserOff", 0);
  cam_->CamSetLaser();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  cam_->CheckAutoLaserOff();
  EXPECT_EQ(device_->WritesTo(kRegLaser), (std::vector<std::int32_t>{1, 0}));
  cam_->SwitchLaser(0);
  cam_->RetriggerLaser();
  EXPECT_EQ(device_->WritesTo(kRegLaser).size(), 2u)
      << "retrigger writes only while the wish is on";
}

// In each step shown, UpdateArmStatus returns true exactly when the arm reads open, and the
// registry setting keeps it open even while the register says closed.
TEST_F(SwitchesTest, ArmFollowsTheRegisterUnlessForcedOpen) {
  device_->SetArmClosed(false);
  EXPECT_TRUE(cam_->UpdateArmStatus());
  EXPECT_EQ(cam_->IsArmClosed(), 0);
  device_->SetArmClosed(true);
  EXPECT_FALSE(cam_->UpdateArmStatus());
  EXPECT_EQ(cam_->IsArmClosed(), 1);
  // A register value of 0x10000 reads as open.
  device_->registers[kRegArm] = 0x10000;  // only the low 16 bits count
  EXPECT_TRUE(cam_->UpdateArmStatus());
  backend_->Set("cam_arm_always_open", 1);
  device_->SetArmClosed(true);
  EXPECT_TRUE(cam_->UpdateArmStatus());
  EXPECT_EQ(cam_->GetArmStatus(), 0);
}

// The temperature and status getters answer only for a sixth-generation camera, which the custom
// block read by ReadEpromSettings makes it.
TEST_F(SwitchesTest, BoardTemperaturesAndStatus) {
  EXPECT_EQ(cam_->GetTemperatureCase(), "") << "not a sixth-generation camera";
  EXPECT_EQ(cam_->GetFlashSupport(), 0);

  device_->customBlock = std::vector<std::uint8_t>(30, 0);
  device_->customBlock[0] = 1;
  device_->customBlock[1] = 3;
  device_->customBlock[19] = 1;
  cam_->ReadEpromSettings();
  ASSERT_EQ(cam_->IsSixthGeneration(), 1);
  device_->temperatureBlock[10] = 0;
  device_->temperatureBlock[11] = 233;
  device_->temperatureBlock[12] = 0;
  device_->temperatureBlock[13] = 0;
  // The case temperature comes from bytes 10 and 11, and the heat sink from bytes 12 and 13, here
  // both zero.
  EXPECT_EQ(cam_->GetTemperatureCase(), "26.8");
  EXPECT_EQ(cam_->GetTemperatureHeatSink(), "-39.5365");
  device_->temperatureBlock[10] = 1;  // big-endian: 256 + 233
  EXPECT_EQ(cam_->GetTemperatureCase(), i2c_led::TemperatureText(489));

  device_->statusBlock[9] = 1;   // value 81
  device_->statusBlock[15] = 0;  // value 114
  EXPECT_EQ(cam_->GetFlashSupport(), 1);
  EXPECT_EQ(cam_->GetExternalPowerStatus(), 0);
  device_->statusBlock[15] = 7;
  EXPECT_EQ(cam_->GetExternalPowerStatus(), -1);
  // A failing I2C read (result 3) gives -48 for flash support and -96 for power status, and the
  // case temperature falls back to "0.0".
  device_->i2cReadResult = 3;
  EXPECT_EQ(cam_->GetFlashSupport(), -48);
  EXPECT_EQ(cam_->GetExternalPowerStatus(), -96);
  EXPECT_EQ(cam_->GetTemperatureCase(), "0.0");
}

// A board record without a kind makes FlashUsable return -1, and SetStandbyLight returns 0 without
// writing; with kind 1 both status values must be set for the flash to be usable.
TEST_F(SwitchesTest, FlashUsableAndTriggerProtocol) {
  i2c_led::LedBoard none;
  EXPECT_EQ(i2c_led::FlashUsable(*MakeDevice(device_), none), -1);
  EXPECT_EQ(i2c_led::SetStandbyLight(*MakeDevice(device_), none, true), 0);
  EXPECT_TRUE(device_->i2cWrites.empty());

  auto dev = MakeDevice(device_);
  i2c_led::LedBoard board;
  board.kind = 1;
  board.standbyBrightness = 77;
  device_->statusBlock[5] = 1;  // value 16
  device_->statusBlock[9] = 1;  // value 81
  EXPECT_EQ(i2c_led::FlashUsable(*dev, board), 1);
  device_->statusBlock[5] = 0;
  EXPECT_EQ(i2c_led::FlashUsable(*dev, board), 0);
  device_->i2cReadResult = 2;
  EXPECT_EQ(i2c_led::FlashUsable(*dev, board), -4) << "the first read fails: error x 2";
  device_->i2cReadResult = 0;

  EXPECT_EQ(i2c_led::TriggerFlash(*dev, board), 0);
  i2c_led::SetStandbyLight(*dev, board, true);
  i2c_led::SetStandbyLight(*dev, board, false);
  // Switching the standby light off writes the same two registers as switching it on, but in
  // reverse order and with 0.
  const std::vector<std::vector<std::uint8_t>> expected{
      {0x31, 0x3E}, {0x39, 77}, {0x40, 77}, {0x40, 0}, {0x39, 0}};
  EXPECT_EQ(device_->i2cWrites, expected);
}

// The defaults are 1000 for the duration and the passed 125 for the brightness; "300" and "abc"
// are ignored, while "200" and "0" are taken.
TEST_F(SwitchesTest, BoardRecordTakesRegistryOverridesOnlyInRange) {
  const platform::RegistryPath key{platform::Hive::kCurrentUser, "",
                                   "Software\\Orvanta\\vidora6\\vidora_service"};
  EXPECT_EQ(i2c_led::MakeLedBoard(1, 125).flashDuration, 1000);
  ASSERT_EQ(platform::RegistrySetString(key, "FlashDuration", "300"), platform::kRegSuccess);
  ASSERT_EQ(platform::RegistrySetString(key, "FlashStandbyBrightness", "abc"),
            platform::kRegSuccess);
  auto board = i2c_led::MakeLedBoard(1, 125);
  EXPECT_EQ(board.flashDuration, 1000);
  EXPECT_EQ(board.standbyBrightness, 125);
  platform::RegistrySetString(key, "FlashDuration", "200");
  platform::RegistrySetString(key, "FlashStandbyBrightness", "0");
  board = i2c_led::MakeLedBoard(1, 125);
  EXPECT_EQ(board.flashDuration, 200);
  EXPECT_EQ(board.standbyBrightness, 0);
}

}  // namespace
}  // namespace camera
