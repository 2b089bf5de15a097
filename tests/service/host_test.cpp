// Power handling, the call workers and the handler guard.
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "FakeDriver.h"
#include "service/CServiceModule.h"
#include "service/call_guard.h"
#include "service/CallWorkers.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls every 10 ms and returns false only once the limit has passed, so a late success can
// overshoot by one poll. A condition that is already true returns at once without sleeping.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Suspend must not return until the driver has stopped, here within 1.7 s. It also sets the
// suspend request and logs that the event arrived. Resume clears the request and lets the running
// manager start the driver again.
TEST(PowerBroadcastTest, SuspendStopsTheDriverBeforeReturningAndResumeRestartsIt) {
  FakeDriver driver;
  CServiceModule module(driver, HostOptions{});
  driver.StartManager();
  ASSERT_TRUE(WaitFor([&] { return driver.DriverStarted(); }, 2s));

  const auto start = Clock::now();
  module.OnPowerBroadcast(PBT_APMSUSPEND);
  EXPECT_LT(Clock::now() - start, 1700ms);
  EXPECT_FALSE(driver.DriverStarted());
  EXPECT_TRUE(driver.SuspendRequested());
  const auto calls = driver.Calls();
  EXPECT_NE(
      std::find(calls.begin(), calls.end(), "DriverLog OnPowerBroadcast: PBT_APMSUSPEND received"),
      calls.end());

  module.OnPowerBroadcast(PBT_APMRESUMESUSPEND);
  EXPECT_FALSE(driver.SuspendRequested());
  EXPECT_TRUE(WaitFor([&] { return driver.DriverStarted(); }, 2s));
  // Two starts: one from the manager started above, and one after resume.
  EXPECT_EQ(driver.StartCount(), 2);
  driver.RequestQuit();
}

// With no driver running, suspend has nothing to wait for, yet it still records the suspend
// request. An unrelated event leaves that request as it was.
TEST(PowerBroadcastTest, SuspendWithoutDriverReturnsAtOnce) {
  FakeDriver driver;
  CServiceModule module(driver, HostOptions{});
  const auto start = Clock::now();
  module.OnPowerBroadcast(PBT_APMSUSPEND);
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_TRUE(driver.SuspendRequested());
  module.OnPowerBroadcast(99);  // other events: nothing
  EXPECT_TRUE(driver.SuspendRequested());
}

// ForceStarted makes the driver look started with no manager to stop it, so suspend waits out its
// whole bound. Fifteen "waiting" log lines within the 1.4 to 3 s window fit waits of about 100 ms
// each, about 1.5 s in all.
TEST(PowerBroadcastTest, DriverThatNeverStopsCostsAtMostOneAndAHalfSeconds) {
  FakeDriver driver;
  driver.ForceStarted(true);  // no manager: nobody stops it
  CServiceModule module(driver, HostOptions{});
  const auto start = Clock::now();
  module.OnPowerBroadcast(PBT_APMSUSPEND);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3000ms);
  const auto calls = driver.Calls();
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(),
                    [](const std::string& c) { return c.find("waiting") != std::string::npos; }),
      15);
}

// The first task blocks on the shared future, so the second can only finish if another of the four
// workers takes it. After Shutdown, Post refuses work by returning false.
TEST(CallWorkersTest, ABusyWorkerDoesNotHoldUpTheNextCall) {
  CallWorkers workers(4);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> secondDone{false};
  ASSERT_TRUE(workers.Post([released] { released.wait(); }));
  ASSERT_TRUE(workers.Post([&] { secondDone = true; }));
  EXPECT_TRUE(WaitFor([&] { return secondDone.load(); }, 2s));
  release.set_value();
  workers.Shutdown();
  EXPECT_FALSE(workers.Post([] {}));
}

// A single worker and an immediate destruction: all 20 queued tasks still run before the
// destructor returns.
TEST(CallWorkersTest, ShutdownRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    CallWorkers workers(1);
    for (int i = 0; i < 20; ++i) workers.Post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 20);
}

// A std::exception becomes the service's Failed error carrying its message text. A thrown
// non-exception value gets the same name. An sdbus::Error passes through with its own name, and a
// call that does not throw returns its value.
TEST(CallGuardTest, EveryExceptionBecomesABusError) {
  try {
    GuardedCall("Boom", []() -> int { throw std::runtime_error("disk on fire"); });
    FAIL() << "no error";
  } catch (const sdbus::Error& e) {
    EXPECT_EQ(e.getName(), "com.orvanta.VidoraService1.Error.Failed");
    EXPECT_NE(e.getMessage().find("disk on fire"), std::string::npos);
  }
  try {
    GuardedCall("Boom", []() -> int { throw 42; });
    FAIL() << "no error";
  } catch (const sdbus::Error& e) {
    EXPECT_EQ(e.getName(), "com.orvanta.VidoraService1.Error.Failed");
  }
  try {
    GuardedCall("Own", []() -> int { throw sdbus::Error("a.b.C", "kept"); });
    FAIL() << "no error";
  } catch (const sdbus::Error& e) {
    EXPECT_EQ(e.getName(), "a.b.C");
  }
  EXPECT_EQ(GuardedCall("Fine", [] { return 7; }), 7);
}

}  // namespace
}  // namespace service
