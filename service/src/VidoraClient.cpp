// The client side of the service's interface, with the methods' classic signatures.
#include "service/VidoraClient.h"

#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "service/bus_names.h"
#include "vidora_server_proxy.h"

namespace service {

// Wraps the generated proxy for the service's object on the given connection. Registering in the
// constructor and unregistering in the destructor tie the proxy's lifetime to this object.
class VidoraClient::Impl final
    : public sdbus::ProxyInterfaces<com::orvanta::VidoraService1::IVidoraServer_proxy> {
 public:
  explicit Impl(std::unique_ptr<sdbus::IConnection> connection)
      : ProxyInterfaces(std::move(connection), kBusName, kObjectPath) {
    registerProxy();
  }
  ~Impl() { unregisterProxy(); }
  sdbus::IProxy& Proxy() { return getProxy(); }
};

namespace {

// Writes an out-parameter only when the service wrote it.
template <typename T, typename V>
void Put(std::uint32_t written, std::size_t bit, T* out, V&& value) {
  // A null out-pointer or a clear bit leaves the caller's variable as it was.
  if (out != nullptr && (written & (1u << bit)) != 0) *out = std::forward<V>(value);
}

// Hands a method's answer (result, mask of the values written, the values) to the caller's
// out-parameters in their order, and returns the result.
template <typename Answer, typename... Out, std::size_t... I>
HRESULT DeliverEach(Answer& answer, std::index_sequence<I...>, Out*... outs) {
  const std::uint32_t written = std::get<1>(answer);
  (Put(written, I, outs, std::move(std::get<I + 2>(answer))), ...);
  return std::get<0>(answer);
}

template <typename Answer, typename... Out>
HRESULT Deliver(Answer answer, Out*... outs) {
  // Checks at compile time that each wrapper passes exactly one out-pointer per value after the
  // result and the mask.
  static_assert(std::tuple_size_v<Answer> == sizeof...(Out) + 2,
                "every value of the answer needs its out-parameter");
  return DeliverEach(answer, std::index_sequence_for<Out...>{}, outs...);
}

// Asks the bus daemon whether some client owns the service's well-known name on this connection's
// bus. A failed call throws sdbus::Error to the caller.
bool NameHasOwner(sdbus::IConnection& connection) {
  auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool owned = false;
  bus->callMethod("NameHasOwner")
      .onInterface("org.freedesktop.DBus")
      .withArguments(std::string(kBusName))
      .storeResultsTo(owned);
  return owned;
}

// An unset or empty session bus address counts as no session bus.
bool SessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

}  // namespace

// VIDORA_BUS turns kAuto into a fixed bus only when it equals "system" or "session"; any other
// value keeps kAuto. A failed connection leaves impl_ empty with lastError_ set, and every later
// call then returns RPC_E_SERVER_UNAVAILABLE.
VidoraClient::VidoraClient(BusChoice bus) {
  if (bus == BusChoice::kAuto) {
    const char* choice = std::getenv("VIDORA_BUS");
    if (choice != nullptr && std::string_view(choice) == "system") bus = BusChoice::kSystem;
    if (choice != nullptr && std::string_view(choice) == "session") bus = BusChoice::kSession;
  }
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    if (bus == BusChoice::kAuto) {
      // The installed service is on the system bus; a plain server on the session bus.
      try {
        connection = sdbus::createSystemBusConnection();
        // The system bus is kept when the name is owned there, or when there is no session bus to
        // try instead.
        if (!NameHasOwner(*connection) && SessionBusConfigured()) connection.reset();
      } catch (const sdbus::Error&) {
        connection.reset();
      }
      // A session connection is attempted whenever the system one was dropped or failed.
      // systemBus_ records which bus was kept.
      systemBus_ = connection != nullptr;
      if (!connection) connection = sdbus::createSessionBusConnection();
    } else if (bus == BusChoice::kSystem) {
      connection = sdbus::createSystemBusConnection();
      systemBus_ = true;
    } else {
      connection = sdbus::createSessionBusConnection();
    }
    impl_ = std::make_unique<Impl>(std::move(connection));
  } catch (const sdbus::Error& e) {
    lastError_ = "cannot connect to the D-Bus " +
                 std::string(bus == BusChoice::kSystem ? "system" : "session") +
                 " bus: " + e.getMessage();
  }
}

VidoraClient::~VidoraClient() = default;

// Returns false when there is no connection or the query fails; in the failing case lastError_ is
// set.
bool VidoraClient::ServiceRunning() {
  if (!impl_) return false;
  try {
    return NameHasOwner(impl_->Proxy().getConnection());
  } catch (const sdbus::Error& e) {
    lastError_ = e.getMessage();
    return false;
  }
}

// The limit is in microseconds and applies to every method call on this connection, not to one
// method.
void VidoraClient::SetCallTimeout(std::chrono::microseconds limit) {
  if (impl_)
    impl_->Proxy().getConnection().setMethodCallTimeout(static_cast<std::uint64_t>(limit.count()));
}

// Runs fn against the proxy and maps sdbus errors to HRESULTs. Access denied gives E_ACCESSDENIED,
// the listed no-service, no-reply and disconnect errors give RPC_E_SERVER_UNAVAILABLE, and any
// other error gives E_FAIL. lastError_ is cleared first; after a failure it holds the method, the
// error name and the message.
template <typename Fn>
HRESULT VidoraClient::Call(const char* method, Fn&& fn) {
  if (!impl_) return RPC_E_SERVER_UNAVAILABLE;
  try {
    lastError_.clear();
    return std::forward<Fn>(fn)(*impl_);
  } catch (const sdbus::Error& e) {
    const std::string& name = e.getName();
    lastError_ = std::string(method) + ": " + name + ": " + e.getMessage();
    if (name == "org.freedesktop.DBus.Error.AccessDenied") return E_ACCESSDENIED;
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name == "org.freedesktop.DBus.Error.NoReply" ||
        name == "org.freedesktop.DBus.Error.NoServer" ||
        name == "org.freedesktop.DBus.Error.Disconnected" ||
        name == "org.freedesktop.DBus.Error.UnknownObject") {
      return RPC_E_SERVER_UNAVAILABLE;
    }
    return E_FAIL;
  }
}

// Calls the generated method of the same name and returns its single HRESULT. The stringised name
// labels errors in lastError_.
#define VIDORA_PLAIN(name, ...) return Call(#name, [&](Impl& p) { return p.name(__VA_ARGS__); })

HRESULT VidoraClient::Register(std::int32_t PID) { VIDORA_PLAIN(Register, PID); }
HRESULT VidoraClient::Unregister(std::int32_t PID) { VIDORA_PLAIN(Unregister, PID); }
HRESULT VidoraClient::PerformReset() { VIDORA_PLAIN(PerformReset); }
HRESULT VidoraClient::SetBrightness(std::int32_t brightness) {
  VIDORA_PLAIN(SetBrightness, brightness);
}
HRESULT VidoraClient::Pause() { VIDORA_PLAIN(Pause); }
HRESULT VidoraClient::Play() { VIDORA_PLAIN(Play); }
HRESULT VidoraClient::EnableAutoLaser(std::int32_t autoLED) {
  VIDORA_PLAIN(EnableAutoLaser, autoLED);
}
HRESULT VidoraClient::LaserSwitch(std::int32_t state) { VIDORA_PLAIN(LaserSwitch, state); }
HRESULT VidoraClient::FreezeSnapshot() { VIDORA_PLAIN(FreezeSnapshot); }
HRESULT VidoraClient::ReleaseSnapshot() { VIDORA_PLAIN(ReleaseSnapshot); }
HRESULT VidoraClient::StopService() { VIDORA_PLAIN(StopService); }
HRESULT VidoraClient::SetZoomMode(std::int32_t Mode) { VIDORA_PLAIN(SetZoomMode, Mode); }
HRESULT VidoraClient::ResetCamera(std::int32_t ResetStyle) {
  VIDORA_PLAIN(ResetCamera, ResetStyle);
}
HRESULT VidoraClient::StartDriver() { VIDORA_PLAIN(StartDriver); }
HRESULT VidoraClient::StopDriver() { VIDORA_PLAIN(StopDriver); }
HRESULT VidoraClient::ShowHistogramm(std::int32_t bShow) { VIDORA_PLAIN(ShowHistogramm, bShow); }
HRESULT VidoraClient::SetColourMode(std::int32_t Mode) { VIDORA_PLAIN(SetColourMode, Mode); }
HRESULT VidoraClient::QuickCapture() { VIDORA_PLAIN(QuickCapture); }
HRESULT VidoraClient::LEDSwitch(std::int32_t state) { VIDORA_PLAIN(LEDSwitch, state); }
HRESULT VidoraClient::CalibrateNow() { VIDORA_PLAIN(CalibrateNow); }

#undef VIDORA_PLAIN

HRESULT VidoraClient::GetBrightness(std::int32_t* brightness) {
  return Call("GetBrightness", [&](Impl& p) { return Deliver(p.GetBrightness(), brightness); });
}

// Each out-pointer may be null, and each one receives its value only if the service set that
// value's bit.
HRESULT VidoraClient::GetPreviewFrame(std::int32_t* FrameID, std::int32_t* FrameBuffer,
                                      std::int32_t* FrameAvailable) {
  return Call("GetPreviewFrame", [&](Impl& p) {
    return Deliver(p.GetPreviewFrame(), FrameID, FrameBuffer, FrameAvailable);
  });
}

HRESULT VidoraClient::GetLiveStreamStatus(std::int32_t* status) {
  return Call("GetLiveStreamStatus",
              [&](Impl& p) { return Deliver(p.GetLiveStreamStatus(), status); });
}

HRESULT VidoraClient::GetButtonStatus(std::int32_t* status) {
  return Call("GetButtonStatus", [&](Impl& p) { return Deliver(p.GetButtonStatus(), status); });
}

HRESULT VidoraClient::GetConnectionStatus(std::int32_t* status) {
  return Call("GetConnectionStatus",
              [&](Impl& p) { return Deliver(p.GetConnectionStatus(), status); });
}

// The six out-pointers follow the answer's values in order.
HRESULT VidoraClient::GetServiceStatus(std::int32_t* nInstances, std::int32_t* ConnectionStatus,
                                       std::int32_t* ButtonStatus, std::int32_t* StreamRunning,
                                       std::int32_t* FrameCounter, std::int32_t* BadFrameCounter) {
  return Call("GetServiceStatus", [&](Impl& p) {
    return Deliver(p.GetServiceStatus(), nInstances, ConnectionStatus, ButtonStatus, StreamRunning,
                   FrameCounter, BadFrameCounter);
  });
}

HRESULT VidoraClient::GetServiceKind(std::int32_t* kind) {
  return Call("GetServiceKind", [&](Impl& p) { return Deliver(p.GetServiceKind(), kind); });
}

HRESULT VidoraClient::GetPreviewFrameExt(std::int32_t* FrameID, std::int32_t* FrameBuffer,
                                         std::int32_t* FrameAvailable, std::int32_t* FrameStatus,
                                         std::int32_t* brightness, std::int32_t* BrightnessStatus) {
  return Call("GetPreviewFrameExt", [&](Impl& p) {
    return Deliver(p.GetPreviewFrameExt(), FrameID, FrameBuffer, FrameAvailable, FrameStatus,
                   brightness, BrightnessStatus);
  });
}

HRESULT VidoraClient::GetCameraDetails(std::uint32_t* P_ID, std::uint32_t* Firmware,
                                       std::uint32_t* Serialnumber) {
  return Call("GetCameraDetails",
              [&](Impl& p) { return Deliver(p.GetCameraDetails(), P_ID, Firmware, Serialnumber); });
}

HRESULT VidoraClient::GetServiceStatus2(std::int32_t* device, std::int32_t* nInstances,
                                        std::int32_t* ConnectionStatus, std::int32_t* ButtonStatus,
                                        std::int32_t* StreamRunning, std::int32_t* FrameCounter,
                                        std::int32_t* BadFrameCounter) {
  return Call("GetServiceStatus2", [&](Impl& p) {
    return Deliver(p.GetServiceStatus2(), device, nInstances, ConnectionStatus, ButtonStatus,
                   StreamRunning, FrameCounter, BadFrameCounter);
  });
}

HRESULT VidoraClient::GetLaserStatus(std::int32_t* status) {
  return Call("GetLaserStatus", [&](Impl& p) { return Deliver(p.GetLaserStatus(), status); });
}

HRESULT VidoraClient::GetLEDStatus(std::int32_t* status) {
  return Call("GetLEDStatus", [&](Impl& p) { return Deliver(p.GetLEDStatus(), status); });
}

HRESULT VidoraClient::GetSharpness(std::int32_t left, std::int32_t top, std::int32_t width,
                                   std::int32_t height, std::int32_t* retval1,
                                   std::int32_t* retval2) {
  return Call("GetSharpness", [&](Impl& p) {
    return Deliver(p.GetSharpness(left, top, width, height), retval1, retval2);
  });
}

HRESULT VidoraClient::FreezeSnapshotExt(std::int32_t* iWidth, std::int32_t* iHeight,
                                        std::int32_t* iType) {
  return Call("FreezeSnapshotExt",
              [&](Impl& p) { return Deliver(p.FreezeSnapshotExt(), iWidth, iHeight, iType); });
}

// The serial is copied only when the service set its bit, so a caller's old string can survive a
// successful call.
HRESULT VidoraClient::GetSerialNumberString(std::string* serial) {
  return Call("GetSerialNumberString",
              [&](Impl& p) { return Deliver(p.GetSerialNumberString(), serial); });
}

HRESULT VidoraClient::GetCamType(std::int32_t* type) {
  return Call("GetCamType", [&](Impl& p) { return Deliver(p.GetCamType(), type); });
}

HRESULT VidoraClient::GetVidoraServiceStatus(std::vector<std::uint8_t>* status) {
  // The record is the method's whole answer: without a place for it there is nothing to do.
  if (status == nullptr) return E_POINTER;
  return Call("GetVidoraServiceStatus",
              [&](Impl& p) { return Deliver(p.GetVidoraServiceStatus(), status); });
}

// command is sent unchanged. result receives the reply bytes when their bit is set.
HRESULT VidoraClient::SetVidoraServiceCommand(const std::vector<std::uint8_t>& command,
                                              std::vector<std::uint8_t>* result) {
  return Call("SetVidoraServiceCommand",
              [&](Impl& p) { return Deliver(p.SetVidoraServiceCommand(command), result); });
}

HRESULT VidoraClient::SetVidoraServiceSnapshot(const std::vector<std::uint8_t>& command,
                                               std::vector<std::uint8_t>* result) {
  return Call("SetVidoraServiceSnapshot",
              [&](Impl& p) { return Deliver(p.SetVidoraServiceSnapshot(command), result); });
}

// iRequestType is sent, and six integers and two doubles come back through the out-pointers in
// order.
HRESULT VidoraClient::GetServiceStatus3(std::int32_t iRequestType, std::int32_t* iRetVal1,
                                        std::int32_t* iRetVal2, std::int32_t* iRetVal3,
                                        std::int32_t* iRetVal4, std::int32_t* iRetVal5,
                                        std::int32_t* iRetVal6, double* dRetVal1,
                                        double* dRetVal2) {
  return Call("GetServiceStatus3", [&](Impl& p) {
    return Deliver(p.GetServiceStatus3(iRequestType), iRetVal1, iRetVal2, iRetVal3, iRetVal4,
                   iRetVal5, iRetVal6, dRetVal1, dRetVal2);
  });
}

HRESULT VidoraClient::SetJsonCommand(const std::string& strCommand, std::int32_t* iCommandResult) {
  return Call("SetJsonCommand",
              [&](Impl& p) { return Deliver(p.SetJsonCommand(strCommand), iCommandResult); });
}

HRESULT VidoraClient::GetJsonInformation(const std::string& strInformationKey,
                                         std::string* strJsonInformation,
                                         std::int32_t* iJsonInformationResult) {
  return Call("GetJsonInformation", [&](Impl& p) {
    return Deliver(p.GetJsonInformation(strInformationKey), strJsonInformation,
                   iJsonInformationResult);
  });
}

// Calls GetPicture on the monitor interface directly, outside the generated proxy. If png is null,
// the picture is still fetched and then dropped. Errors are labelled GetPicture.
HRESULT VidoraClient::GetMonitorPicture(std::vector<std::uint8_t>* png) {
  return Call("GetPicture", [&](Impl& p) {
    std::vector<std::uint8_t> bytes;
    p.Proxy().callMethod("GetPicture").onInterface(kMonitorInterfaceName).storeResultsTo(bytes);
    if (png != nullptr) *png = std::move(bytes);
    return S_OK;
  });
}

// Calls any named method on the test interface. Only Stall sends the milliseconds argument; every
// other method is called without arguments. The result is S_OK or the error mapped by Call.
HRESULT VidoraClient::CallTestHook(const std::string& method, std::uint32_t milliseconds) {
  return Call(method.c_str(), [&](Impl& p) {
    auto call = p.Proxy().callMethod(method);
    // The 60-second timeout applies to this call alone, in place of the connection's limit.
    call.onInterface(kTestInterfaceName).withTimeout(std::chrono::seconds(60));
    if (method == "Stall") call.withArguments(milliseconds);
    // With no targets, storeResultsTo just waits for the reply and throws on an error reply.
    call.storeResultsTo();
    return S_OK;
  });
}

}  // namespace service
