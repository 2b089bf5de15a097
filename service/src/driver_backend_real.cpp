// The service program's driver: the driver core and the current camera behind DriverPort.
#include <memory>
#include <thread>

#include "camera/CAskCam.h"
#include "core/DriverContext.h"
#include "driver/Driver.h"
#include "driver/json_driver_access.h"
#include "service/driver_backend.h"
#include "platform/mutex.h"

namespace service {

namespace {

// Each call is forwarded to the shared DriverContext: plain flags are set directly, and camera
// calls go through a CAskCam built over the context for that one call. The manager thread runs
// driver::ManagerThread on its own copy of the context pointer.
class CoreDriver final : public DriverPort {
 public:
  // The service backend: settings store, driver log, service trace and heartbeats.
  CoreDriver() : context_(std::make_shared<core::DriverContext>(core::MakeServiceBackend())) {}
  ~CoreDriver() override {
    // A joinable std::thread must not be destroyed, because that calls std::terminate. Detaching
    // it lets destruction proceed without waiting for the manager.
    if (manager_.joinable()) manager_.detach();
  }

  void StartManager() override {
    // While the previous thread object is still joinable a second start does nothing. After
    // ReleaseManager a new manager can be started.
    if (manager_.joinable()) return;
    // The flag is cleared before the thread starts, so a quit left over from an earlier run does
    // not end the new manager at once.
    context_->QuitRequested = false;
    // The manager shares the context: one that outlives the wait for its end keeps it alive.
    manager_ = std::thread([context = context_] { driver::ManagerThread(*context); });
  }
  // This only sets the flag; it neither waits for the thread nor joins it.
  void RequestQuit() override { context_->QuitRequested = true; }
  bool ManagerRunning() const override { return context_->ManagerRunning; }
  void ReleaseManager() override {
    // The thread is joined only when the context reports the manager as no longer running;
    // otherwise it is detached.
    if (!manager_.joinable()) return;
    // A manager thread that outlived the wait is left to finish on its own; it holds its
    // share of the driver context.
    if (context_->ManagerRunning) {
      manager_.detach();
    } else {
      manager_.join();
    }
  }
  void DriverLog(std::string_view line) override { context_->LogText(line); }
  void TraceLog(std::string_view line) override { context_->TraceLog(line); }

  bool DriverAvailable() const override { return context_->DriverAvailable(); }
  bool DriverStarted() const override { return context_->DriverStarted; }
  void SetSuspendRequested(bool on) override { context_->SuspendRequested = on; }
  void RequestReset() override { context_->ResetRequested = true; }
  void RequestCalibration() override { context_->CalibrationRequested = true; }
  void SetBrightnessAuto(bool on) override { context_->BrightnessAuto = on; }
  void SetZoomMode(std::int32_t mode) override { context_->ZoomMode = mode; }
  void SetColourMode(std::int32_t mode) override { context_->ColourMode = mode; }
  void SetWhiteBalanceCommand(std::int32_t value) override {
    // The white balance goes into ServiceCommand through its Update call, unlike the plain fields
    // set above.
    context_->ServiceCommand.Update([value](auto& c) { c.WhiteBalance = value; });
  }
  void SetPublishCompressed(bool on) override { context_->PublishCompressed = on; }
  int GetSettingInt(std::string_view name, int defaultValue) const override {
    return context_->GetSettingInt(name, defaultValue);
  }
  std::int32_t SnapshotCounter() const override { return context_->SnapshotCounter; }

  // The service's instances go into the registry as they are: one client-instance type.
  bool RegisterClient(ClientInstance* instance) override {
    return context_->RegisterClient(instance);
  }
  void UnregisterClient(ClientInstance* instance) override { context_->UnregisterClient(instance); }
  void RecountPlayingClients() override { context_->RecountPlayingClients(); }
  std::int32_t ClientCount() const override { return context_->ClientCount; }
  std::int32_t PlayingClientCount() const override { return context_->PlayingClientCount; }

  // The record is always copied under StatusLock: the refresh thread rewrites its texts, and
  // the lock is only ever held for a copy.
  StatusValues ReadStatus(bool /*locked*/) const override {
    // The record is copied once, and every field below is read from that copy without the lock.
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
    core::DriverContext& s = *context_;
    platform::MutexLocker lock(s.StatusLock);
    return s.ServiceStatus;
  }
  // The change callback runs while StatusLock is held.
  void UpdateServiceStatus(const std::function<void(core::VidoraServiceStatus&)>& change) override {
    core::DriverContext& s = *context_;
    platform::MutexLocker lock(s.StatusLock);
    change(s.ServiceStatus);
  }
  core::VidoraServiceCommand ReadServiceCommand() const override {
    return context_->ServiceCommand.Get();
  }
  void UpdateServiceCommand(
      const std::function<void(core::VidoraServiceCommand&)>& change) override {
    core::DriverContext& s = *context_;
    s.ServiceCommand.Update(change);
    // The camera reads the fast-mode option on every frame.
    s.CommandFastMode = s.ServiceCommand.Get().FastMode == 1;
  }
  void SetSnapshotCommand(const core::VidoraServiceCommand& command) override {
    context_->SnapshotCommand.Set(command);
  }
  core::VidoraSnapshotResult ReadSnapshotResult() const override {
    return context_->SnapshotResult.Get();
  }
  std::deque<core::VidoraServiceStatus> TakeStatusHistory() override {
    core::DriverContext& s = *context_;
    std::deque<core::VidoraServiceStatus> history;
    platform::MutexLocker lock(s.ResultQueueLock);
    // Swapping hands the whole queue to the caller and leaves the context's queue empty. Each
    // queued status is therefore returned by exactly one call.
    history.swap(s.StatusHistory);
    return history;
  }
  std::vector<Quadrilateral> MultiDetectResult() const override {
    core::DriverContext& s = *context_;
    platform::MutexLocker lock(s.MultiDetectLock);
    // The result vector is copied while MultiDetectLock is held.
    return s.MultiDetectResult;
  }
  PreviewState FrontPreview() const override {
    core::DriverContext& s = *context_;
    PreviewState state;
    // streamRunning is always filled in. The preview values stay at their defaults unless
    // Publishers yields an object.
    state.streamRunning = s.StreamRunning;
    if (auto publishers = s.Publishers.Get()) {
      // Only the FrontPreviewValues base part of the state is assigned from the publishers' front
      // colour values.
      static_cast<core::FrontPreviewValues&>(state) = publishers->FrontColour();
    }
    return state;
  }
  bool RunSnapshotPhase(std::int32_t phase, std::int32_t* width, std::int32_t* height,
                        std::int32_t type) override {
    // Phase 1 hands the caller's pointers straight to CaptureFullFrame. Phase 2 works on local
    // copies, using 0 for a null pointer, and writes them back only where a pointer was given.
    // Phases 3 and 4 ignore the sizes, and any other phase returns false.
    const camera::CAskCam cam(*context_);
    std::int32_t w = width ? *width : 0;
    std::int32_t h = height ? *height : 0;
    switch (phase) {
      case 1:
        return cam.CaptureFullFrame(width, height, &type);
      case 2: {
        const bool ok = cam.FreezeFullFrameExt(w, h, type);
        if (width) *width = w;
        if (height) *height = h;
        return ok;
      }
      case 3:
        return cam.FreezeFullFrame2();
      case 4:
        return cam.FreezeFullFrame3();
      default:
        return false;
    }
  }

  // A temporary CAskCam is built over the same context for each of these calls.
  bool FreezeFullFrame() override { return camera::CAskCam(*context_).FreezeFullFrame(); }
  bool QuickCaptureFullFrame() override {
    return camera::CAskCam(*context_).QuickCaptureFullFrame();
  }
  bool ReleaseFullFrame() override { return camera::CAskCam(*context_).ReleaseFullFrame(); }
  void MarkTime(std::string_view label) override { context_->MarkTime(label); }
  void MarkDuration(int milliseconds, std::string_view label) override {
    context_->MarkDuration(milliseconds, label);
  }

  bool CurrentCameraIsReal() const override { return camera::CAskCam(*context_).IsRealCamera(); }
  void CameraSetBrightness(std::int32_t step) override {
    camera::CAskCam(*context_).SetBrightness(step);
  }
  void CameraCommand(std::int32_t code, std::int32_t value) override {
    camera::CAskCam(*context_).CameraCommand(code, value);
  }
  void RetriggerLaser() override { camera::CAskCam(*context_).RetriggerLaser(); }
  void SwitchLaser(std::int32_t on) override { camera::CAskCam(*context_).SwitchLaser(on); }
  // The bool is passed to the camera as 1 or 0.
  void SwitchLED(bool on) override { camera::CAskCam(*context_).SwitchLED(on ? 1 : 0); }
  std::int32_t GetCamStatus() const override { return camera::CAskCam(*context_).GetCamStatus(); }
  std::int32_t LaserWish() const override { return camera::CAskCam(*context_).LaserWish(); }
  std::int32_t GetLEDStatus() const override { return camera::CAskCam(*context_).GetLEDStatus(); }

  config::JsonDriverAccess& JsonAccess() override { return *json_; }
  void SetMonitorVisible(bool on) override {
    context_->MonitorVisible = on;
    // Making the monitor visible also keeps the preview active, and hiding it clears both flags.
    context_->KeepPreviewActive = on;
  }
  bool MonitorVisible() const override { return context_->MonitorVisible; }
  void RequestCameraReset() override { context_->CameraResetRequest = 2; }

 private:
  // json_ is declared after context_ and is therefore initialised after it. It is built from
  // context_, so reordering these members would hand it an empty pointer.
  const std::shared_ptr<core::DriverContext> context_;
  std::thread manager_;
  const std::unique_ptr<config::JsonDriverAccess> json_ = driver::MakeJsonDriverAccess(context_);
};

}  // namespace

// Each call creates a driver with its own DriverContext.
std::unique_ptr<DriverPort> CreateDriver() { return std::make_unique<CoreDriver>(); }

}  // namespace service
