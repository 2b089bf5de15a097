// The client side of the service's interface, with the methods' classic signatures.
#include "service/VidoraClient.h"

#include <cstdlib>
#include <string_view>
#include <tuple>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "service/bus_names.h"
#include "vidora_server_proxy.h"

namespace service {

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
void Put(std::uint32_t written, int bit, T* out, V&& value) {
  if (out != nullptr && (written & (1u << bit)) != 0) *out = std::forward<V>(value);
}

bool NameHasOwner(sdbus::IConnection& connection) {
  auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool owned = false;
  bus->callMethod("NameHasOwner")
      .onInterface("org.freedesktop.DBus")
      .withArguments(std::string(kBusName))
      .storeResultsTo(owned);
  return owned;
}

bool SessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

}  // namespace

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
        if (!NameHasOwner(*connection) && SessionBusConfigured()) connection.reset();
      } catch (const sdbus::Error&) {
        connection.reset();
      }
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

bool VidoraClient::ServiceRunning() {
  if (!impl_) return false;
  try {
    return NameHasOwner(impl_->Proxy().getConnection());
  } catch (const sdbus::Error& e) {
    lastError_ = e.getMessage();
    return false;
  }
}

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
  return Call("GetBrightness", [&](Impl& p) {
    auto [hr, w, value] = p.GetBrightness();
    Put(w, 0, brightness, value);
    return hr;
  });
}

HRESULT VidoraClient::GetPreviewFrame(std::int32_t* FrameID, std::int32_t* FrameBuffer,
                                      std::int32_t* FrameAvailable) {
  return Call("GetPreviewFrame", [&](Impl& p) {
    auto [hr, w, id, buffer, available] = p.GetPreviewFrame();
    Put(w, 0, FrameID, id);
    Put(w, 1, FrameBuffer, buffer);
    Put(w, 2, FrameAvailable, available);
    return hr;
  });
}

HRESULT VidoraClient::GetLiveStreamStatus(std::int32_t* status) {
  return Call("GetLiveStreamStatus", [&](Impl& p) {
    auto [hr, w, value] = p.GetLiveStreamStatus();
    Put(w, 0, status, value);
    return hr;
  });
}

HRESULT VidoraClient::GetButtonStatus(std::int32_t* status) {
  return Call("GetButtonStatus", [&](Impl& p) {
    auto [hr, w, value] = p.GetButtonStatus();
    Put(w, 0, status, value);
    return hr;
  });
}

HRESULT VidoraClient::GetConnectionStatus(std::int32_t* status) {
  return Call("GetConnectionStatus", [&](Impl& p) {
    auto [hr, w, value] = p.GetConnectionStatus();
    Put(w, 0, status, value);
    return hr;
  });
}

HRESULT VidoraClient::GetServiceStatus(std::int32_t* nInstances, std::int32_t* ConnectionStatus,
                                       std::int32_t* ButtonStatus, std::int32_t* StreamRunning,
                                       std::int32_t* FrameCounter, std::int32_t* BadFrameCounter) {
  return Call("GetServiceStatus", [&](Impl& p) {
    auto [hr, w, n, c, b, s, f, bad] = p.GetServiceStatus();
    Put(w, 0, nInstances, n);
    Put(w, 1, ConnectionStatus, c);
    Put(w, 2, ButtonStatus, b);
    Put(w, 3, StreamRunning, s);
    Put(w, 4, FrameCounter, f);
    Put(w, 5, BadFrameCounter, bad);
    return hr;
  });
}

HRESULT VidoraClient::GetServiceKind(std::int32_t* kind) {
  return Call("GetServiceKind", [&](Impl& p) {
    auto [hr, w, value] = p.GetServiceKind();
    Put(w, 0, kind, value);
    return hr;
  });
}

HRESULT VidoraClient::GetPreviewFrameExt(std::int32_t* FrameID, std::int32_t* FrameBuffer,
                                         std::int32_t* FrameAvailable, std::int32_t* FrameStatus,
                                         std::int32_t* brightness, std::int32_t* BrightnessStatus) {
  return Call("GetPreviewFrameExt", [&](Impl& p) {
    auto [hr, w, id, buffer, available, status, bright, brightStatus] = p.GetPreviewFrameExt();
    Put(w, 0, FrameID, id);
    Put(w, 1, FrameBuffer, buffer);
    Put(w, 2, FrameAvailable, available);
    Put(w, 3, FrameStatus, status);
    Put(w, 4, brightness, bright);
    Put(w, 5, BrightnessStatus, brightStatus);
    return hr;
  });
}

HRESULT VidoraClient::GetCameraDetails(std::uint32_t* P_ID, std::uint32_t* Firmware,
                                       std::uint32_t* Serialnumber) {
  return Call("GetCameraDetails", [&](Impl& p) {
    auto [hr, w, pid, firmware, serial] = p.GetCameraDetails();
    Put(w, 0, P_ID, pid);
    Put(w, 1, Firmware, firmware);
    Put(w, 2, Serialnumber, serial);
    return hr;
  });
}

HRESULT VidoraClient::GetServiceStatus2(std::int32_t* device, std::int32_t* nInstances,
                                        std::int32_t* ConnectionStatus, std::int32_t* ButtonStatus,
                                        std::int32_t* StreamRunning, std::int32_t* FrameCounter,
                                        std::int32_t* BadFrameCounter) {
  return Call("GetServiceStatus2", [&](Impl& p) {
    auto [hr, w, d, n, c, b, s, f, bad] = p.GetServiceStatus2();
    Put(w, 0, device, d);
    Put(w, 1, nInstances, n);
    Put(w, 2, ConnectionStatus, c);
    Put(w, 3, ButtonStatus, b);
    Put(w, 4, StreamRunning, s);
    Put(w, 5, FrameCounter, f);
    Put(w, 6, BadFrameCounter, bad);
    return hr;
  });
}

HRESULT VidoraClient::GetLaserStatus(std::int32_t* status) {
  return Call("GetLaserStatus", [&](Impl& p) {
    auto [hr, w, value] = p.GetLaserStatus();
    Put(w, 0, status, value);
    return hr;
  });
}

HRESULT VidoraClient::GetLEDStatus(std::int32_t* status) {
  return Call("GetLEDStatus", [&](Impl& p) {
    auto [hr, w, value] = p.GetLEDStatus();
    Put(w, 0, status, value);
    return hr;
  });
}

HRESULT VidoraClient::GetSharpness(std::int32_t left, std::int32_t top, std::int32_t width,
                                   std::int32_t height, std::int32_t* retval1,
                                   std::int32_t* retval2) {
  return Call("GetSharpness", [&](Impl& p) {
    auto [hr, w, a, b] = p.GetSharpness(left, top, width, height);
    Put(w, 0, retval1, a);
    Put(w, 1, retval2, b);
    return hr;
  });
}

HRESULT VidoraClient::FreezeSnapshotExt(std::int32_t* iWidth, std::int32_t* iHeight,
                                        std::int32_t* iType) {
  return Call("FreezeSnapshotExt", [&](Impl& p) {
    auto [hr, w, width, height, type] = p.FreezeSnapshotExt();
    Put(w, 0, iWidth, width);
    Put(w, 1, iHeight, height);
    Put(w, 2, iType, type);
    return hr;
  });
}

HRESULT VidoraClient::GetSerialNumberString(std::string* serial) {
  return Call("GetSerialNumberString", [&](Impl& p) {
    auto [hr, w, value] = p.GetSerialNumberString();
    Put(w, 0, serial, std::move(value));
    return hr;
  });
}

HRESULT VidoraClient::GetCamType(std::int32_t* type) {
  return Call("GetCamType", [&](Impl& p) {
    auto [hr, w, value] = p.GetCamType();
    Put(w, 0, type, value);
    return hr;
  });
}

HRESULT VidoraClient::GetVidoraServiceStatus(std::vector<std::uint8_t>* status) {
  // The record is the method's whole answer: without a place for it there is nothing to do.
  if (status == nullptr) return E_POINTER;
  return Call("GetVidoraServiceStatus", [&](Impl& p) {
    auto [hr, w, value] = p.GetVidoraServiceStatus();
    Put(w, 0, status, std::move(value));
    return hr;
  });
}

HRESULT VidoraClient::SetVidoraServiceCommand(const std::vector<std::uint8_t>& command,
                                              std::vector<std::uint8_t>* result) {
  return Call("SetVidoraServiceCommand", [&](Impl& p) {
    auto [hr, w, value] = p.SetVidoraServiceCommand(command);
    Put(w, 0, result, std::move(value));
    return hr;
  });
}

HRESULT VidoraClient::SetVidoraServiceSnapshot(const std::vector<std::uint8_t>& command,
                                               std::vector<std::uint8_t>* result) {
  return Call("SetVidoraServiceSnapshot", [&](Impl& p) {
    auto [hr, w, value] = p.SetVidoraServiceSnapshot(command);
    Put(w, 0, result, std::move(value));
    return hr;
  });
}

HRESULT VidoraClient::GetServiceStatus3(std::int32_t iRequestType, std::int32_t* iRetVal1,
                                        std::int32_t* iRetVal2, std::int32_t* iRetVal3,
                                        std::int32_t* iRetVal4, std::int32_t* iRetVal5,
                                        std::int32_t* iRetVal6, double* dRetVal1,
                                        double* dRetVal2) {
  return Call("GetServiceStatus3", [&](Impl& p) {
    auto [hr, w, r1, r2, r3, r4, r5, r6, d1, d2] = p.GetServiceStatus3(iRequestType);
    Put(w, 0, iRetVal1, r1);
    Put(w, 1, iRetVal2, r2);
    Put(w, 2, iRetVal3, r3);
    Put(w, 3, iRetVal4, r4);
    Put(w, 4, iRetVal5, r5);
    Put(w, 5, iRetVal6, r6);
    Put(w, 6, dRetVal1, d1);
    Put(w, 7, dRetVal2, d2);
    return hr;
  });
}

HRESULT VidoraClient::SetJsonCommand(const std::string& strCommand, std::int32_t* iCommandResult) {
  return Call("SetJsonCommand", [&](Impl& p) {
    auto [hr, w, value] = p.SetJsonCommand(strCommand);
    Put(w, 0, iCommandResult, value);
    return hr;
  });
}

HRESULT VidoraClient::GetJsonInformation(const std::string& strInformationKey,
                                         std::string* strJsonInformation,
                                         std::int32_t* iJsonInformationResult) {
  return Call("GetJsonInformation", [&](Impl& p) {
    auto [hr, w, text, result] = p.GetJsonInformation(strInformationKey);
    Put(w, 0, strJsonInformation, std::move(text));
    Put(w, 1, iJsonInformationResult, result);
    return hr;
  });
}

HRESULT VidoraClient::GetMonitorPicture(std::vector<std::uint8_t>* png) {
  return Call("GetPicture", [&](Impl& p) {
    std::vector<std::uint8_t> bytes;
    p.Proxy().callMethod("GetPicture").onInterface(kMonitorInterfaceName).storeResultsTo(bytes);
    if (png != nullptr) *png = std::move(bytes);
    return S_OK;
  });
}

HRESULT VidoraClient::CallTestHook(const std::string& method, std::uint32_t milliseconds) {
  return Call(method.c_str(), [&](Impl& p) {
    auto call = p.Proxy().callMethod(method);
    call.onInterface(kTestInterfaceName).withTimeout(std::chrono::seconds(60));
    if (method == "Stall") call.withArguments(milliseconds);
    call.storeResultsTo();
    return S_OK;
  });
}

}  // namespace service
