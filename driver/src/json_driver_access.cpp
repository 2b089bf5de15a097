// The driver side of the JSON commands and information: the driver state and the current
// camera behind the JSON layer's narrow interface.
#include "driver/json_driver_access.h"

#include "camera/CAskCam.h"
#include "driver/DriverState.h"
#include "driver/Environment.h"

namespace driver {

namespace {

class DriverJsonAccess final : public config::JsonDriverAccess {
 public:
  bool DriverUp() const override { return DriverAvailable(); }
  void SetSuspendRequested(bool on) override { DriverState().SuspendRequested = on; }

  void SetCurrentUserSid(const std::string& sid) override {
    camera::AskCam().SetCurrentUserSID(sid);
    // The acquire thread hands it to its timing heartbeat in every cycle.
    driver::SetCurrentUserSid(sid);
  }
  void SetDriverLogging(bool on) override { driver::SetDriverLogging(on); }

  std::int32_t SetSleepInterval(std::int32_t interval) override {
    return camera::AskCam().SetSleepInterval(interval);
  }
  void SetFlashBrightness(std::int32_t index, std::int32_t value) override {
    camera::AskCam().SetFlashBrightness(index, value);
  }
  void SetFlashGain(std::int32_t index, std::int32_t value) override {
    camera::AskCam().SetFlashGain(index, value);
  }
  std::int32_t GetSerialNumber() override { return camera::AskCam().GetSerialNumber(); }
  void LoadLensCorrection(std::int32_t numericSerial) override {
    if (auto camera = camera::CAskCam::Current()) camera->LoadLensCorrection(numericSerial);
  }
  void SetBarcodeConfiguration(const std::string& text) override {
    camera::AskCam().SetBarcodeConfiguration(text);
  }
  void GetBarcodeResult(std::string& text) override { camera::AskCam().GetBarcodeResult(text); }
  void GetBrightnessInformation(std::string& text) override {
    camera::AskCam().GetBrightnessInformation(text);
  }

  config::CameraInformation ReadCameraInformation() override {
    // One camera for the whole reply, even when it is switched meanwhile.
    config::CameraInformation info;
    const std::shared_ptr<camera::CCamBase> cam = camera::CAskCam::Current();
    if (!cam) return info;
    cam->GetLastConnectedSerialNumber(info.lastConnectedSerialNumber);
    cam->GetLastConnectedFirmware(info.lastConnectedFirmware);
    cam->GetLastConnectedSerialNumberString(info.lastConnectedSerialNumberString);
    info.armStatus = cam->GetArmStatus();
    info.camStatus = cam->GetCamStatus();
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
    DriverStateData& s = DriverState();
    std::lock_guard lock(s.HeartbeatLock);
    return {s.AcquireHeartbeat, s.ControllerHeartbeat, s.ManagerHeartbeat, s.RefreshHeartbeat};
  }
};

}  // namespace

std::unique_ptr<config::JsonDriverAccess> MakeJsonDriverAccess() {
  return std::make_unique<DriverJsonAccess>();
}

}  // namespace driver
