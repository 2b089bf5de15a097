// The server object on the bus: one CVidoraServer per client connection.
//
// Calls are dispatched on the connection's event-loop thread. Short methods
// are answered there; methods that may wait (camera access, driver stop) are
// marked asynchronous in the interface XML and answered from CallWorkers.
// The caller's instance is looked up by its unique bus name inside the
// handler, before any hand-over. When a client's connection closes
// (NameOwnerChanged with an empty new owner) its instance leaves the client
// registry and is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include <sdbus-c++/sdbus-c++.h>

#include "service/CVidoraServer.h"
#include "service/call_guard.h"
#include "service/CallWorkers.h"
#include "platform/mutex.h"
#include "vidora_server_adaptor.h"

namespace service {

// Handlers the test interface drives; only installed with VIDORA_TEST_HOOKS=1.
class HostTestHooks {
 public:
  virtual ~HostTestHooks() = default;
  // Runs the power handler for the event (4 suspend, 7 resume) on the service
  // thread; returns when it has finished.
  virtual void SimulatePowerEvent(std::int32_t event) = 0;
  // The session ends, as logind's PrepareForShutdown(true) says.
  virtual void SimulateEndOfSession() = 0;
};

class VidoraDbusServer final
    : public sdbus::AdaptorInterfaces<com::orvanta::VidoraService1::IVidoraServer_adaptor> {
 public:
  // The connection must outlive this object. `hooks` may be null.
  VidoraDbusServer(sdbus::IConnection& connection, ServerContext& context, HostTestHooks* hooks);
  ~VidoraDbusServer();

  // Number of client connections that currently have an instance.
  std::size_t InstanceCount() const;
  // Stops taking new asynchronous calls and waits for those in progress.
  void StopWorkers();

 private:
  std::shared_ptr<CVidoraServer> Caller();
  // The uid of the message being processed; unknown when the bus cannot tell.
  config::CommandCaller CallerCredentials();
  void InstallMonitorMethods();
  void OnNameOwnerChanged(sdbus::Message& message);
  void InstallTestHooks();

  // Answers the call from `lane` (the long-call workers unless told).
  template <typename... R, typename Fn>
  void Async(const char* method, sdbus::Result<R...>&& result, Fn fn, CallWorkers& lane);
  template <typename... R, typename Fn>
  void Async(const char* method, sdbus::Result<R...>&& result, Fn fn) {
    Async(method, std::move(result), std::move(fn), workers_);
  }

  // --- the interface ---
  int32_t Register(const int32_t& PID) override;
  int32_t Unregister(const int32_t& PID) override;
  int32_t PerformReset() override;
  void SetBrightness(sdbus::Result<int32_t>&& result, int32_t brightness) override;
  std::tuple<int32_t, uint32_t, int32_t> GetBrightness() override;
  std::tuple<int32_t, uint32_t, int32_t, int32_t, int32_t> GetPreviewFrame() override;
  std::tuple<int32_t, uint32_t, int32_t> GetLiveStreamStatus() override;
  std::tuple<int32_t, uint32_t, int32_t> GetButtonStatus() override;
  std::tuple<int32_t, uint32_t, int32_t> GetConnectionStatus() override;
  int32_t Pause() override;
  void Play(sdbus::Result<int32_t>&& result) override;
  int32_t EnableAutoLaser(const int32_t& autoLED) override;
  void LaserSwitch(sdbus::Result<int32_t>&& result, int32_t state) override;
  void FreezeSnapshot(sdbus::Result<int32_t>&& result) override;
  void ReleaseSnapshot(sdbus::Result<int32_t>&& result) override;
  // Asynchronous: it waits for StatusLock, which the refresh thread holds while it
  // reads the camera. Answered from the status lane, never behind long calls.
  void GetServiceStatus(sdbus::Result<int32_t, uint32_t, int32_t, int32_t, int32_t, int32_t,
                                      int32_t, int32_t>&& result) override;
  int32_t StopService() override;
  int32_t SetZoomMode(const int32_t& Mode) override;
  std::tuple<int32_t, uint32_t, int32_t> GetServiceKind() override;
  void ResetCamera(sdbus::Result<int32_t>&& result, int32_t ResetStyle) override;
  int32_t StartDriver() override;
  void StopDriver(sdbus::Result<int32_t>&& result) override;
  void ShowHistogramm(sdbus::Result<int32_t>&& result, int32_t bShow) override;
  std::tuple<int32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t>
  GetPreviewFrameExt() override;
  int32_t SetColourMode(const int32_t& Mode) override;
  std::tuple<int32_t, uint32_t, uint32_t, uint32_t, uint32_t> GetCameraDetails() override;
  void QuickCapture(sdbus::Result<int32_t>&& result) override;
  void GetServiceStatus2(sdbus::Result<int32_t, uint32_t, int32_t, int32_t, int32_t, int32_t,
                                       int32_t, int32_t, int32_t>&& result) override;
  void LEDSwitch(sdbus::Result<int32_t>&& result, int32_t state) override;
  std::tuple<int32_t, uint32_t, int32_t> GetLaserStatus() override;
  std::tuple<int32_t, uint32_t, int32_t> GetLEDStatus() override;
  int32_t CalibrateNow() override;
  std::tuple<int32_t, uint32_t, int32_t, int32_t> GetSharpness(const int32_t& left,
                                                               const int32_t& top,
                                                               const int32_t& width,
                                                               const int32_t& height) override;
  void FreezeSnapshotExt(
      sdbus::Result<int32_t, uint32_t, int32_t, int32_t, int32_t>&& result) override;
  std::tuple<int32_t, uint32_t, std::string> GetSerialNumberString() override;
  std::tuple<int32_t, uint32_t, int32_t> GetCamType() override;
  std::tuple<int32_t, uint32_t, std::vector<uint8_t>> GetVidoraServiceStatus() override;
  void SetVidoraServiceCommand(sdbus::Result<int32_t, uint32_t, std::vector<uint8_t>>&& result,
                               std::vector<uint8_t> command) override;
  void SetVidoraServiceSnapshot(sdbus::Result<int32_t, uint32_t, std::vector<uint8_t>>&& result,
                                std::vector<uint8_t> command) override;
  std::tuple<int32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, double,
             double>
  GetServiceStatus3(const int32_t& iRequestType) override;
  void SetJsonCommand(sdbus::Result<int32_t, uint32_t, int32_t>&& result,
                      std::string strCommand) override;
  void GetJsonInformation(sdbus::Result<int32_t, uint32_t, std::string, int32_t>&& result,
                          std::string strInformationKey) override;

  ServerContext& context_;
  HostTestHooks* hooks_;
  // Two lanes: the status methods must never queue behind snapshots and other
  // long calls that fill every long-call worker.
  CallWorkers workers_{16, "vidora-call"};
  CallWorkers statusWorkers_{4, "vidora-status"};
  mutable platform::Mutex instancesMutex_;
  std::map<std::string, std::shared_ptr<CVidoraServer>> instances_
      VIDORA_GUARDED_BY(instancesMutex_);  // by unique bus name
  sdbus::Slot nameOwnerChanged_;
};

}  // namespace service
