// The service program's driver: the driver core and the current camera behind DriverPort.
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "camera/CAskCam.h"
#include "driver/Driver.h"
#include "driver/DriverState.h"
#include "driver/Environment.h"
#include "driver/json_driver_access.h"
#include "driver_backend.h"
#ifdef VIDORA_WITH_JSON
#include "json/ServiceConfiguration.h"
#endif

namespace service {

namespace {

// Presents the driver core's global state and the current camera through DriverPort; most methods
// read or write one DriverState field, while the client methods keep a driver-side copy of each
// registered instance.
class CoreDriver final : public DriverPort {
 public:
  CoreDriver() {
    // The process backend: settings store, driver log, service trace and heartbeats.
    driver::SetBackend(nullptr);
#ifdef VIDORA_WITH_JSON
    // The settings store lives with the driver globals; destroying it saves the file.
    driver::SetGlobalsPart(
        driver::GlobalsPart::kServiceConfiguration, [] { config::CreateServiceConfiguration(); },
        [] { config::DestroyServiceConfiguration(); });
#endif
  }
  // A std::thread destroyed while still joinable ends the process through std::terminate, so a
  // manager thread that was never released is detached here instead.
  ~CoreDriver() override {
    if (manager_.joinable()) manager_.detach();
  }

  void StartManager() override {
    // While a manager thread object is still held, a second start does nothing; ReleaseManager
    // must run first.
    if (manager_.joinable()) return;
    // Cleared before the thread starts, so the new manager does not see the quit left over from an
    // earlier stop and end at once.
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
      // After the join, manager_ is no longer joinable, so a later StartManager can start a fresh
      // thread.
      manager_.join();
    }
  }
  // Both log methods call through the backend installed in the constructor.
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
  void SetWhiteBalanceCommand(std::int32_t value) override {
    driver::DriverState().ServiceCommand.Update([value](auto& c) { c.WhiteBalance = value; });
  }
  void SetPublishCompressed(bool on) override { driver::DriverState().PublishCompressed = on; }
  int GetSettingInt(std::string_view name, int defaultValue) const override {
    return driver::GetSettingInt(name, defaultValue);
  }
  std::int32_t SnapshotCounter() const override { return driver::DriverState().SnapshotCounter; }

  // clientsMutex_ is taken before the driver's registry functions run, which keeps the registry's
  // lock order.
  bool RegisterClient(ClientInstance* instance) override {
    std::lock_guard lock(clientsMutex_);
    // The first registration of an instance creates its mirror; registering again reuses the same
    // mirror and only refreshes its play flag.
    auto& mirror = clients_[instance];
    if (!mirror) mirror = std::make_unique<driver::ClientInstance>();
    // Only a playFlag of exactly 1 counts as playing; 0 or 2, for example, both give false.
    mirror->PlayFlag = instance->playFlag.load(std::memory_order_relaxed) == 1;
    if (driver::RegisterClient(mirror.get())) return true;
    // On refusal the map entry is removed, which also destroys the mirror, so a refused instance
    // leaves nothing behind.
    clients_.erase(instance);
    return false;
  }
  void UnregisterClient(ClientInstance* instance) override {
    std::lock_guard lock(clientsMutex_);
    auto it = clients_.find(instance);
    if (it == clients_.end()) {
      // An instance that was never registered, or was refused, still triggers a recount, so the
      // playing count matches the remaining mirrors.
      driver::RecountPlayingClients();
      return;
    }
    driver::UnregisterClient(it->second.get());
    clients_.erase(it);  // the registry no longer holds it
  }
  void RecountPlayingClients() override {
    std::lock_guard lock(clientsMutex_);
    for (auto& [instance, mirror] : clients_) {
      // Copies each instance's current atomic play flag into its mirror first, so the driver's
      // recount sees the latest values.
      mirror->PlayFlag = instance->playFlag.load(std::memory_order_relaxed) == 1;
    }
    driver::RecountPlayingClients();
  }
  std::int32_t ClientCount() const override { return driver::DriverState().ClientCount; }
  std::int32_t PlayingClientCount() const override {
    return driver::DriverState().PlayingClientCount;
  }

  // The record is always copied under StatusLock: the refresh thread rewrites its texts, and
  // the lock is only ever held for a copy.
  StatusValues ReadStatus(bool /*locked*/) const override {
    // ReadServiceStatus takes StatusLock itself; the fields below are copied from the local record
    // after the lock is released.
    const core::VidoraServiceStatus record = ReadServiceStatus();
    StatusValues values;
    values.connectionStatus = record.ConnectionStatus;
    values.armStatus = record.ArmStatus;
    values.liveStream = record.LiveStream;
    values.frameCounter = record.FrameCounter;
    values.badFrameCounter = record.BadFrameCounter;
    values.brightness = record.Brightness;
    values.productId = record.ProductId;
    values.firmware = record.Firmware;
    values.serialNumber = record.SerialNumber;
    values.cameraType = record.CamType;
    values.serialText = record.SerialNumberString;
    return values;
  }

  core::VidoraServiceStatus ReadServiceStatus() const override {
    driver::DriverStateData& s = driver::DriverState();
    std::lock_guard lock(s.StatusLock);
    // Returns a copy, so the caller never holds a reference into the shared record once the lock
    // is gone.
    return s.ServiceStatus;
  }
  void UpdateServiceStatus(const std::function<void(core::VidoraServiceStatus&)>& change) override {
    driver::DriverStateData& s = driver::DriverState();
    std::lock_guard lock(s.StatusLock);
    change(s.ServiceStatus);
  }
  core::VidoraServiceCommand ReadServiceCommand() const override {
    return driver::DriverState().ServiceCommand.Get();
  }
  void UpdateServiceCommand(
      const std::function<void(core::VidoraServiceCommand&)>& change) override {
    driver::DriverStateData& s = driver::DriverState();
    s.ServiceCommand.Update(change);
    // The camera reads the fast-mode option on every frame.
    s.CommandFastMode = s.ServiceCommand.Get().FastMode == 1;
  }
  void SetSnapshotCommand(const core::VidoraServiceCommand& command) override {
    driver::DriverState().SnapshotCommand.Set(command);
  }
  core::VidoraSnapshotResult ReadSnapshotResult() const override {
    return driver::DriverState().SnapshotResult.Get();
  }
  std::deque<core::VidoraServiceStatus> TakeStatusHistory() override {
    driver::DriverStateData& s = driver::DriverState();
    std::deque<core::VidoraServiceStatus> history;
    // The swap under ResultQueueLock hands the whole queue out and leaves an empty deque behind,
    // without copying the entries.
    std::lock_guard lock(s.ResultQueueLock);
    history.swap(s.StatusHistory);
    return history;
  }
  std::vector<Quadrilateral> MultiDetectResult() const override {
    driver::DriverStateData& s = driver::DriverState();
    std::lock_guard lock(s.MultiDetectLock);
    return s.MultiDetectResult;
  }
  PreviewState FrontPreview() const override {
    driver::DriverStateData& s = driver::DriverState();
    PreviewState state;
    state.streamRunning = s.StreamRunning;
    // With no publisher set, only streamRunning is filled in and every other field keeps its
    // default.
    if (auto publishers = s.Publishers.Get()) {
      const core::FrontPreviewValues front = publishers->FrontColour();
      state.frameId = front.frameId;
      state.bufferNumber = front.bufferNumber;
      state.frameStatus = front.frameStatus;
      state.brightness = front.brightness;
      state.brightnessStatus = front.brightnessStatus;
      state.width = front.width;
      state.height = front.height;
    }
    return state;
  }
  bool RunSnapshotPhase(std::int32_t phase, std::int32_t* width, std::int32_t* height,
                        std::int32_t type) override {
    const camera::CAskCam& cam = camera::AskCam();
    // Phase 2 works on these copies; a null width or height is passed on as 0.
    std::int32_t w = width ? *width : 0;
    std::int32_t h = height ? *height : 0;
    switch (phase) {
      case 1:
        // Phase 1 hands the caller's pointers to the camera unchanged, and passes the address of
        // the local copy of type.
        return cam.CaptureFullFrame(width, height, &type);
      case 2: {
        const bool ok = cam.FreezeFullFrameExt(w, h, type);
        // The sizes are written back only through non-null pointers; for example, with a null
        // height, only the width changes.
        if (width) *width = w;
        if (height) *height = h;
        return ok;
      }
      case 3:
        // Phases 3 and 4 ignore the sizes and the type.
        return cam.FreezeFullFrame2();
      case 4:
        return cam.FreezeFullFrame3();
      default:
        // Any other phase, including 0, runs nothing and reports failure.
        return false;
    }
  }

  bool CurrentCameraIsReal() const override { return camera::AskCam().IsRealCamera(); }
  void CameraSetBrightness(std::int32_t step) override { camera::AskCam().SetBrightness(step); }
  void CameraCommand(std::int32_t code, std::int32_t value) override {
    camera::AskCam().CameraCommand(code, value);
  }
  void RetriggerLaser() override { camera::AskCam().RetriggerLaser(); }
  void SwitchLaser(std::int32_t on) override { camera::AskCam().SwitchLaser(on); }
  // The camera takes the LED state as an integer: true becomes 1 and false becomes 0.
  void SwitchLED(bool on) override { camera::AskCam().SwitchLED(on ? 1 : 0); }
  std::int32_t GetCamStatus() const override { return camera::AskCam().GetCamStatus(); }
  std::int32_t LaserWish() const override { return camera::AskCam().LaserWish(); }
  std::int32_t GetLEDStatus() const override { return camera::AskCam().GetLEDStatus(); }

  // The object is made when CoreDriver is constructed and lives as long as CoreDriver.
  config::JsonDriverAccess& JsonAccess() override { return *json_; }
  void SetMonitorVisible(bool on) override {
    driver::DriverState().MonitorVisible = on;
    // Preview activity follows the monitor: both flags always get the same value.
    driver::DriverState().KeepPreviewActive = on;
  }
  bool MonitorVisible() const override { return driver::DriverState().MonitorVisible; }
  void RequestCameraReset() override { driver::DriverState().CameraResetRequest = 2; }

 private:
  // Owns the manager thread from StartManager until ReleaseManager or destruction.
  std::thread manager_;
  std::unique_ptr<config::JsonDriverAccess> json_ = driver::MakeJsonDriverAccess();
  std::mutex clientsMutex_;
  // Maps each service-side instance, which is not owned, to the driver-side copy that the driver
  // registry holds and this map owns; guarded by clientsMutex_.
  std::map<ClientInstance*, std::unique_ptr<driver::ClientInstance>> clients_;
};

}  // namespace

std::unique_ptr<DriverPort> CreateDriver() { return std::make_unique<CoreDriver>(); }
// The build without the driver core uses a fake driver, whose HasCameraDriver returns false.
bool HasCameraDriver() { return true; }

}  // namespace service
