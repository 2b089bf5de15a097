// Fixture for driver thread tests: a scripted device behind the real camera on the test's own
// driver context, and a manager thread that is always stopped at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "CameraFixture.h"
#include "camera/CCam_7750.h"
#include "driver/Driver.h"

namespace testsupport {

// One serial of every model (and one of an unknown model letter, which is taken as a 7750) with
// the camera type it must give.
struct SerialType {
  const char* serial;
  std::int32_t type;
};
inline constexpr SerialType kSerialTypes[] = {
    {"OV_71X_1408_0001", 7750}, {"OV_72X_1475_0002", 7756}, {"OV_71S_1490_0003", 7751},
    {"OV_72G_1409_0004", 7752}, {"OV_73G_1475_0005", 7758}, {"OV_73R_1408_0006", 7753},
    {"OV_71R_1470_0007", 7755}, {"OV_72M_1408_0008", 7754}, {"OV_73M_1480_0009", 7757},
    {"OV_70A_1490_0010", 7750},
};

class DriverFixture : public CameraFixture {
 protected:
  void SetUp() override {
    CameraFixture::SetUp();
    device_ = ConnectedDevice();
    InstallScriptedCamera();
  }

  void TearDown() override {
    StopManager();
    CameraFixture::TearDown();
  }

  // The real camera of this context runs on the scripted device.
  void InstallScriptedCamera() {
    auto device = device_;
    auto made = realCamerasMade_;
    State().Factory = {[device, made](core::DriverContext& context) {
                         ++*made;
                         return std::make_shared<camera::CCam_7750>(context, MakeDevice(device));
                       },
                       {}};
  }

  void StartManager() {
    State().QuitRequested = false;
    manager_ = std::thread([context = context_] { driver::ManagerThread(*context); });
  }

  void StopManager() {
    if (!manager_.joinable()) return;
    State().QuitRequested = true;
    manager_.join();
  }

  // The real camera object while it is current, else null.
  std::shared_ptr<camera::CCam_7750> CurrentReal() const {
    auto& s = State();
    auto real = s.RealCamera.Get();
    if (real && s.CurrentCamera.Peek() == real.get()) return real;
    return nullptr;
  }

  bool WaitConnected(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    return WaitFor([this] { return State().CameraStatus == 3 && CurrentReal(); }, timeout);
  }

  bool WaitNoCamera(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    return WaitFor(
        [this] {
          auto& s = State();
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
