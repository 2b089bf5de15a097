// The service's driver behind DriverPort: each one runs on a driver context of its own.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "service/driver_backend.h"
#include "service/DriverPort.h"
#include "test_root.h"

namespace service {
namespace {

using namespace std::chrono_literals;

using CoreDriverTest = TempRoot;

TEST_F(CoreDriverTest, DriversShareNoState) {
  auto first = CreateDriver();
  auto second = CreateDriver();
  ClientInstance client;
  ASSERT_TRUE(first->RegisterClient(&client));
  EXPECT_EQ(first->ClientCount(), 1);
  EXPECT_EQ(second->ClientCount(), 0);
  first->UnregisterClient(&client);
  EXPECT_EQ(first->ClientCount(), 0);
}

// The host may give up on a manager that has not ended yet and release the driver at once;
// the manager holds its share of the context and ends on its own.
TEST_F(CoreDriverTest, ReleasedDriverLeavesItsManagerNothingFreed) {
  auto driverPort = CreateDriver();
  driverPort->StartManager();
  std::this_thread::sleep_for(100ms);
  driverPort->RequestQuit();
  driverPort->ReleaseManager();
  driverPort.reset();
  std::this_thread::sleep_for(1500ms);  // the manager stops the driver and ends
  auto next = CreateDriver();
  EXPECT_EQ(next->ReadStatus(true).cameraType, -1);
}

}  // namespace
}  // namespace service
