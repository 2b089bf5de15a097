// Forwarder from client requests to whichever camera is current at the moment of the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "camera/CCamBase.h"

namespace camera {

// Reaches the camera through the context's CurrentCameraRef on every call and keeps
// it alive for the call. Without a current camera (driver stopped) each operation
// answers the no-camera default. Owns nothing and is cheap to make; thread-safe.
class CAskCam {
 public:
  explicit CAskCam(const core::DriverContext& context) : context_(context) {}

  // The current camera, or null.
  std::shared_ptr<CCamBase> Current() const;

  // Device-facing operations.
  std::int32_t GetCamStatus() const;
  int GetArmStatus() const;
  int IsArmClosed() const;
  int GetLEDStatus() const;
  int GetBrightness() const;
  void SetBrightness(int step) const;
  void SwitchLaser(int on) const;
  void SwitchLED(int on) const;
  void RetriggerLaser() const;
  void CameraCommand(int code, int value) const;
  bool FreezeFullFrame() const;
  bool FreezeFullFrameExt(std::int32_t& width, std::int32_t& height, std::int32_t type) const;
  bool FreezeFullFrame2() const;
  bool FreezeFullFrame3() const;
  bool ReleaseFullFrame() const;
  bool CaptureFullFrame(std::int32_t* width, std::int32_t* height, std::int32_t* type) const;
  bool QuickCaptureFullFrame() const;
  void GetEpromSettings(std::int32_t& camType, std::int32_t& lensVersion,
                        std::int32_t& primeLight) const;
  int GetExternalPowerStatus() const;
  int GetFlashSupport() const;
  int IsSixthGeneration() const;
  std::string GetTemperatureCase() const;
  std::string GetTemperatureHeatSink() const;
  int GetSerialNumber() const;
  int GetFirmwareVersion() const;
  int GetProductId() const;
  void GetLastConnectedSerialNumber(std::int32_t& serial) const;
  void GetLastConnectedSerialNumberString(std::string& serial) const;
  void GetLastConnectedFirmware(std::int32_t& firmware) const;
  int GetSleepInterval() const;
  int SetSleepInterval(int interval) const;
  int SetFlashBrightness(int index, int value) const;
  int SetFlashGain(int index, int value) const;
  void SetBarcodeConfiguration(const std::string& text) const;
  void GetBarcodeResult(std::string& text) const;
  void GetBrightnessInformation(std::string& text) const;
  bool IsLensCorrectionImageSet() const;
  void SetCurrentUserSID(const std::string& sid) const;

  // Member reads.
  std::int32_t FrameCounter() const;
  std::int32_t BadFrameCounter() const;
  bool StreamActive() const;
  bool IsRealCamera() const;
  std::int32_t LaserWish() const;
  std::int32_t LaserState() const;
  std::string SerialText() const;
  std::int32_t CamType() const;

 private:
  const core::DriverContext& context_;
};

}  // namespace camera
