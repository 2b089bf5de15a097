// The driver side of the JSON commands and information: the driver state and the current
// camera behind the JSON layer's narrow interface.
#include "driver/json_driver_access.h"

#include "camera/CAskCam.h"
#include "core/DriverContext.h"

namespace driver {

namespace {

// Adapts the driver context to the JSON layer's interface. Camera calls build a new CAskCam over
// the shared context each time, so every call reaches whichever camera is current at that moment.
class DriverJsonAccess final : public config::JsonDriverAccess {
 public:
  explicit DriverJsonAccess(std::shared_ptr<core::DriverContext> context)
      : context_(std::move(context)) {}

  bool DriverUp() const override { return context_->DriverAvailable(); }
  // Worker threads read this flag to shorten their sleeps and to skip frame work.
  void SetSuspendRequested(bool on) override { context_->SuspendRequested = on; }

  void SetCurrentUserSid(const std::string& sid) override {
    // The SID goes both to the camera and to the context.
    Cam().SetCurrentUserSID(sid);
    // The acquire thread hands it to its timing heartbeat in every cycle.
    context_->SetCurrentUserSid(sid);
  }
  void SetDriverLogging(bool on) override { context_->SetDriverLogging(on); }

  std::int32_t SetSleepInterval(std::int32_t interval) override {
    return Cam().SetSleepInterval(interval);
  }
  void SetFlashBrightness(std::int32_t index, std::int32_t value) override {
    Cam().SetFlashBrightness(index, value);
  }
  void SetFlashGain(std::int32_t index, std::int32_t value) override {
    Cam().SetFlashGain(index, value);
  }
  std::int32_t GetSerialNumber() override { return Cam().GetSerialNumber(); }
  void LoadLensCorrection(std::int32_t numericSerial) override {
    // With no current camera, the request is dropped without error.
    if (auto camera = Cam().Current()) camera->LoadLensCorrection(numericSerial);
  }
  void SetBarcodeConfiguration(const std::string& text) override {
    Cam().SetBarcodeConfiguration(text);
  }
  void GetBarcodeResult(std::string& text) override { Cam().GetBarcodeResult(text); }
  void GetBrightnessInformation(std::string& text) override {
    Cam().GetBrightnessInformation(text);
  }

  config::CameraInformation ReadCameraInformation() override {
    // One camera for the whole reply, even when it is switched meanwhile.
    config::CameraInformation info;
    // Holding the shared_ptr keeps this camera alive while the reply is built, even if the driver
    // switches cameras.
    const std::shared_ptr<camera::CCamBase> cam = Cam().Current();
    // With no camera, the reply is the default-initialized CameraInformation.
    if (!cam) return info;
    cam->GetLastConnectedSerialNumber(info.lastConnectedSerialNumber);
    cam->GetLastConnectedFirmware(info.lastConnectedFirmware);
    cam->GetLastConnectedSerialNumberString(info.lastConnectedSerialNumberString);
    info.armStatus = cam->GetArmStatus();
    info.camStatus = cam->GetCamStatus();
    // Any laser state other than 1 reports as 0, the same mapping as the service status.
    info.laserStatus = cam->LaserState() == 1 ? 1 : 0;
    info.lightStatus = cam->GetLEDStatus();
    info.externalPowerStatus = cam->GetExternalPowerStatus();
    info.flashSupport = cam->GetFlashSupport();
    info.sixthGeneration = cam->IsSixthGeneration();
    info.temperatureCase = cam->GetTemperatureCase();
    info.temperatureHeatSink = cam->GetTemperatureHeatSink();
    cam->GetEpromSettings(info.epromCamType, info.epromLensVersion, info.epromPrimeLight);
    info.frameCounter = cam->FrameCounter();
    info.badFrameCounter = cam->BadFrameCounter();
    info.currentBrightness = cam->GetBrightness();
    info.currentSleepInterval = cam->GetSleepInterval();
    info.lensCorrectionImageSet = cam->IsLensCorrectionImageSet() ? 1 : 0;
    return info;
  }

  config::ThreadHeartbeats ReadHeartbeats() override {
    core::DriverContext& c = *context_;
    // All four heartbeats are copied under one lock, so they form a consistent set. They fill
    // ThreadHeartbeats positionally: acquire, controller, manager, refresh.
    platform::MutexLocker lock(c.HeartbeatLock);
    return {c.AcquireHeartbeat, c.ControllerHeartbeat, c.ManagerHeartbeat, c.RefreshHeartbeat};
  }

 private:
  camera::CAskCam Cam() const { return camera::CAskCam(*context_); }

  // Keeps the driver context alive as long as this access object exists. The pointer is const, so
  // it is never reseated.
  const std::shared_ptr<core::DriverContext> context_;
};

}  // namespace

std::unique_ptr<config::JsonDriverAccess> MakeJsonDriverAccess(
    std::shared_ptr<core::DriverContext> context) {
  // The caller owns the returned object, and through it a share of the context.
  return std::make_unique<DriverJsonAccess>(std::move(context));
}

}  // namespace driver
