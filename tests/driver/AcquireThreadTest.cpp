// The acquisition loop: frames while streaming, pauses, the first-frame and idle rules.
#include <gtest/gtest.h>

#include "DriverFixture.h"

namespace driver {
namespace {

using namespace core;

using namespace std::chrono_literals;

// A real camera whose frame operations only count.
class CountingCamera : public camera::CCamBase {
 public:
  // Setting realCamera_ makes the acquisition loop treat this object as a real camera and not as
  // the no-camera object.
  explicit CountingCamera(core::DriverContext& context) : CCamBase(context) { realCamera_ = true; }
  // Reports a good frame (status 0) without any device access; grabs counts each time the loop
  // asks for a frame.
  int _DoGetRawFrame(int& frameStatus, Flag&, Flag&) override {
    frameStatus = 0;
    ++grabs;
    return 0;
  }
  bool _DoProcessRawFrame(int) override {
    ++processed;
    return true;
  }
  // Read on every call, so a test can change the interval while the loop runs.
  int GetSleepInterval() override { return interval; }
  // The arm is always closed, so without a running stream the loop takes the closed-arm path.
  int IsArmClosed() override { return 1; }
  // 7750 is the product id the loop writes into its "AcquireThread loop PID=" log line.
  int GetProductId() override { return 7750; }
  bool IsResetRequired() override { return resetRequired; }

  std::atomic<int> grabs{0};
  std::atomic<int> processed{0};
  std::atomic<int> interval{1};
  std::atomic<bool> resetRequired{false};
};

class AcquireThreadTest : public testsupport::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    // The slots run refresh, controller, acquisition and multi-detection; the empty third slot
    // leaves the acquisition thread with the driver's own body.
    auto idle = [](WorkerContext& context) {
      while (!context.ShouldStop()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // Only the acquisition runs; the test plays the controller.
    State().Bodies = {idle, idle, {}, idle};
    ASSERT_TRUE(StartDriver(State()));
    // Installed after StartDriver, which leaves the no-camera object current, so from here on the
    // loop works on this counting camera.
    camera_ = std::make_shared<CountingCamera>(State());
    State().CurrentCamera.Set(camera_);
  }
  void TearDown() override {
    // The driver is stopped first, so the acquisition loop is down before the fixture gives up its
    // share of the camera.
    if (State().DriverStarted) StopDriver(State());
    camera_.reset();
    DriverFixture::TearDown();
  }
  std::shared_ptr<CountingCamera> camera_;
  ClientInstance client_;
};

TEST_F(AcquireThreadTest, StreamingGrabsAndProcessesWithTimingAroundBoth) {
  State().RegisterClient(&client_);
  State().StreamRunning = true;
  ASSERT_TRUE(testsupport::WaitFor([&] { return camera_->processed >= 3; }, 15s));
  const auto events = backend_->Events();
  ASSERT_GE(events.size(), 4u);
  // Each step has a start event ending in "s" and a matching end event with the same prefix ending
  // in "e": 950 for the grab, then 960 for processing.
  EXPECT_EQ(events[0].substr(0, 4), "950;");
  EXPECT_EQ(events[0].back(), 's');
  EXPECT_EQ(events[1], events[0].substr(0, events[0].size() - 1) + "e");
  EXPECT_EQ(events[2].substr(0, 4), "960;");
  EXPECT_EQ(events[3], events[2].substr(0, events[2].size() - 1) + "e");
  const auto marks = backend_->Marks();
  ASSERT_GE(marks.size(), 4u);
  EXPECT_EQ(marks[0], "01 AcquireThread_GetPreviewImage start");
  EXPECT_EQ(marks[1], "01 AcquireThread_GetPreviewImage end");
  EXPECT_EQ(marks[2], "02 AcquireThread_ProcessRawFrame start");
  EXPECT_EQ(marks[3], "02 AcquireThread_ProcessRawFrame end");
  EXPECT_GE(backend_->CountLog("AcquireThread loop PID=7750"), 3);
  // FirstRun is traced once per thread start, however many frames follow.
  EXPECT_EQ(backend_->CountTrace("AcquireThread FirstRun 1"), 1);
  State().UnregisterClient(&client_);
}

TEST_F(AcquireThreadTest, SnapshotAndSuspendHoldTheFrames) {
  State().RegisterClient(&client_);
  State().SnapshotActive = true;
  State().StreamRunning = true;
  // While a snapshot is active no frame is grabbed, even with a client and a running stream.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(camera_->grabs, 0);
  State().SnapshotActive = false;
  ASSERT_TRUE(testsupport::WaitFor([&] { return camera_->grabs > 0; }, 15s));
  State().SuspendRequested = true;
  // The 100 ms pause lets a frame already in progress finish before the count is taken; after
  // that, suspend must hold the count still.
  std::this_thread::sleep_for(100ms);
  const int grabs = camera_->grabs;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(camera_->grabs, grabs);
  State().SuspendRequested = false;
  State().UnregisterClient(&client_);
}

// No client is registered, so with an interval of 10 the next frame comes only after about 3 s:
// none within 2 s, then one later.
TEST_F(AcquireThreadTest, WithoutClientsALongIntervalBecomesThreeSeconds) {
  camera_->interval = 10;
  State().StreamRunning = true;
  ASSERT_TRUE(testsupport::WaitFor([&] { return camera_->grabs >= 1; }, 15s));
  const int first = camera_->grabs;
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(camera_->grabs, first) << "next frame only after 3 s";
  ASSERT_TRUE(testsupport::WaitFor([&] { return camera_->grabs > first; }, 15s));
}

TEST_F(AcquireThreadTest, ClosedArmTakesOneFrameUntilTheCameraChanges) {
  State().StreamRunning = false;
  // Stream off with the arm closed: exactly one frame is grabbed and never processed, while "Arm
  // closed." is logged again on each cycle.
  ASSERT_TRUE(testsupport::WaitFor([&] { return camera_->grabs == 1; }, 15s));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(camera_->grabs, 1);
  EXPECT_EQ(camera_->processed, 0);
  EXPECT_EQ(backend_->CountLog("RealcamObject and Arm closed - Get one preview frame."), 1);
  EXPECT_GE(backend_->CountLog("RealcamObject and Arm closed."), 2);

  // The camera goes away and comes back: one frame again.
  auto none = State().NoCamera.Get();
  // About 1.8 s with the no-camera object current counts as a camera change, so setting the
  // counting camera back brings exactly one more frame.
  State().CurrentCamera.Set(none);
  std::this_thread::sleep_for(1800ms);
  State().CurrentCamera.Set(camera_);
  ASSERT_TRUE(testsupport::WaitFor([&] { return camera_->grabs == 2; }, 15s));
}

// When the camera reports that it needs a reset, the loop clears StreamRunning and sets
// ResetRequested for the controller.
TEST_F(AcquireThreadTest, ResetRequiredStopsTheStreamAndRequestsAReset) {
  camera_->resetRequired = true;
  State().StreamRunning = true;
  ASSERT_TRUE(testsupport::WaitFor([this] { return State().ResetRequested.load(); }, 15s));
  EXPECT_FALSE(State().StreamRunning);
}

}  // namespace
}  // namespace driver
