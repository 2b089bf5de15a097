// Names under which the service is reached on D-Bus.
#pragma once

namespace service {

inline constexpr const char* kBusName = "com.orvanta.VidoraService1";
inline constexpr const char* kObjectPath = "/com/orvanta/VidoraService1";
inline constexpr const char* kInterfaceName = "com.orvanta.VidoraService1.IVidoraServer";
inline constexpr const char* kErrorPrefix = "com.orvanta.VidoraService1.Error.";
// Present only when the service was started with VIDORA_TEST_HOOKS=1.
inline constexpr const char* kTestInterfaceName = "com.orvanta.VidoraService1.TestHooks";

// The histogram monitor's picture; present when the service runs the monitor.
inline constexpr const char* kMonitorInterfaceName = "com.orvanta.VidoraService1.Monitor";

inline constexpr const char* kServiceName = "OV_vidora_service";

}  // namespace service
