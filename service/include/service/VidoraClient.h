// The client side of the service's interface, with the methods' classic signatures.
//
// Every method returns the service's HRESULT. Out-parameters are written only
// when the service says it wrote them; otherwise the caller's variables keep
// their values (initialise them). A null out-pointer is allowed and skipped.
// When the service cannot be reached the methods return
// RPC_E_SERVER_UNAVAILABLE (or E_ACCESSDENIED when the bus policy refuses the
// call) and LastError() says why.
//
// Not thread-safe: use one client per thread. Each client is its own bus
// connection, hence its own server instance.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/hresult.h"

namespace service {

enum class BusChoice {
  kAuto,  // $VIDORA_BUS, else the bus the service is on (system first), else session
  kSession,
  kSystem,
};

class VidoraClient {
 public:
  explicit VidoraClient(BusChoice bus = BusChoice::kAuto);
  ~VidoraClient();
  VidoraClient(const VidoraClient&) = delete;
  VidoraClient& operator=(const VidoraClient&) = delete;

  // False when no bus connection could be made (LastError says why).
  bool Connected() const { return impl_ != nullptr; }
  const std::string& LastError() const { return lastError_; }
  // Whether the service's name currently has an owner on the client's bus.
  bool ServiceRunning();
  bool OnSystemBus() const { return systemBus_; }

  HRESULT Register(std::int32_t PID);
  HRESULT Unregister(std::int32_t PID);
  HRESULT PerformReset();
  HRESULT SetBrightness(std::int32_t brightness);
  HRESULT GetBrightness(std::int32_t* brightness);
  HRESULT GetPreviewFrame(std::int32_t* FrameID, std::int32_t* FrameBuffer,
                          std::int32_t* FrameAvailable);
  HRESULT GetLiveStreamStatus(std::int32_t* status);
  HRESULT GetButtonStatus(std::int32_t* status);
  HRESULT GetConnectionStatus(std::int32_t* status);
  HRESULT Pause();
  HRESULT Play();
  HRESULT EnableAutoLaser(std::int32_t autoLED);
  HRESULT LaserSwitch(std::int32_t state);
  HRESULT FreezeSnapshot();
  HRESULT ReleaseSnapshot();
  HRESULT GetServiceStatus(std::int32_t* nInstances, std::int32_t* ConnectionStatus,
                           std::int32_t* ButtonStatus, std::int32_t* StreamRunning,
                           std::int32_t* FrameCounter, std::int32_t* BadFrameCounter);
  HRESULT StopService();
  HRESULT SetZoomMode(std::int32_t Mode);
  HRESULT GetServiceKind(std::int32_t* kind);
  HRESULT ResetCamera(std::int32_t ResetStyle);
  HRESULT StartDriver();
  HRESULT StopDriver();
  HRESULT ShowHistogramm(std::int32_t bShow);
  HRESULT GetPreviewFrameExt(std::int32_t* FrameID, std::int32_t* FrameBuffer,
                             std::int32_t* FrameAvailable, std::int32_t* FrameStatus,
                             std::int32_t* brightness, std::int32_t* BrightnessStatus);
  HRESULT SetColourMode(std::int32_t Mode);
  HRESULT GetCameraDetails(std::uint32_t* P_ID, std::uint32_t* Firmware,
                           std::uint32_t* Serialnumber);
  HRESULT QuickCapture();
  HRESULT GetServiceStatus2(std::int32_t* device, std::int32_t* nInstances,
                            std::int32_t* ConnectionStatus, std::int32_t* ButtonStatus,
                            std::int32_t* StreamRunning, std::int32_t* FrameCounter,
                            std::int32_t* BadFrameCounter);
  HRESULT LEDSwitch(std::int32_t state);
  HRESULT GetLaserStatus(std::int32_t* status);
  HRESULT GetLEDStatus(std::int32_t* status);
  HRESULT CalibrateNow();
  HRESULT GetSharpness(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height,
                       std::int32_t* retval1, std::int32_t* retval2);
  HRESULT FreezeSnapshotExt(std::int32_t* iWidth, std::int32_t* iHeight, std::int32_t* iType);
  HRESULT GetSerialNumberString(std::string* serial);
  HRESULT GetCamType(std::int32_t* type);
  // E_POINTER for a null `status`.
  HRESULT GetVidoraServiceStatus(std::vector<std::uint8_t>* status);
  HRESULT SetVidoraServiceCommand(const std::vector<std::uint8_t>& command,
                                  std::vector<std::uint8_t>* result);
  HRESULT SetVidoraServiceSnapshot(const std::vector<std::uint8_t>& command,
                                   std::vector<std::uint8_t>* result);
  HRESULT GetServiceStatus3(std::int32_t iRequestType, std::int32_t* iRetVal1,
                            std::int32_t* iRetVal2, std::int32_t* iRetVal3, std::int32_t* iRetVal4,
                            std::int32_t* iRetVal5, std::int32_t* iRetVal6, double* dRetVal1,
                            double* dRetVal2);
  HRESULT SetJsonCommand(const std::string& strCommand, std::int32_t* iCommandResult);
  HRESULT GetJsonInformation(const std::string& strInformationKey, std::string* strJsonInformation,
                             std::int32_t* iJsonInformationResult);

  // The histogram monitor's current picture as PNG bytes.
  HRESULT GetMonitorPicture(std::vector<std::uint8_t>* png);

  // The test interface of a service started with VIDORA_TEST_HOOKS=1:
  // "Suspend", "Resume", "EndSession", "Stall" (with milliseconds).
  HRESULT CallTestHook(const std::string& method, std::uint32_t milliseconds = 0);

 private:
  class Impl;
  template <typename Fn>
  HRESULT Call(const char* method, Fn&& fn);

  std::unique_ptr<Impl> impl_;
  bool systemBus_ = false;
  std::string lastError_;
};

}  // namespace service
