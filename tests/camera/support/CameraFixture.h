// Test fixture: a private root folder, private shared-memory names, a recording backend
// and a fresh driver context of the test's own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "FakeDevice.h"
#include "RecordingBackend.h"
#include "core/DriverContext.h"

namespace testsupport {

class CameraFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A device state with a connected 7750, arm closed, valid identity blocks.
  static std::shared_ptr<FakeDeviceState> ConnectedDevice(
      const std::string& serial = "OV_73X_1408_0089");
  static std::unique_ptr<camera::Device> MakeDevice(const std::shared_ptr<FakeDeviceState>& state);

  core::DriverContext& State() const { return *context_; }

  std::filesystem::path root_;
  std::string prefix_;  // shared-memory prefix of this test
  std::shared_ptr<RecordingBackend> backend_;
  // Shared, so that a worker the test abandons keeps it alive.
  std::shared_ptr<core::DriverContext> context_;
};

}  // namespace testsupport
