// What JSON commands may change and JSON information may read of the driver and its camera.
//
// The JSON layer sits below the driver: the driver implements this interface and hands it
// down to the command processor and the information provider. Every function is called on
// a client call's worker thread, several at once, and must be thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace config {

// The camera values of the "LastConnectionInformation" reply, read from the current camera.
struct CameraInformation {
  std::int32_t lastConnectedSerialNumber = 0;
  std::int32_t lastConnectedFirmware = 0;
  std::string lastConnectedSerialNumberString;
  std::int32_t armStatus = 0;
  std::int32_t camStatus = 0;
  std::int32_t laserStatus = 0;  // 1 while the laser is switched on
  std::int32_t lightStatus = 0;
  std::int32_t externalPowerStatus = 0;
  std::int32_t flashSupport = 0;
  std::int32_t sixthGeneration = 0;
  std::string temperatureCase;
  std::string temperatureHeatSink;
  std::int32_t epromCamType = 0;
  std::int32_t epromLensVersion = 0;
  std::int32_t epromPrimeLight = 0;
  std::int32_t frameCounter = 0;
  std::int32_t badFrameCounter = 0;
  std::int32_t currentBrightness = 0;
  std::int32_t currentSleepInterval = 0;
  std::int32_t lensCorrectionImageSet = 0;
};

// The four thread heartbeats as file times (100 ns units since 1601).
struct ThreadHeartbeats {
  std::uint64_t acquire = 0;
  std::uint64_t controller = 0;
  std::uint64_t manager = 0;
  std::uint64_t refreshStatus = 0;
};

class JsonDriverAccess {
 public:
  virtual ~JsonDriverAccess() = default;

  // DriverStarted set and SuspendRequested clear.
  virtual bool DriverUp() const = 0;
  virtual void SetSuspendRequested(bool on) = 0;

  // The camera's SetCurrentUserSID, then the driver state's current-user SID.
  virtual void SetCurrentUserSid(const std::string& sid) = 0;
  // Pauses (false) or resumes (true) the driver log.
  virtual void SetDriverLogging(bool on) = 0;

  // Operations of the current camera (the no-camera object answers its defaults).
  virtual std::int32_t SetSleepInterval(std::int32_t interval) = 0;
  virtual void SetFlashBrightness(std::int32_t index, std::int32_t value) = 0;
  virtual void SetFlashGain(std::int32_t index, std::int32_t value) = 0;
  virtual std::int32_t GetSerialNumber() = 0;
  virtual void LoadLensCorrection(std::int32_t numericSerial) = 0;
  virtual void SetBarcodeConfiguration(const std::string& text) = 0;
  // Hands out the stored barcode result once and clears it.
  virtual void GetBarcodeResult(std::string& text) = 0;
  virtual void GetBrightnessInformation(std::string& text) = 0;
  virtual CameraInformation ReadCameraInformation() = 0;

  // Copied under HeartbeatLock.
  virtual ThreadHeartbeats ReadHeartbeats() = 0;
};

}  // namespace config
