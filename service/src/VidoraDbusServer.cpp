// The server object on the bus: one CVidoraServer per client connection.
#include "service/VidoraDbusServer.h"

#include <chrono>
#include <thread>
#include <utility>

#include "diagnostics/CMonitor.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "service/bus_names.h"

namespace service {

namespace {

// Sends each element of a handler's tuple as one reply argument.
template <typename... R, typename... V>
void ReturnTuple(sdbus::Result<R...>& result, const std::tuple<V...>& values) {
  std::apply([&](const auto&... v) { result.returnResults(v...); }, values);
}

// Handlers that return a bare HRESULT get it sent as the only reply argument.
template <typename... R>
void ReturnTuple(sdbus::Result<R...>& result, HRESULT hr) {
  result.returnResults(hr);
}

}  // namespace

// Subscribes to the bus daemon's NameOwnerChanged signal to notice clients leaving; the slot kept
// in nameOwnerChanged_ holds the match. The test and monitor methods are added before
// registerAdaptor, so they are exported together with the interface.
VidoraDbusServer::VidoraDbusServer(sdbus::IConnection& connection, ServerContext& context,
                                   HostTestHooks* hooks)
    : AdaptorInterfaces(connection, kObjectPath), context_(context), hooks_(hooks) {
  nameOwnerChanged_ = connection.addMatch(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
      [this](sdbus::Message& message) { OnNameOwnerChanged(message); });
  if (hooks_ != nullptr) InstallTestHooks();
  if (context_.monitor != nullptr) InstallMonitorMethods();
  registerAdaptor();
}

// Teardown runs in order. First unregister, so no new calls arrive. Then stop both worker pools,
// whose threads answer the calls already queued. Only then are the client instances released,
// outside the lock.
VidoraDbusServer::~VidoraDbusServer() {
  unregisterAdaptor();
  StopWorkers();
  std::map<std::string, std::shared_ptr<CVidoraServer>> instances;
  {
    platform::MutexLocker lock(instancesMutex_);
    instances.swap(instances_);
  }
  for (auto& [name, instance] : instances) instance->Release();
}

std::size_t VidoraDbusServer::InstanceCount() const {
  platform::MutexLocker lock(instancesMutex_);
  return instances_.size();
}

void VidoraDbusServer::StopWorkers() {
  workers_.Shutdown();
  statusWorkers_.Shutdown();
}

// Reads the sender's uid from the message being processed on the bus thread. With no current
// message, or a failed read, known stays false.
config::CommandCaller VidoraDbusServer::CallerCredentials() {
  config::CommandCaller caller;
  try {
    if (const sdbus::Message* message = getObject().getCurrentlyProcessedMessage()) {
      caller.uid = message->getCredsUid();
      caller.known = true;
    }
  } catch (const std::exception& e) {
    VLOG(Service, Warning) << "the caller's credentials cannot be read: " << e.what();
  }
  return caller;
}

// Returns the instance for the sender's unique bus name, creating it on first use. A call without
// a current message shares the instance stored under the empty name. Must run on the bus thread
// while the message is being processed.
std::shared_ptr<CVidoraServer> VidoraDbusServer::Caller() {
  const sdbus::Message* message = getObject().getCurrentlyProcessedMessage();
  std::string sender = message != nullptr ? message->getSender() : std::string();
  platform::MutexLocker lock(instancesMutex_);
  auto& instance = instances_[sender];
  if (!instance) {
    instance = std::make_shared<CVidoraServer>(context_);
    VLOG(Service, Debug) << "new client instance for " << sender;
  }
  return instance;
}

// Acts only when a unique name, beginning with ':', loses its owner. For example, (":1.42",
// ":1.42", "") releases the instance of :1.42, while a new owner, a well-known name or an unknown
// client does nothing.
void VidoraDbusServer::OnNameOwnerChanged(sdbus::Message& message) {
  try {
    std::string name, oldOwner, newOwner;
    message >> name >> oldOwner >> newOwner;
    if (!newOwner.empty() || name.empty() || name[0] != ':') return;
    std::shared_ptr<CVidoraServer> instance;
    {
      platform::MutexLocker lock(instancesMutex_);
      auto it = instances_.find(name);
      if (it == instances_.end()) return;
      instance = std::move(it->second);
      // The instance leaves the map under the lock but is released after the lock is dropped.
      instances_.erase(it);
    }
    instance->Release();
    VLOG(Service, Debug) << "client " << name << " disconnected; instance released";
  } catch (...) {
    // A malformed signal must not take the service down.
    VLOG(Service, Warning) << "ignored a malformed NameOwnerChanged signal";
  }
}

// Suspend, Resume and Stall run on a worker. EndSession and ClientInstances run on the bus thread
// inside GuardedCall. Hang blocks the bus thread without a guard.
void VidoraDbusServer::InstallTestHooks() {
  auto& object = getObject();
  object.registerMethod("Suspend")
      .onInterface(kTestInterfaceName)
      .implementedAs([this](sdbus::Result<>&& result) {
        Async("Suspend", std::move(result), [this](CVidoraServer&) {
          hooks_->SimulatePowerEvent(4);
          return std::tuple<>();
        });
      });
  object.registerMethod("Resume")
      .onInterface(kTestInterfaceName)
      .implementedAs([this](sdbus::Result<>&& result) {
        Async("Resume", std::move(result), [this](CVidoraServer&) {
          hooks_->SimulatePowerEvent(7);
          return std::tuple<>();
        });
      });
  object.registerMethod("EndSession").onInterface(kTestInterfaceName).implementedAs([this]() {
    GuardedCall("EndSession", [this] { hooks_->SimulateEndOfSession(); });
  });
  // A call that keeps a worker busy for the given time: stands in for a snapshot.
  object.registerMethod("Stall")
      .onInterface(kTestInterfaceName)
      .withInputParamNames("milliseconds")
      .implementedAs([this](sdbus::Result<>&& result, std::uint32_t milliseconds) {
        Async("Stall", std::move(result), [milliseconds](CVidoraServer&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
          return std::tuple<>();
        });
      });
  // Blocks the bus thread itself for the given time: a hung interface.
  object.registerMethod("Hang")
      .onInterface(kTestInterfaceName)
      .withInputParamNames("milliseconds")
      .implementedAs([](std::uint32_t milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
      });
  object.registerMethod("ClientInstances")
      .onInterface(kTestInterfaceName)
      .withOutputParamNames("count")
      .implementedAs([this]() {
        return GuardedCall("ClientInstances",
                           [this] { return static_cast<std::uint32_t>(InstanceCount()); });
      });
}

// GetPicture is exported whenever a monitor exists; MonitorClick is exported only when test hooks
// are present too.
void VidoraDbusServer::InstallMonitorMethods() {
  auto& object = getObject();
  // The monitor's current picture for clients (vidoractl monitor), as PNG.
  object.registerMethod("GetPicture")
      .onInterface(kMonitorInterfaceName)
      .withOutputParamNames("png")
      .implementedAs([this](sdbus::Result<std::vector<std::uint8_t>>&& result) {
        Async("GetPicture", std::move(result), [this](CVidoraServer&) {
          // Encoding the picture runs on a worker, not on the bus thread.
          return std::tuple<std::vector<std::uint8_t>>(context_.monitor->PicturePng());
        });
      });
  if (hooks_ == nullptr) return;
  // A left click at client coordinates, through the window's own click handler.
  object.registerMethod("MonitorClick")
      .onInterface(kTestInterfaceName)
      .withInputParamNames("x", "y")
      .withOutputParamNames("button")
      .implementedAs([this](std::int32_t x, std::int32_t y) -> std::int32_t {
        // The click runs synchronously on the bus thread, and its return value is the reply.
        return GuardedCall("MonitorClick", [&] { return context_.monitor->OnClick(x, y); });
      });
}

// Resolves the caller on the bus thread, then queues fn on lane; the worker runs fn on that
// instance and sends its return value as the reply. A failing Caller, a throwing fn and a post
// refused during shutdown are each answered through GuardedReply instead.
template <typename... R, typename Fn>
void VidoraDbusServer::Async(const char* method, sdbus::Result<R...>&& result, Fn fn,
                             CallWorkers& lane) {
  std::shared_ptr<CVidoraServer> instance;
  try {
    instance = Caller();
  } catch (...) {
    // Hands the exception from Caller to GuardedReply by rethrowing it inside the callable.
    GuardedReply(method, result, [&] { std::rethrow_exception(std::current_exception()); });
    return;
  }
  // The reply sits behind a shared pointer, so the refusal branch below can still answer it after
  // the task given to Post is dropped.
  auto pending = std::make_shared<sdbus::Result<R...>>(std::move(result));
  // The captured instance stays alive until the task ends, even if OnNameOwnerChanged removes it
  // from the map meanwhile.
  const bool accepted = lane.Post([method, instance, pending, fn = std::move(fn)]() mutable {
    GuardedReply(method, *pending, [&] { ReturnTuple(*pending, fn(*instance)); });
  });
  if (!accepted) {
    GuardedReply(method, *pending, [] {
      // A refused post is answered with an error named kErrorPrefix plus ShuttingDown.
      throw sdbus::Error(std::string(kErrorPrefix) + "ShuttingDown", "the service is stopping");
    });
  }
}

// --- the interface: each handler runs inside the guard ---

#define VIDORA_SYNC(name, ...) \
  return GuardedCall(#name, [&] { return Caller()->name(__VA_ARGS__); })
// Copies the arguments into the task, because the handler returns before a worker runs it.
#define VIDORA_ASYNC(name, ...) \
  Async(#name, std::move(result), [=](CVidoraServer& server) { return server.name(__VA_ARGS__); })
// Status queries go to statusWorkers_, a pool separate from the default one VIDORA_ASYNC uses, so
// they do not wait behind long calls queued there.
#define VIDORA_STATUS(name)                                                          \
  Async(                                                                             \
      #name, std::move(result), [](CVidoraServer& server) { return server.name(); }, \
      statusWorkers_)

// Synchronous methods run Caller and the call itself on the bus thread and hold it for their whole
// duration.
int32_t VidoraDbusServer::Register(const int32_t& PID) { VIDORA_SYNC(Register, PID); }
int32_t VidoraDbusServer::Unregister(const int32_t& PID) { VIDORA_SYNC(Unregister, PID); }
int32_t VidoraDbusServer::PerformReset() { VIDORA_SYNC(PerformReset); }
void VidoraDbusServer::SetBrightness(sdbus::Result<int32_t>&& result, int32_t brightness) {
  VIDORA_ASYNC(SetBrightness, brightness);
}
std::tuple<int32_t, uint32_t, int32_t> VidoraDbusServer::GetBrightness() {
  VIDORA_SYNC(GetBrightness);
}
std::tuple<int32_t, uint32_t, int32_t, int32_t, int32_t> VidoraDbusServer::GetPreviewFrame() {
  VIDORA_SYNC(GetPreviewFrame);
}
std::tuple<int32_t, uint32_t, int32_t> VidoraDbusServer::GetLiveStreamStatus() {
  VIDORA_SYNC(GetLiveStreamStatus);
}
std::tuple<int32_t, uint32_t, int32_t> VidoraDbusServer::GetButtonStatus() {
  VIDORA_SYNC(GetButtonStatus);
}
std::tuple<int32_t, uint32_t, int32_t> VidoraDbusServer::GetConnectionStatus() {
  VIDORA_SYNC(GetConnectionStatus);
}
int32_t VidoraDbusServer::Pause() { VIDORA_SYNC(Pause); }
void VidoraDbusServer::Play(sdbus::Result<int32_t>&& result) { VIDORA_ASYNC(Play); }
int32_t VidoraDbusServer::EnableAutoLaser(const int32_t& autoLED) {
  VIDORA_SYNC(EnableAutoLaser, autoLED);
}
void VidoraDbusServer::LaserSwitch(sdbus::Result<int32_t>&& result, int32_t state) {
  VIDORA_ASYNC(LaserSwitch, state);
}
void VidoraDbusServer::FreezeSnapshot(sdbus::Result<int32_t>&& result) {
  VIDORA_ASYNC(FreezeSnapshot);
}
void VidoraDbusServer::ReleaseSnapshot(sdbus::Result<int32_t>&& result) {
  VIDORA_ASYNC(ReleaseSnapshot);
}
void VidoraDbusServer::GetServiceStatus(sdbus::Result<int32_t, uint32_t, int32_t, int32_t, int32_t,
                                                      int32_t, int32_t, int32_t>&& result) {
  VIDORA_STATUS(GetServiceStatus);
}
int32_t VidoraDbusServer::StopService() { VIDORA_SYNC(StopService); }
int32_t VidoraDbusServer::SetZoomMode(const int32_t& Mode) { VIDORA_SYNC(SetZoomMode, Mode); }
std::tuple<int32_t, uint32_t, int32_t> VidoraDbusServer::GetServiceKind() {
  VIDORA_SYNC(GetServiceKind);
}
void VidoraDbusServer::ResetCamera(sdbus::Result<int32_t>&& result, int32_t ResetStyle) {
  VIDORA_ASYNC(ResetCamera, ResetStyle);
}
int32_t VidoraDbusServer::StartDriver() { VIDORA_SYNC(StartDriver); }
void VidoraDbusServer::StopDriver(sdbus::Result<int32_t>&& result) { VIDORA_ASYNC(StopDriver); }
void VidoraDbusServer::ShowHistogramm(sdbus::Result<int32_t>&& result, int32_t bShow) {
  VIDORA_ASYNC(ShowHistogramm, bShow);
}
std::tuple<int32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t>
VidoraDbusServer::GetPreviewFrameExt() {
  VIDORA_SYNC(GetPreviewFrameExt);
}
int32_t VidoraDbusServer::SetColourMode(const int32_t& Mode) { VIDORA_SYNC(SetColourMode, Mode); }
std::tuple<int32_t, uint32_t, uint32_t, uint32_t, uint32_t> VidoraDbusServer::GetCameraDetails() {
  VIDORA_SYNC(GetCameraDetails);
}
void VidoraDbusServer::QuickCapture(sdbus::Result<int32_t>&& result) { VIDORA_ASYNC(QuickCapture); }
void VidoraDbusServer::GetServiceStatus2(
    sdbus::Result<int32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                  int32_t>&& result) {
  VIDORA_STATUS(GetServiceStatus2);
}
void VidoraDbusServer::LEDSwitch(sdbus::Result<int32_t>&& result, int32_t state) {
  VIDORA_ASYNC(LEDSwitch, state);
}
std::tuple<int32_t, uint32_t, int32_t> VidoraDbusServer::GetLaserStatus() {
  VIDORA_SYNC(GetLaserStatus);
}
std::tuple<int32_t, uint32_t, int32_t> VidoraDbusServer::GetLEDStatus() {
  VIDORA_SYNC(GetLEDStatus);
}
int32_t VidoraDbusServer::CalibrateNow() { VIDORA_SYNC(CalibrateNow); }
std::tuple<int32_t, uint32_t, int32_t, int32_t> VidoraDbusServer::GetSharpness(
    const int32_t& left, const int32_t& top, const int32_t& width, const int32_t& height) {
  VIDORA_SYNC(GetSharpness, left, top, width, height);
}
void VidoraDbusServer::FreezeSnapshotExt(
    sdbus::Result<int32_t, uint32_t, int32_t, int32_t, int32_t>&& result) {
  VIDORA_ASYNC(FreezeSnapshotExt);
}
std::tuple<int32_t, uint32_t, std::string> VidoraDbusServer::GetSerialNumberString() {
  VIDORA_SYNC(GetSerialNumberString);
}
std::tuple<int32_t, uint32_t, int32_t> VidoraDbusServer::GetCamType() { VIDORA_SYNC(GetCamType); }
std::tuple<int32_t, uint32_t, std::vector<uint8_t>> VidoraDbusServer::GetVidoraServiceStatus() {
  VIDORA_SYNC(GetVidoraServiceStatus);
}
void VidoraDbusServer::SetVidoraServiceCommand(
    sdbus::Result<int32_t, uint32_t, std::vector<uint8_t>>&& result, std::vector<uint8_t> command) {
  VIDORA_ASYNC(SetVidoraServiceCommand, command);
}
void VidoraDbusServer::SetVidoraServiceSnapshot(
    sdbus::Result<int32_t, uint32_t, std::vector<uint8_t>>&& result, std::vector<uint8_t> command) {
  VIDORA_ASYNC(SetVidoraServiceSnapshot, command);
}
std::tuple<int32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, double, double>
VidoraDbusServer::GetServiceStatus3(const int32_t& iRequestType) {
  VIDORA_SYNC(GetServiceStatus3, iRequestType);
}
void VidoraDbusServer::SetJsonCommand(sdbus::Result<int32_t, uint32_t, int32_t>&& result,
                                      std::string strCommand) {
  // The credentials belong to the message being processed: read them before the hand-over.
  const config::CommandCaller caller = CallerCredentials();
  // caller is copied into the task along with the command.
  VIDORA_ASYNC(SetJsonCommand, strCommand, caller);
}
void VidoraDbusServer::GetJsonInformation(
    sdbus::Result<int32_t, uint32_t, std::string, int32_t>&& result,
    std::string strInformationKey) {
  VIDORA_ASYNC(GetJsonInformation, strInformationKey);
}

#undef VIDORA_SYNC
#undef VIDORA_ASYNC
#undef VIDORA_STATUS

}  // namespace service
