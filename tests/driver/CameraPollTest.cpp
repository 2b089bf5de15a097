// The controller thread's camera poll against a scripted device: plug, unplug, arm, reset.
#include <gtest/gtest.h>

#include "DriverFixture.h"
#include "camera/CAskCam.h"

namespace driver {
namespace {

using namespace core;

using namespace std::chrono_literals;

class CameraPollTest : public testsupport::DriverFixture {
 protected:
  // No driver is started here; StartManager runs ManagerThread, which starts the driver with these
  // bodies.
  void SetUp() override {
    DriverFixture::SetUp();
    // Only the controller matters here; the other workers stay idle.
    auto idle = [](WorkerContext& context) {
      while (!context.ShouldStop()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // The empty second slot leaves the controller with the driver's own body, so the real camera
    // poll runs.
    State().Bodies = {idle, {}, idle, idle};
  }
};

// For each serial the device is plugged in from the no-camera state; the type taken from the
// serial must show through the current real camera and through CAskCam, while ProductId stays 7750
// for every model.
TEST_F(CameraPollTest, PluggedCameraBecomesCurrentWithTheTypeOfItsSerial) {
  SetPresent(false);
  StartManager();
  for (const testsupport::SerialType& c : testsupport::kSerialTypes) {
    ASSERT_TRUE(WaitNoCamera()) << c.serial;
    device_->SetSerial(c.serial);
    SetPresent(true);
    // One controller cycle without a camera is 500 ms.
    ASSERT_TRUE(WaitConnected(2500ms)) << c.serial;
    EXPECT_EQ(CurrentReal()->CamType(), c.type) << c.serial;
    EXPECT_EQ(camera::CAskCam(State()).CamType(), c.type) << c.serial;
    EXPECT_EQ(State().ProductId, 7750);
    // The reported serial number is the numeric form that NumericSerial makes from the serial
    // string.
    EXPECT_EQ(camera::CAskCam(State()).GetSerialNumber(), camera::NumericSerial(c.serial));
    SetPresent(false);
  }
}

// A serial the poll does not accept keeps status 0 and the no-camera object current; at least two
// serial reads in 1.5 s show the poll tries again each cycle.
TEST_F(CameraPollTest, UnknownModelStaysUnplugged) {
  device_->SetSerial("OV_61X_1408_0089");
  StartManager();
  ASSERT_TRUE(testsupport::WaitFor([this] { return State().DriverStarted.load(); }, 15s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(State().CameraStatus, 0);
  EXPECT_EQ(State().CurrentCamera.Peek(), State().NoCamera.Peek());
  EXPECT_FALSE(camera::CAskCam(State()).IsRealCamera());
  // serialReads is shared with the controller thread, so it is read under the device lock.
  std::lock_guard guard(device_->lock);
  EXPECT_GE(device_->serialReads, 2) << "retried every cycle";
}

TEST_F(CameraPollTest, UnpluggingFallsBackToTheNoCameraObject) {
  StartManager();
  ASSERT_TRUE(WaitConnected());
  // A connected camera reports LED status 1; after unplugging, CAskCam gets the neutral answers of
  // the no-camera object.
  EXPECT_EQ(camera::CAskCam(State()).GetLEDStatus(), 1);
  SetPresent(false);
  // A connected cycle is 1000 ms.
  ASSERT_TRUE(WaitNoCamera(2500ms));
  EXPECT_FALSE(State().StreamRunning);
  EXPECT_EQ(camera::CAskCam(State()).GetLEDStatus(), -100);
  EXPECT_EQ(camera::CAskCam(State()).GetCamStatus(), 0);
  EXPECT_EQ(camera::CAskCam(State()).GetSleepInterval(), -1);
  EXPECT_EQ(camera::CAskCam(State()).GetTemperatureCase(), "0.0");
  EXPECT_EQ(camera::CAskCam(State()).CamType(), -1);

  SetPresent(true);
  ASSERT_TRUE(WaitConnected(2500ms)) << "plugged in again";
}

TEST_F(CameraPollTest, OpeningTheArmStartsTheStreamAndClosingStopsIt) {
  StartManager();
  ASSERT_TRUE(WaitConnected());
  auto real = CurrentReal();
  // On connect the stream-mode register gets 50 and then 13873; the arm starts out closed, so
  // after a full cycle the stream is still off.
  EXPECT_EQ(device_->WritesTo(camera::kRegStreamMode), (std::vector<std::int32_t>{50, 13873}));
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(State().StreamRunning);
  device_->ClearWrites();

  device_->SetArmClosed(false);
  ASSERT_TRUE(testsupport::WaitFor([this] { return State().StreamRunning.load(); }, 15s));
  EXPECT_TRUE(real->StreamActive());
  std::this_thread::sleep_for(2200ms);
  // Opening the arm writes 48 once; two more connected cycles must not write it again.
  EXPECT_EQ(device_->WritesTo(camera::kRegStreamMode), std::vector<std::int32_t>{48})
      << "written once, not every cycle";

  // While streaming the arm is read by the preview path before every frame.
  device_->SetArmClosed(true);
  // This reads the arm the way the preview path does; the stream stops and 50 and 13873 are
  // written again, three writes in total since the clear.
  real->UpdateArmStatus();
  ASSERT_TRUE(testsupport::WaitFor([this] { return !State().StreamRunning; }, 15s));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return device_->WritesTo(camera::kRegStreamMode).size() == 3; }, 15s));
  EXPECT_EQ(device_->WritesTo(camera::kRegStreamMode), (std::vector<std::int32_t>{48, 50, 13873}));
}

// The cam_arm_always_open setting starts the stream even though the scripted arm stays closed.
TEST_F(CameraPollTest, ArmForcedOpenBySettingStreamsWithArmClosed) {
  backend_->Set("cam_arm_always_open", 1);
  StartManager();
  ASSERT_TRUE(WaitConnected());
  EXPECT_TRUE(testsupport::WaitFor([this] { return State().StreamRunning.load(); }, 15s));
}

TEST_F(CameraPollTest, FailedReinitialisationGoesBackThroughTheConnectPath) {
  StartManager();
  ASSERT_TRUE(WaitConnected());
  auto real = CurrentReal();
  // The serial read count before the reset, taken under the device lock, is the baseline for
  // seeing the connect path run again.
  const int readsBefore = [&] {
    std::lock_guard guard(device_->lock);
    return device_->serialReads;
  }();
  {
    std::lock_guard guard(device_->lock);
    // The next device init returns 4, which EnsureDeviceReady treats as a failed reinitialisation.
    device_->initResults = {4};
  }
  State().CameraResetRequest = 1;
  // A pending reset request with a countdown of 0 makes EnsureDeviceReady reinitialise on this
  // call instead of later.
  real->SetPhaseCheckCountdown(0);
  int result = 0;
  {
    // As the preview path does before a frame.
    std::lock_guard lock(real->CameraLock());
    EXPECT_FALSE(real->EnsureDeviceReady(result));
  }
  // The failure gives result -1 and one error log line; the controller then reads the serial again
  // and brings the camera back to eCAM_CONNECTED.
  EXPECT_EQ(result, -1);
  EXPECT_EQ(backend_->CountLog("Error during DFDeviceInit4"), 1);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        std::lock_guard guard(device_->lock);
        return device_->serialReads > readsBefore;
      },
      15s))
      << "identity read again";
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return real->GetCamStatus() == camera::eCAM_CONNECTED; }, 15s));
  EXPECT_TRUE(WaitConnected());
}

}  // namespace
}  // namespace driver
