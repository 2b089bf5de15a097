// The service's driver behind DriverPort: what its hooks may still reach after it is gone.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "driver/Driver.h"
#include "driver/DriverState.h"
#include "driver_backend.h"
#include "test_root.h"

namespace service {
namespace {

using namespace std::chrono_literals;

using CoreDriverTest = TempRoot;

// A refresh thread that copied the status hook and was then abandoned runs the
// hook after the driver object is destroyed (ASan reports the use after free
// when the hook still points into that object).
TEST_F(CoreDriverTest, LateRefreshAfterTheDriverIsGoneTouchesNothingFreed) {
  auto driverPort = CreateDriver();
  auto& state = driver::DriverState();
  driver::WorkerContext context(driver::Worker::kRefresh);
  std::unique_lock statusLock(state.StatusLock);
  std::thread refresh([&] { driver::RefreshStatusThread(context); });
  std::this_thread::sleep_for(200ms);  // the hook is copied; StatusLock holds the thread
  driverPort.reset();
  statusLock.unlock();
  std::this_thread::sleep_for(200ms);  // the late refresh runs
  context.Abandon();
  refresh.join();
  // A new driver still reads what its own refreshes write.
  auto next = CreateDriver();
  EXPECT_EQ(next->ReadStatus(true).cameraType, -1);
}

}  // namespace
}  // namespace service
