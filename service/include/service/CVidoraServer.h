// One client's instance of the server object: the methods of the client interface.
//
// Every D-Bus client connection gets one CVidoraServer (see VidoraDbusServer).
// The methods answer in the interface's reply convention: the HRESULT first,
// then, for methods with out-parameters, the mask of the out-parameters that
// were written, then the out-parameters (0 where not written).
//
// Thread-safe: methods of one instance may run on the bus thread and on call
// workers at the same time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json_command_processor.h"
#include "platform/mutex.h"
#include "service/DriverPort.h"
#include "service/hresult.h"

namespace diag {
class CMonitor;
}  // namespace diag

namespace service {

// What an instance needs from the process hosting it.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Ends the service's event loop (the StopService method).
  virtual void PostQuit() = 0;
  // True when running under systemd, false as a plain process.
  virtual bool ServiceMode() const = 0;
};

// Shared by all instances of one server.
struct ServerContext {
  DriverPort& driver;
  ServiceHost& host;
  // Serialises the client registry: registration runs on the bus thread and on
  // call workers, and an instance whose connection closed must never re-enter it.
  // Lock order: registryLock, then the driver's ClientLock (DriverPort::RegisterClient and
  // its siblings take it); never the other way round.
  platform::Mutex registryLock;
  // The histogram monitor of the process; null when the host runs none.
  diag::CMonitor* monitor = nullptr;
};

class CVidoraServer : public ClientInstance {
 public:
  using Hr = HRESULT;
  using Out1 = std::tuple<HRESULT, std::uint32_t, std::int32_t>;
  using Out2 = std::tuple<HRESULT, std::uint32_t, std::int32_t, std::int32_t>;
  using Out3 = std::tuple<HRESULT, std::uint32_t, std::int32_t, std::int32_t, std::int32_t>;
  using Out3u = std::tuple<HRESULT, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  using Out6 = std::tuple<HRESULT, std::uint32_t, std::int32_t, std::int32_t, std::int32_t,
                          std::int32_t, std::int32_t, std::int32_t>;
  using Out7 = std::tuple<HRESULT, std::uint32_t, std::int32_t, std::int32_t, std::int32_t,
                          std::int32_t, std::int32_t, std::int32_t, std::int32_t>;
  using OutString = std::tuple<HRESULT, std::uint32_t, std::string>;
  using OutBytes = std::tuple<HRESULT, std::uint32_t, std::vector<std::uint8_t>>;
  using OutStatus3 = std::tuple<HRESULT, std::uint32_t, std::int32_t, std::int32_t, std::int32_t,
                                std::int32_t, std::int32_t, std::int32_t, double, double>;
  using OutJsonInfo = std::tuple<HRESULT, std::uint32_t, std::string, std::int32_t>;

  explicit CVidoraServer(ServerContext& context) : context_(context) {}
  ~CVidoraServer();
  CVidoraServer(const CVidoraServer&) = delete;
  CVidoraServer& operator=(const CVidoraServer&) = delete;

  // The client's connection closed: leave the registry for good.
  void Release();

  Hr Register(std::int32_t pid);
  Hr Unregister(std::int32_t pid);
  Hr PerformReset();
  Hr SetBrightness(std::int32_t brightness);
  Out1 GetBrightness();
  Out3 GetPreviewFrame();
  Out1 GetLiveStreamStatus();
  Out1 GetButtonStatus();
  Out1 GetConnectionStatus();
  Hr Pause();
  Hr Play();
  Hr EnableAutoLaser(std::int32_t autoLed);
  Hr LaserSwitch(std::int32_t state);
  Hr FreezeSnapshot();
  Hr ReleaseSnapshot();
  Out6 GetServiceStatus();
  Hr StopService();
  Hr SetZoomMode(std::int32_t mode);
  Out1 GetServiceKind();
  Hr ResetCamera(std::int32_t resetStyle);
  Hr StartDriver();
  Hr StopDriver();
  Hr ShowHistogramm(std::int32_t show);
  Out6 GetPreviewFrameExt();
  Hr SetColourMode(std::int32_t mode);
  Out3u GetCameraDetails();
  Hr QuickCapture();
  Out7 GetServiceStatus2();
  Hr LEDSwitch(std::int32_t state);
  Out1 GetLaserStatus();
  Out1 GetLEDStatus();
  Hr CalibrateNow();
  Out2 GetSharpness(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height);
  Out3 FreezeSnapshotExt();
  OutString GetSerialNumberString();
  Out1 GetCamType();
  OutBytes GetVidoraServiceStatus();
  OutBytes SetVidoraServiceCommand(const std::vector<std::uint8_t>& command);
  OutBytes SetVidoraServiceSnapshot(const std::vector<std::uint8_t>& command);
  OutStatus3 GetServiceStatus3(std::int32_t requestType);
  // `caller`: the peer credentials of the call, read before the hand-over to a worker.
  Out1 SetJsonCommand(const std::string& command, const config::CommandCaller& caller);
  OutJsonInfo GetJsonInformation(const std::string& key);

 private:
  DriverPort& Driver() { return context_.driver; }
  // The command record of a received array, or nothing (logged) for an empty or over-long one.
  std::optional<core::VidoraServiceCommand> ReceiveCommand(const std::vector<std::uint8_t>& bytes,
                                                           const char* method);
  // The record's Laser and Light fields, applied as LaserSwitch and LEDSwitch.
  void ApplySwitches(const core::VidoraServiceCommand& command);

  ServerContext& context_;
  bool released_ VIDORA_GUARDED_BY(context_.registryLock) = false;
  bool refused_ VIDORA_GUARDED_BY(context_.registryLock) = false;  // Register found no room
};

}  // namespace service
