// The driver and the 7750 camera against the simulated camera of the device library.
#include <cstdlib>
#include <fstream>

#include <dfpd/SimState.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>

#include "DriverFixture.h"
#include "camera/CAskCam.h"

namespace driver {
namespace {

using namespace core;

using namespace std::chrono_literals;

// Drives the device library's simulated camera, whose state the tests change by rewriting the
// simulator's state file through sim_ and Save.
class SimulatorTest : public testsupport::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    // The simulated camera renders with OpenCV's thread pool, whose synchronisation the
    // thread sanitizer cannot see in the uninstrumented library; rendering on the
    // calling thread keeps its reports to our own code.
    cv::setNumThreads(0);
    State().Factory = {};  // the device library's own device
    auto idle = [](WorkerContext& context) {
      while (!context.ShouldStop()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // An empty entry leaves that worker to the driver's own body; StreamingTest empties the third
    // one as well to get the real acquire thread.
    State().Bodies = {idle, {}, idle, idle};
    // With the arm closed the camera connects but does not stream until a test opens it.
    sim_.armClosed = true;
    Save();
  }

  // A change to sim_ reaches the simulated device only once it is written out here.
  void Save() {
    std::string error;
    ASSERT_TRUE(dfpd::SaveSimState(dfpd::SimStatePath(), sim_, &error)) << error;
  }
  void Plug(bool plugged) {
    sim_.plugged = plugged;
    // Only plug-ins raise plugCount; an unplug just clears the flag.
    if (plugged) ++sim_.plugCount;
    Save();
  }
  // The last `count` values the camera wrote to the stream-mode register, oldest first
  // (the simulated device keeps a short history across the whole process).
  static std::vector<std::uint32_t> IndicatorTail(std::size_t count) {
    auto history = IndicatorHistory();
    // Keeps the newest entries: a history of {1,2,3,4,5} with count 2 becomes {4,5}; shorter
    // histories are returned whole.
    if (history.size() > count) history.erase(history.begin(), history.end() - count);
    return history;
  }
  static std::vector<std::uint32_t> IndicatorHistory() {
    std::ifstream in(dfpd::SimDevicePath());
    if (!in) return {};
    // Parsing without exceptions makes a missing, unreadable or keyless status yield an empty
    // history, so comparisons fail instead of throwing.
    auto status = nlohmann::json::parse(in, nullptr, false);
    if (status.is_discarded() || !status.contains("indicator_history")) return {};
    return status["indicator_history"].get<std::vector<std::uint32_t>>();
  }

  dfpd::SimState sim_;
};

TEST_F(SimulatorTest, PlugInGivesTheTypeOfEverySerialAndUnplugFallsBack) {
  Plug(false);
  StartManager();
  for (const testsupport::SerialType& c : testsupport::kSerialTypes) {
    ASSERT_TRUE(WaitNoCamera()) << c.serial;
    EXPECT_FALSE(State().StreamRunning);
    // With no camera the LED status reads -100.
    EXPECT_EQ(camera::CAskCam(State()).GetLEDStatus(), -100);
    sim_.serial = c.serial;
    Plug(true);
    // Each pass unplugs, waits for the fallback, then plugs in the next serial, so every type is
    // seen from a clean disconnect.
    ASSERT_TRUE(WaitConnected(2500ms)) << c.serial;
    EXPECT_EQ(camera::CAskCam(State()).CamType(), c.type) << c.serial;
    EXPECT_EQ(camera::CAskCam(State()).GetSerialNumber(), camera::NumericSerial(c.serial));
    EXPECT_EQ(camera::CAskCam(State()).GetFirmwareVersion(), 1500);
    Plug(false);
  }
  ASSERT_TRUE(WaitNoCamera(2500ms));
}

TEST_F(SimulatorTest, UnknownModelStaysUnplugged) {
  sim_.serial = "OV_61X_1408_0089";
  Plug(true);
  StartManager();
  ASSERT_TRUE(testsupport::WaitFor([this] { return State().DriverStarted.load(); }, 15s));
  // Gives the connect path time to try the unknown serial; the status must still be 0 afterwards.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(State().CameraStatus, 0);
  EXPECT_FALSE(camera::CAskCam(State()).IsRealCamera());
}

TEST_F(SimulatorTest, FailedInitDuringAResetComesBackThroughTheConnectPath) {
  StartManager();
  ASSERT_TRUE(WaitConnected());
  auto real = CurrentReal();
  real->SetPhaseCheckCountdown(0);
  sim_.faults.initFails = true;
  Save();
  // A reset request while the simulator fails init; EnsureDeviceReady must report -1 and mark the
  // camera unplugged rather than keep the reset state.
  State().CameraResetRequest = 1;
  int result = 0;
  {
    // The camera lock is held as the driver's own threads would hold it around device calls.
    std::lock_guard lock(real->CameraLock());
    EXPECT_FALSE(real->EnsureDeviceReady(result));
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(real->GetCamStatus(), camera::eCAM_UNPLUGGED);
  EXPECT_EQ(backend_->CountLog("Error during DFDeviceInit8"), 1);

  sim_.faults.initFails = false;
  Save();
  // Once init works again the normal connect path brings the same camera object back to connected.
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return real->GetCamStatus() == camera::eCAM_CONNECTED; }, 15s));
  EXPECT_TRUE(WaitConnected());
}

TEST_F(SimulatorTest, ValidTestPatternAndLaserSwitching) {
  // With AutoLaserOff at 1, the 1100 ms wait below is long enough for CheckAutoLaserOff to switch
  // the laser off.
  backend_->Set("AutoLaserOff", 1);
  StartManager();
  ASSERT_TRUE(WaitConnected());
  auto real = CurrentReal();
  {
    std::lock_guard lock(real->CameraLock());
    EXPECT_TRUE(real->Check4ValidTestPattern());
    real->CamSetLaser();
  }
  EXPECT_EQ(real->LaserState(), 1);
  std::this_thread::sleep_for(1100ms);
  {
    std::lock_guard lock(real->CameraLock());
    real->CheckAutoLaserOff();
  }
  EXPECT_TRUE(real->LaserAutoOffMark());
  // Starts at 1 so a read that writes nothing cannot pass as off.
  std::uint32_t laser = 1;
  real->GetDevice().RegisterGet(camera::kRegLaser, laser);
  EXPECT_EQ(laser, 0u);
  // Retriggering switches the laser register straight back on.
  real->RetriggerLaser();
  real->GetDevice().RegisterGet(camera::kRegLaser, laser);
  EXPECT_EQ(laser, 1u);
}

// The real acquire thread: every grab reads the arm, applies the laser and LED wishes and
// runs the device check, so the running driver notices all of this without help.
class StreamingTest : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    auto idle = [](WorkerContext& context) {
      while (!context.ShouldStop()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // Both middle entries empty, so the driver's real acquire thread runs alongside the connect
    // path.
    State().Bodies = {idle, {}, {}, idle};
    // A client that plays: frames follow each other at the camera's interval.
    State().ClientCount = 1;
    State().PlayingClientCount = 1;
  }
  void TearDown() override {
    // Reset before the base teardown so the driver does not stop with a playing client still
    // counted.
    State().ClientCount = 0;
    State().PlayingClientCount = 0;
    SimulatorTest::TearDown();
  }
  static std::uint32_t Register(camera::CCam_7750& cam, std::uint16_t reg) {
    // Starts at 0xFFFF so a failed read is not mistaken for 0 or 1.
    std::uint32_t value = 0xFFFF;
    cam.GetDevice().RegisterGet(reg, value);
    return value;
  }
  // The first frame after a connect runs the phase check with a full-resolution grab,
  // which takes seconds in a sanitizer build.
  static bool FramesFlowing(camera::CCam_7750& cam) {
    // Waits for three frames, long enough to get past the phase check run on the first frame after
    // a connect.
    return testsupport::WaitFor([&] { return cam.FrameCounter() >= 3; }, 30s);
  }
  void OpenArm(bool open) {
    sim_.armClosed = !open;
    Save();
  }
};

TEST_F(StreamingTest, GrabsWhileTheArmIsOpenAndStopsWhenItCloses) {
  StartManager();
  ASSERT_TRUE(WaitConnected());
  auto real = CurrentReal();
  // The connect leaves 50 then 13873 as the last writes; opening the arm must add 48 exactly once,
  // giving 50, 13873, 48.
  EXPECT_EQ(IndicatorTail(2), (std::vector<std::uint32_t>{50, 13873}));
  OpenArm(true);
  ASSERT_TRUE(testsupport::WaitFor([this] { return State().StreamRunning.load(); }, 15s));
  ASSERT_TRUE(FramesFlowing(*real));
  EXPECT_EQ(IndicatorTail(3), (std::vector<std::uint32_t>{50, 13873, 48})) << "48 written once";
  ASSERT_NE(real->PreviewImage(), nullptr);
  EXPECT_EQ(real->PreviewImage()->Width(), 916);
  EXPECT_EQ(real->PreviewImage()->Height(), 687);
  EXPECT_NE(real->PreviewBitmap(), 0u);
  EXPECT_EQ(Register(*real, camera::kRegLensShading), 0x8000u);
  EXPECT_EQ(real->BadFrameCounter(), 0);

  OpenArm(false);
  EXPECT_TRUE(testsupport::WaitFor([this] { return !State().StreamRunning; }, 15s));
  // Closing the arm writes 50 and 13873 again, so the three newest entries shift to 48, 50, 13873.
  EXPECT_TRUE(testsupport::WaitFor(
      [] {
        return IndicatorTail(3) == std::vector<std::uint32_t>{48, 50, 13873};
      },
      15s));
}

TEST_F(StreamingTest, UnplugWhileStreamingFallsBackWithinACycle) {
  StartManager();
  ASSERT_TRUE(WaitConnected());
  OpenArm(true);
  ASSERT_TRUE(testsupport::WaitFor([this] { return State().StreamRunning.load(); }, 15s));

  Plug(false);
  ASSERT_TRUE(WaitNoCamera(2500ms));
  EXPECT_FALSE(State().StreamRunning);
  // With the camera gone the getters still return, the serial reading 0.
  EXPECT_EQ(camera::CAskCam(State()).GetSerialNumber(), 0) << "getters keep answering";
  EXPECT_GE(backend_->CountLog("7750::QueryDeviceConnected(GUID_7750) = false"), 1);

  Plug(true);
  ASSERT_TRUE(WaitConnected(2500ms));
  // The arm stays open and the client still plays, so replugging restarts the stream without
  // further help.
  EXPECT_TRUE(testsupport::WaitFor([this] { return State().StreamRunning.load(); }, 15s));
}

TEST_F(StreamingTest, LaserWishIsAppliedAndSwitchedOffAutomatically) {
  backend_->Set("AutoLaserOff", 1);
  StartManager();
  ASSERT_TRUE(WaitConnected());
  auto real = CurrentReal();
  OpenArm(true);
  ASSERT_TRUE(testsupport::WaitFor([this] { return State().StreamRunning.load(); }, 15s));
  ASSERT_TRUE(FramesFlowing(*real));
  // The laser is re-armed and wished on; the acquire thread applies the wish and, with
  // AutoLaserOff at 1, switches it off by itself without an explicit CheckAutoLaserOff.
  real->RetriggerLaser();
  real->SwitchLaser(1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return Register(*real, camera::kRegLaser) == 1; }, 15s));
  ASSERT_TRUE(testsupport::WaitFor([&] { return real->LaserAutoOffMark(); }, 15s));
  EXPECT_EQ(Register(*real, camera::kRegLaser), 0u);
  real->RetriggerLaser();
  EXPECT_EQ(Register(*real, camera::kRegLaser), 1u);
}

}  // namespace
}  // namespace driver
