// Fixture for driver thread tests: a scripted device behind the real camera, a manager
// thread that is always stopped at the end, and the machinery's defaults restored.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "CameraFixture.h"
#include "camera/CCam_7750.h"
#include "driver/Driver.h"
#include "driver/DriverState.h"

namespace testsupport {

class DriverFixture : public CameraFixture {
 protected:
  void SetUp() override {
    CameraFixture::SetUp();
    device_ = ConnectedDevice();
    auto device = device_;
    auto made = realCamerasMade_;
    driver::SetCameraFactory({[device, made] {
                                ++*made;
                                return std::make_shared<camera::CCam_7750>(MakeDevice(device));
                              },
                              {}});
  }

  void TearDown() override {
    StopManager();
    driver::SetWorkerBodies({});
    driver::SetCameraFactory({});
    for (auto part :
         {driver::GlobalsPart::kServiceConfiguration, driver::GlobalsPart::kGlobalTimeMeasurement,
          driver::GlobalsPart::kTimeMeasurement, driver::GlobalsPart::kRecords,
          driver::GlobalsPart::kBrightnessCorrection, driver::GlobalsPart::kPublishers}) {
      driver::SetGlobalsPart(part, {}, {});
    }
    CameraFixture::TearDown();
  }

  void StartManager() {
    driver::DriverState().QuitRequested = false;
    manager_ = std::thread(driver::ManagerThread);
  }

  void StopManager() {
    if (!manager_.joinable()) return;
    driver::DriverState().QuitRequested = true;
    manager_.join();
  }

  // The real camera object while it is current, else null.
  std::shared_ptr<camera::CCam_7750> CurrentReal() const {
    auto& s = driver::DriverState();
    auto real = s.RealCamera.Get();
    if (real && s.CurrentCamera.Peek() == real.get()) return real;
    return nullptr;
  }

  bool WaitConnected(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    return WaitFor([this] { return driver::DriverState().CameraStatus == 3 && CurrentReal(); },
                   timeout);
  }

  bool WaitNoCamera(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    return WaitFor(
        [] {
          auto& s = driver::DriverState();
          return s.CameraStatus == 0 && s.NoCamera && s.CurrentCamera.Peek() == s.NoCamera.Peek();
        },
        timeout);
  }

  void SetPresent(bool present) {
    std::lock_guard guard(device_->lock);
    device_->present = present;
  }

  std::shared_ptr<FakeDeviceState> device_;
  std::shared_ptr<std::atomic<int>> realCamerasMade_ = std::make_shared<std::atomic<int>>(0);
  std::thread manager_;
};

}  // namespace testsupport
