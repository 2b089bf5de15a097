// The service program's driver: the driver core and the current camera behind DriverPort.
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "camera/CAskCam.h"
#include "driver/Driver.h"
#include "driver/DriverState.h"
#include "driver/Environment.h"
#include "driver_backend.h"
#ifdef VIDORA_WITH_JSON
#include "json/ServiceConfiguration.h"
#endif

namespace service {

namespace {

// The status fields the refresh thread copies in. Shared with the refresh
// hook: a refresh thread that was abandoned with a copy of the hook may still
// run it after the driver object is gone, and must find this alive.
struct StatusCache {
  std::mutex mutex;
  StatusValues values;  // guarded by mutex (and StatusLock while refreshed)

  // Refresh thread, StatusLock held.
  void Refresh() {
    const camera::CAskCam& cam = camera::AskCam();
    StatusValues fresh;
    fresh.connectionStatus = driver::DriverState().CameraStatus;
    fresh.armStatus = cam.GetArmStatus();
    fresh.liveStream = driver::DriverState().StreamRunning ? 1 : 0;
    fresh.frameCounter = cam.FrameCounter();
    fresh.badFrameCounter = cam.BadFrameCounter();
    fresh.brightness = cam.GetBrightness();
    fresh.productId = driver::DriverState().ProductId;
    fresh.firmware = cam.GetFirmwareVersion();
    fresh.serialNumber = cam.GetSerialNumber();
    fresh.cameraType = cam.CamType();
    fresh.serialText = cam.SerialText();
    std::lock_guard lock(mutex);
    values = std::move(fresh);
  }
};

class CoreDriver final : public DriverPort {
 public:
  CoreDriver() {
    // The process backend: settings store, driver log, service trace and heartbeats.
    driver::SetBackend(nullptr);
    // The refresh thread copies the live values here under StatusLock.
    driver::SetStatusRefresher([status = status_] { status->Refresh(); });
#ifdef VIDORA_WITH_JSON
    // The settings store lives with the driver globals; destroying it saves the file.
    driver::SetGlobalsPart(
        driver::GlobalsPart::kServiceConfiguration, [] { config::CreateServiceConfiguration(); },
        [] { config::DestroyServiceConfiguration(); });
#endif
  }
  ~CoreDriver() override {
    driver::SetStatusRefresher({});
    if (manager_.joinable()) manager_.detach();
  }

  void StartManager() override {
    if (manager_.joinable()) return;
    driver::DriverState().QuitRequested = false;
    manager_ = std::thread([] { driver::ManagerThread(); });
  }
  void RequestQuit() override { driver::DriverState().QuitRequested = true; }
  bool ManagerRunning() const override { return driver::DriverState().ManagerRunning; }
  void ReleaseManager() override {
    if (!manager_.joinable()) return;
    // A manager thread that outlived the wait is left to finish on its own; the
    // driver state it uses lives until the process ends.
    if (driver::DriverState().ManagerRunning) {
      manager_.detach();
    } else {
      manager_.join();
    }
  }
  void DriverLog(std::string_view line) override { driver::GetBackend()->LogText(line); }
  void TraceLog(std::string_view line) override { driver::GetBackend()->TraceLog(line); }

  bool DriverAvailable() const override { return driver::DriverAvailable(); }
  bool DriverStarted() const override { return driver::DriverState().DriverStarted; }
  void SetSuspendRequested(bool on) override { driver::DriverState().SuspendRequested = on; }
  void RequestReset() override { driver::DriverState().ResetRequested = true; }
  void RequestCalibration() override { driver::DriverState().CalibrationRequested = true; }
  void SetBrightnessAuto(bool on) override { driver::DriverState().BrightnessAuto = on; }
  void SetZoomMode(std::int32_t mode) override { driver::DriverState().ZoomMode = mode; }
  void SetColourMode(std::int32_t mode) override { driver::DriverState().ColourMode = mode; }
  // Kept here until the command record of the driver core holds it.
  void SetWhiteBalanceCommand(std::int32_t value) override { whiteBalance_ = value; }
  std::int32_t SnapshotCounter() const override { return driver::DriverState().SnapshotCounter; }

  bool RegisterClient(ClientInstance* instance) override {
    std::lock_guard lock(clientsMutex_);
    auto& mirror = clients_[instance];
    if (!mirror) mirror = std::make_unique<driver::ClientInstance>();
    mirror->PlayFlag = instance->playFlag.load(std::memory_order_relaxed) == 1;
    if (driver::RegisterClient(mirror.get())) return true;
    clients_.erase(instance);
    return false;
  }
  void UnregisterClient(ClientInstance* instance) override {
    std::lock_guard lock(clientsMutex_);
    auto it = clients_.find(instance);
    if (it == clients_.end()) {
      driver::RecountPlayingClients();
      return;
    }
    driver::UnregisterClient(it->second.get());
    clients_.erase(it);  // the registry no longer holds it
  }
  void RecountPlayingClients() override {
    std::lock_guard lock(clientsMutex_);
    for (auto& [instance, mirror] : clients_) {
      mirror->PlayFlag = instance->playFlag.load(std::memory_order_relaxed) == 1;
    }
    driver::RecountPlayingClients();
  }
  std::int32_t ClientCount() const override { return driver::DriverState().ClientCount; }
  std::int32_t PlayingClientCount() const override {
    return driver::DriverState().PlayingClientCount;
  }

  // StatusLock is not taken even when asked for: the cache is replaced whole
  // under its own mutex, so a reader sees one refresh or the next, never a mix,
  // and waiting for StatusLock would hold a status call for as long as the
  // refresh in progress waits for the device (seconds, behind a full frame).
  StatusValues ReadStatus(bool /*locked*/) const override {
    std::lock_guard lock(status_->mutex);
    return status_->values;
  }

  bool CurrentCameraIsReal() const override { return camera::AskCam().IsRealCamera(); }
  void CameraSetBrightness(std::int32_t step) override { camera::AskCam().SetBrightness(step); }
  void CameraCommand(std::int32_t code, std::int32_t value) override {
    camera::AskCam().CameraCommand(code, value);
  }
  void RetriggerLaser() override { camera::AskCam().RetriggerLaser(); }
  void SwitchLaser(std::int32_t on) override { camera::AskCam().SwitchLaser(on); }
  void SwitchLED(bool on) override { camera::AskCam().SwitchLED(on ? 1 : 0); }
  std::int32_t GetCamStatus() const override { return camera::AskCam().GetCamStatus(); }
  std::int32_t LaserWish() const override { return camera::AskCam().LaserWish(); }
  std::int32_t GetLEDStatus() const override { return camera::AskCam().GetLEDStatus(); }

 private:
  std::thread manager_;
  std::atomic<std::int32_t> whiteBalance_{-1};
  std::mutex clientsMutex_;
  std::map<ClientInstance*, std::unique_ptr<driver::ClientInstance>> clients_;
  const std::shared_ptr<StatusCache> status_ = std::make_shared<StatusCache>();
};

}  // namespace

std::unique_ptr<DriverPort> CreateDriver() { return std::make_unique<CoreDriver>(); }
bool HasCameraDriver() { return true; }

}  // namespace service
