// vidoractl: command-line client of the document camera service.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "service/bus_names.h"
#include "service/vidora_client.h"

namespace {

using service::HRESULT;
using service::VidoraClient;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;
constexpr std::int32_t kUnset = INT32_MIN;

std::atomic<bool> interrupted{false};

void PrintHelp() {
  std::printf(
      "usage: vidoractl [--system|--session] COMMAND [ARGS] [COMMAND [ARGS]...]\n"
      "\n"
      "Commands run in order on one connection, so \"register play watch\" shows the\n"
      "service as a registered, playing client sees it.\n"
      "\n"
      "  status               connection, arm, stream, counters, camera details\n"
      "  register             register this client\n"
      "  play | pause         start or stop full-rate previews for this client\n"
      "  laser on|off|retrigger\n"
      "  led on|off\n"
      "  brightness N|auto    N in 0..27, or automatic brightness\n"
      "  reset-camera STYLE   100, 101, 200, 201, 400 or 401\n"
      "  calibrate            take new calibration values\n"
      "  start-driver | stop-driver\n"
      "  stop-service         end the service\n"
      "  watch                a status line twice a second until Ctrl-C\n"
      "\n"
      "The bus is $VIDORA_BUS (session|system) unless given; otherwise the system bus\n"
      "when the service is there, else the session bus.\n"
      "Exit codes: 0 done, 1 the service refused or failed, 2 usage, 3 service not reachable.\n");
}

std::string HrText(HRESULT hr) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

std::string Value(std::int32_t value) { return value == kUnset ? "-" : std::to_string(value); }

class Session {
 public:
  explicit Session(VidoraClient& client) : client_(client) {}

  // Reports a failed call; returns the exit code for it.
  int Check(const char* what, HRESULT hr) {
    if (hr == service::S_OK) return kExitOk;
    if (hr == service::RPC_E_SERVER_UNAVAILABLE) {
      std::fprintf(stderr, "vidoractl: %s: the service is not reachable (%s)\n", what,
                   client_.LastError().c_str());
      return kExitUnreachable;
    }
    if (hr == service::E_ACCESSDENIED) {
      std::fprintf(stderr, "vidoractl: %s: access denied by the bus policy\n", what);
      return kExitUnreachable;
    }
    if (hr == service::S_FALSE) {
      std::fprintf(stderr, "vidoractl: %s: rejected by the service\n", what);
      return kExitFailed;
    }
    std::fprintf(stderr, "vidoractl: %s failed: %s%s%s\n", what, HrText(hr).c_str(),
                 client_.LastError().empty() ? "" : " ", client_.LastError().c_str());
    return kExitFailed;
  }

  int Status() {
    std::int32_t device = kUnset, clients = kUnset, connection = kUnset, arm = kUnset,
                 stream = kUnset, frames = kUnset, bad = kUnset, type = kUnset;
    int rc = Check("GetServiceStatus2", client_.GetServiceStatus2(&device, &clients, &connection,
                                                                  &arm, &stream, &frames, &bad));
    if (rc != kExitOk) return rc;
    std::uint32_t productId = 0, firmware = 0, serial = 0;
    bool detailsWritten = false;
    {
      std::uint32_t sentinel = UINT32_MAX;
      productId = firmware = serial = sentinel;
      rc = Check("GetCameraDetails", client_.GetCameraDetails(&productId, &firmware, &serial));
      if (rc != kExitOk) return rc;
      detailsWritten = productId != sentinel;
    }
    std::string serialText;
    rc = Check("GetSerialNumberString", client_.GetSerialNumberString(&serialText));
    if (rc != kExitOk) return rc;
    rc = Check("GetCamType", client_.GetCamType(&type));
    if (rc != kExitOk) return rc;

    if (connection == kUnset) {
      std::printf("driver:        not available (stopped or suspended)\n");
    } else {
      std::printf("driver:        %s\n", connection == -1 ? "not started" : "running");
    }
    std::printf("connection:    %s\n", Value(connection).c_str());
    std::printf("arm:           %s\n", arm == kUnset ? "-" : (arm == 1 ? "closed" : "open"));
    std::printf("stream:        %s\n", Value(stream).c_str());
    std::printf("frames:        %s (bad %s)\n", Value(frames).c_str(), Value(bad).c_str());
    std::printf("clients:       %s\n", Value(clients).c_str());
    std::printf("device:        %s\n", Value(device).c_str());
    if (detailsWritten) {
      std::printf("camera:        product %u, firmware %u, serial %u\n", productId, firmware,
                  serial);
    } else {
      std::printf("camera:        -\n");
    }
    std::printf("serial string: %s\n", serialText.empty() ? "-" : serialText.c_str());
    std::printf("camera type:   %s\n", Value(type).c_str());
    return kExitOk;
  }

  int Watch() {
    const bool tty = isatty(STDOUT_FILENO) != 0;
    while (!interrupted) {
      std::int32_t clients = kUnset, connection = kUnset, arm = kUnset, stream = kUnset,
                   frames = kUnset, bad = kUnset, brightness = kUnset, laser = kUnset, led = kUnset;
      const HRESULT hr =
          client_.GetServiceStatus(&clients, &connection, &arm, &stream, &frames, &bad);
      if (int rc = Check("GetServiceStatus", hr); rc != kExitOk) {
        if (tty) std::printf("\n");
        return rc;
      }
      client_.GetBrightness(&brightness);
      client_.GetLaserStatus(&laser);
      client_.GetLEDStatus(&led);
      std::string line = "connection " + Value(connection) + " | arm " +
                         (arm == kUnset ? "-" : (arm == 1 ? "closed" : "open")) + " | stream " +
                         Value(stream) + " | frames " + Value(frames) + " | bad " + Value(bad) +
                         " | clients " + Value(clients) + " | brightness " + Value(brightness) +
                         " | laser " + Value(laser) + " | LED " + Value(led);
      if (connection == kUnset) line += " | driver not available";
      if (tty) {
        std::printf("\r\033[K%s", line.c_str());
      } else {
        std::printf("%s\n", line.c_str());
      }
      std::fflush(stdout);
      for (int step = 0; step < 5 && !interrupted; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (tty) std::printf("\n");
    return kExitOk;
  }

 private:
  VidoraClient& client_;
};

void OnInterrupt(int) { interrupted = true; }

bool ParseInt(const std::string& text, std::int32_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  value = static_cast<std::int32_t>(parsed);
  return true;
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "vidoractl: %s\n(try vidoractl --help)\n", message.c_str());
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  service::BusChoice bus = service::BusChoice::kAuto;
  std::vector<std::string> commands;
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return kExitOk;
    }
    if (arg == "--system") {
      bus = service::BusChoice::kSystem;
    } else if (arg == "--session") {
      bus = service::BusChoice::kSession;
    } else if (arg.rfind("--", 0) == 0) {
      return Usage("unknown option " + arg);
    } else {
      commands.push_back(arg);
    }
  }
  if (commands.empty()) return Usage("no command given");

  // Check the whole line before touching the service.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string& c = commands[i];
    auto next = [&]() -> const std::string* {
      return i + 1 < commands.size() ? &commands[++i] : nullptr;
    };
    std::int32_t number = 0;
    if (c == "status" || c == "register" || c == "play" || c == "pause" || c == "calibrate" ||
        c == "start-driver" || c == "stop-driver" || c == "stop-service" || c == "watch") {
      continue;
    } else if (c == "laser") {
      const std::string* v = next();
      if (!v || (*v != "on" && *v != "off" && *v != "retrigger"))
        return Usage("laser needs on, off or retrigger");
    } else if (c == "led") {
      const std::string* v = next();
      if (!v || (*v != "on" && *v != "off")) return Usage("led needs on or off");
    } else if (c == "brightness") {
      const std::string* v = next();
      if (!v || (*v != "auto" && !ParseInt(*v, number)))
        return Usage("brightness needs a number or auto");
    } else if (c == "reset-camera") {
      const std::string* v = next();
      if (!v || !ParseInt(*v, number)) return Usage("reset-camera needs a style number");
    } else {
      return Usage("unknown command " + c);
    }
  }

  VidoraClient client(bus);
  if (!client.Connected()) {
    std::fprintf(stderr, "vidoractl: %s\n", client.LastError().c_str());
    return kExitUnreachable;
  }
  if (!client.ServiceRunning()) {
    std::fprintf(stderr, "vidoractl: the service is not running (%s has no owner on the %s bus)\n",
                 service::kBusName, client.OnSystemBus() ? "system" : "session");
    return kExitUnreachable;
  }

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  Session session(client);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string& c = commands[i];
    int rc = kExitOk;
    if (c == "status") {
      rc = session.Status();
    } else if (c == "register") {
      rc = session.Check("Register", client.Register(static_cast<std::int32_t>(getpid())));
    } else if (c == "play") {
      rc = session.Check("Play", client.Play());
    } else if (c == "pause") {
      rc = session.Check("Pause", client.Pause());
    } else if (c == "laser") {
      const std::string& v = commands[++i];
      rc = session.Check("LaserSwitch",
                         client.LaserSwitch(v == "retrigger" ? 99 : (v == "on" ? 1 : 0)));
    } else if (c == "led") {
      rc = session.Check("LEDSwitch", client.LEDSwitch(commands[++i] == "on" ? 1 : 0));
    } else if (c == "brightness") {
      const std::string& v = commands[++i];
      std::int32_t value = 65535;
      if (v != "auto") ParseInt(v, value);
      rc = session.Check("SetBrightness", client.SetBrightness(value));
    } else if (c == "reset-camera") {
      std::int32_t style = 0;
      ParseInt(commands[++i], style);
      rc = session.Check("ResetCamera", client.ResetCamera(style));
    } else if (c == "calibrate") {
      rc = session.Check("CalibrateNow", client.CalibrateNow());
    } else if (c == "start-driver") {
      rc = session.Check("StartDriver", client.StartDriver());
    } else if (c == "stop-driver") {
      rc = session.Check("StopDriver", client.StopDriver());
    } else if (c == "stop-service") {
      rc = session.Check("StopService", client.StopService());
    } else if (c == "watch") {
      rc = session.Watch();
    }
    if (rc != kExitOk) return rc;
  }
  return kExitOk;
}
