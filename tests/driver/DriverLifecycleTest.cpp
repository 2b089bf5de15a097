// Start and stop of the driver, abandoning a late worker, suspend and resume, globals.
#include <cstdlib>

#include <gtest/gtest.h>

#include "DriverFixture.h"
#include "camera/CAskCam.h"

namespace driver {
namespace {

using namespace core;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DriverLifecycleTest : public testsupport::DriverFixture {};

// Returns within 10 ms of its stop flag being set, so StopDriver never has to abandon it.
void PoliteWorker(WorkerContext& context) {
  while (!context.ShouldStop()) std::this_thread::sleep_for(10ms);
}

// The slots are refresh, controller, acquisition and multi-detection, the same order as the start
// traces checked below.
WorkerBodies PoliteBodies() { return {PoliteWorker, PoliteWorker, PoliteWorker, PoliteWorker}; }

// Keeps the lines that start with prefix; rfind with position 0 matches only at the start of the
// line.
std::vector<std::string> Matching(const std::vector<std::string>& lines,
                                  const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

TEST_F(DriverLifecycleTest, StartAndStopInOrder) {
  State().Bodies = PoliteBodies();
  auto& s = State();
  ASSERT_TRUE(StartDriver(State()));
  EXPECT_TRUE(s.DriverStarted);
  EXPECT_TRUE(State().DriverAvailable());
  // After start the current-camera reference points at CurrentCamera, and the no-camera object is
  // current while a real camera already exists.
  EXPECT_EQ(s.CurrentCameraRef.load(), &s.CurrentCamera);
  EXPECT_EQ(s.CurrentCamera.Peek(), s.NoCamera.Peek());
  EXPECT_TRUE(s.RealCamera);
  EXPECT_TRUE(backend_->DriverLogOpen());
  EXPECT_EQ(
      Matching(backend_->Trace(), "start Thread"),
      (std::vector<std::string>{"start Thread RefreshStatusThread", "start Thread ControllerThread",
                                "start Thread AcquireThread", "start Thread MultiDetectThread"}));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return s.ControllerRunning && s.AcquireRunning && s.RefreshRunning; }, 15s));

  // The device is reset through whichever camera is current.
  s.CurrentCamera.Set(s.RealCamera.Get());
  // Earlier writes are cleared so that only the shutdown writes count: exactly one 0 to the laser
  // and one 0 to the LED register.
  device_->ClearWrites();
  const auto started = Clock::now();
  StopDriver(State());
  // Every worker here polls its stop flag every 10 ms, so a full stop takes well under one second.
  EXPECT_LT(Clock::now() - started, 1000ms);
  EXPECT_FALSE(s.DriverStarted);
  EXPECT_FALSE(s.ControllerRunning || s.AcquireRunning || s.RefreshRunning);
  EXPECT_FALSE(s.CurrentCamera);
  EXPECT_FALSE(s.RealCamera);
  EXPECT_FALSE(s.NoCamera);
  EXPECT_FALSE(backend_->DriverLogOpen());
  EXPECT_EQ(device_->WritesTo(camera::kRegLaser), std::vector<std::int32_t>{0});
  EXPECT_EQ(device_->WritesTo(camera::kRegLED), std::vector<std::int32_t>{0});
  // Lines starting with "St" are the three start steps and the six stop steps, each once and in
  // this order.
  EXPECT_EQ(Matching(backend_->Log(), "St"),
            (std::vector<std::string>{"StartDriver 1", "StartDriver 2", "StartDriver 3",
                                      "StopDriver 1", "StopDriver 2", "StopDriver 3",
                                      "StopDriver 4", "StopDriver 5", "StopDriver 6"}));
  // With every camera handle null, CAskCam still answers, giving the neutral LED value -100.
  EXPECT_EQ(camera::CAskCam(State()).GetLEDStatus(), -100) << "no camera at all: neutral answers";
}

// Each worker has its own running flag: the multi-detection thread ending must
// not tell StopDriver that the acquisition thread has ended.
TEST_F(DriverLifecycleTest, EachWorkerClearsOnlyItsOwnRunningFlag) {
  std::atomic<bool> release{false};
  WorkerBodies bodies = PoliteBodies();
  // This body ignores its stop flag and ends only on release, so its running flag drops while the
  // other workers still run.
  bodies.multiDetect = [&](WorkerContext&) {
    while (!release) std::this_thread::sleep_for(5ms);
  };
  State().Bodies = bodies;
  auto& s = State();
  ASSERT_TRUE(StartDriver(State()));
  ASSERT_TRUE(testsupport::WaitFor([&] { return s.AcquireRunning && s.MultiDetectRunning; }, 15s));
  release = true;
  ASSERT_TRUE(testsupport::WaitFor([&] { return !s.MultiDetectRunning; }, 15s));
  EXPECT_TRUE(s.AcquireRunning);
  EXPECT_TRUE(s.ControllerRunning && s.RefreshRunning);
  StopDriver(State());
  // Both flags are clear once StopDriver returns, so the stop waited on acquisition even though
  // multi-detection had ended earlier.
  EXPECT_FALSE(s.AcquireRunning || s.MultiDetectRunning);
}

TEST_F(DriverLifecycleTest, WorkerIgnoringItsStopFlagIsAbandonedSafely) {
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  std::atomic<bool> sawStop{false};
  std::atomic<int> useAfterStop{0};
  WorkerBodies bodies = PoliteBodies();
  // This controller ignores its stop flag until release, so StopDriver must give up on it.
  bodies.controller = [&](WorkerContext& context) {
    // Holds the real camera the way a worker stuck in a device call would.
    auto camera = State().RealCamera.Get();
    while (!release) {
      camera->GetFirmwareVersion();
      // Counts device calls made after the driver is marked stopped, on the camera share this
      // worker still holds.
      if (!State().DriverStarted) ++useAfterStop;
      std::this_thread::sleep_for(5ms);
    }
    sawStop = context.ShouldStop();
    camera.reset();  // the last owner: the camera ends here, on this thread
    done = true;
  };
  State().Bodies = bodies;
  ::setenv("VIDORA_DEBUG", "1", 1);
  ASSERT_TRUE(StartDriver(State()));
  ASSERT_TRUE(testsupport::WaitFor([this] { return State().ControllerRunning.load(); }, 15s));

  // The test expects the beep message from StopDriver on stderr, with the debug environment switch
  // set above.
  testing::internal::CaptureStderr();
  const auto started = Clock::now();
  StopDriver(State());
  const auto elapsed = Clock::now() - started;
  const std::string debug = testing::internal::GetCapturedStderr();

  // One second of waiting plus the one-second beep, then it is done.
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 3500ms);
  EXPECT_NE(debug.find("beep 1000 Hz 1000 ms"), std::string::npos) << debug;
  // Only the stuck controller is logged as killed; the polite workers ended in time.
  EXPECT_EQ(backend_->CountLog("StopDriver: ControllerThread killed."), 1);
  EXPECT_EQ(backend_->CountLog("StopDriver: AcquireThread killed."), 0);
  EXPECT_FALSE(State().DriverStarted);
  // The driver drops its real camera although the abandoned worker still uses its own share, as
  // useAfterStop shows.
  EXPECT_FALSE(State().RealCamera);
  ASSERT_TRUE(testsupport::WaitFor([&] { return useAfterStop > 3; }, 15s))
      << "the abandoned worker goes on using its camera";

  // A new driver clears the stop flags; the abandoned worker must still see its stop.
  State().Bodies = PoliteBodies();
  ASSERT_TRUE(StartDriver(State()));
  ASSERT_TRUE(testsupport::WaitFor([this] { return State().ControllerRunning.load(); }, 15s));
  release = true;
  ASSERT_TRUE(testsupport::WaitFor([&] { return done.load(); }, 15s));
  // The old worker still sees its stop after the restart, so its stop flag is not the one the new
  // driver cleared.
  EXPECT_TRUE(sawStop);
  ::unsetenv("VIDORA_DEBUG");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(State().ControllerRunning) << "the old worker left the new one's flag alone";
  StopDriver(State());
  // The kill count stays 1, so the new polite controller stopped in time.
  EXPECT_EQ(backend_->CountLog("StopDriver: ControllerThread killed."), 1);
}

// An abandoned worker owns a share of its driver context: the host may drop its own share at
// once, and the worker still finds everything it touches (ASan reports it otherwise).
TEST_F(DriverLifecycleTest, AbandonedWorkerKeepsItsDriverContextAlive) {
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  WorkerBodies bodies = PoliteBodies();
  bodies.controller = [&](WorkerContext& context) {
    while (!release) std::this_thread::sleep_for(5ms);
    // Writes through the worker's own context after the host dropped its share; this only works
    // because the worker keeps the context alive.
    context.Driver().SnapshotCounter = 7;
    context.Driver().LogText("late worker");
    done = true;
  };
  State().Bodies = bodies;
  ASSERT_TRUE(StartDriver(State()));
  ASSERT_TRUE(testsupport::WaitFor([this] { return State().ControllerRunning.load(); }, 15s));
  StopDriver(State());

  // The weak pointer watches the context without keeping it alive.
  std::weak_ptr<DriverContext> weak = context_;
  context_.reset();
  EXPECT_FALSE(weak.expired()) << "the abandoned worker holds its share";
  release = true;
  ASSERT_TRUE(testsupport::WaitFor([&] { return done.load(); }, 15s));
  // Once the late worker returns, its share is the last one and the context ends.
  EXPECT_TRUE(testsupport::WaitFor([&] { return weak.expired(); }, 15s))
      << "the share goes with the worker";
  EXPECT_EQ(backend_->CountLog("late worker"), 1);
}

TEST_F(DriverLifecycleTest, SuspendStopsTheDriverAndResumeStartsItWithNewCameras) {
  StartManager();
  ASSERT_TRUE(WaitConnected());
  auto& s = State();
  // ManagerThread has made one real camera through the scripted factory.
  EXPECT_EQ(*realCamerasMade_, 1);

  const auto suspended = Clock::now();
  s.SuspendRequested = true;
  ASSERT_TRUE(testsupport::WaitFor([&] { return !s.DriverStarted; }, 15s));
  // Suspend stops the driver within 1.5 s without killing any worker, and it stays down while
  // SuspendRequested is set.
  EXPECT_LT(Clock::now() - suspended, 1500ms);
  EXPECT_FALSE(State().DriverAvailable());
  EXPECT_FALSE(s.CurrentCamera);
  EXPECT_FALSE(s.ControllerRunning || s.AcquireRunning || s.RefreshRunning);
  EXPECT_EQ(backend_->CountLog("StopDriver: ControllerThread killed."), 0);
  EXPECT_EQ(backend_->CountLog("StopDriver: AcquireThread killed."), 0);
  EXPECT_EQ(backend_->CountLog("StopDriver: RefreshStatusThread killed."), 0);
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(s.DriverStarted) << "stays down while suspended";

  s.SuspendRequested = false;
  ASSERT_TRUE(testsupport::WaitFor([&] { return s.DriverStarted.load(); }, 15s));
  // Resume starts the driver again with a second real camera and a second opening of the driver
  // log, then connects again.
  EXPECT_EQ(*realCamerasMade_, 2);
  EXPECT_EQ(backend_->LogOpenCount(), 2);
  ASSERT_TRUE(WaitConnected(4s));
}

TEST_F(DriverLifecycleTest, GlobalsAreCreatedAndTornDownInTheirOrder) {
  State().Bodies = PoliteBodies();
  using P = GlobalsPart;
  const std::pair<P, const char*> parts[] = {{P::kServiceConfiguration, "ServiceConfiguration"},
                                             {P::kGlobalTimeMeasurement, "GlobalTimeMeasurement"},
                                             {P::kTimeMeasurement, "TimeMeasurement"},
                                             {P::kRecords, "Records"},
                                             {P::kBrightnessCorrection, "BrightnessCorrection"},
                                             {P::kPublishers, "Publishers"}};
  for (const auto& [part, name] : parts) {
    const std::string label = name;
    // Each global part gets a create hook and a destroy hook that only log their name, so the
    // order can be read from the log.
    State().Globals[static_cast<std::size_t>(part)] = {
        [this, label] { State().LogText("create " + label); },
        [this, label] { State().LogText("destroy " + label); }};
  }
  State().BrightnessAuto = false;
  State().BrightnessTarget = 3;
  State().CalibrationRequested = true;
  StartManager();
  ASSERT_TRUE(testsupport::WaitFor([this] { return State().DriverStarted.load(); }, 15s));
  EXPECT_TRUE(State().BrightnessAuto);
  // Starting resets the brightness and calibration settings: auto on, target 13, no calibration
  // pending, whatever they were set to before.
  EXPECT_EQ(State().BrightnessTarget, 13);
  EXPECT_FALSE(State().CalibrationRequested);
  EXPECT_NE(State().GetHeartbeat(Heartbeat::kRefresh), 0u);
  EXPECT_TRUE(State().ManagerRunning);
  StopManager();
  EXPECT_FALSE(State().ManagerRunning);

  std::vector<std::string> sequence;
  for (const auto& line : backend_->Log()) {
    // "StopDriver 6" is included to show that every global is destroyed after the driver's last
    // stop step.
    if (line.rfind("create ", 0) == 0 || line.rfind("destroy ", 0) == 0 || line == "StopDriver 6") {
      sequence.push_back(line);
    }
  }
  // Teardown has its own order, not the mirror of creation: Records is destroyed before
  // BrightnessCorrection.
  EXPECT_EQ(sequence,
            (std::vector<std::string>{
                "create ServiceConfiguration", "create GlobalTimeMeasurement",
                "create TimeMeasurement", "create Records", "create BrightnessCorrection",
                "create Publishers", "StopDriver 6", "destroy Publishers", "destroy Records",
                "destroy BrightnessCorrection", "destroy TimeMeasurement",
                "destroy GlobalTimeMeasurement", "destroy ServiceConfiguration"}));
  // Each of the manager's two FirstRun traces appears exactly once.
  EXPECT_EQ(backend_->CountTrace("ManagerThread FirstRun 1"), 1);
  EXPECT_EQ(backend_->CountTrace("ManagerThread FirstRun 2"), 1);
}

TEST_F(DriverLifecycleTest, NoSleepKeepsThePreviewActive) {
  State().Bodies = PoliteBodies();
  // The NoSleep setting 1 makes the running driver set KeepPreviewActive.
  backend_->Set("NoSleep", 1);
  StartManager();
  EXPECT_TRUE(testsupport::WaitFor([this] { return State().KeepPreviewActive.load(); }, 15s));
}

}  // namespace
}  // namespace driver
