// The service host: the main routine Run, its event queue, the stop signals,
// systemd notifications, power and end-of-session handling.
//
// Thread context: Run and everything it calls run on the service thread. The
// Post* functions and the ServiceHost/HostTestHooks functions are thread-safe
// and only queue an event for the service thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "service/CVidoraServer.h"
#include "platform/mutex.h"
#include "service/DriverPort.h"
#include "service/VidoraDbusServer.h"

namespace service {

// Power events as the handler numbers them.
inline constexpr std::int32_t PBT_APMSUSPEND = 4;
inline constexpr std::int32_t PBT_APMRESUMESUSPEND = 7;

struct HostOptions {
  bool serviceMode = false;  // started by systemd (Type=notify)
  bool testHooks = false;    // offer the test interface on the bus
  bool useSystemBus = false;
};

// The options from the environment: service mode when systemd gave us a
// notification socket; the bus from VIDORA_BUS (session|system), else the
// system bus in service mode and the session bus otherwise; test hooks with
// VIDORA_TEST_HOOKS=1.
HostOptions HostOptionsFromEnvironment();

class CServiceModule final : public ServiceHost, public HostTestHooks {
 public:
  CServiceModule(DriverPort& driver, HostOptions options);
  ~CServiceModule() override;
  CServiceModule(const CServiceModule&) = delete;
  CServiceModule& operator=(const CServiceModule&) = delete;

  // The service's main routine. Returns the process exit code.
  int Run();

  // An information event: the system log in service mode, standard output otherwise.
  void LogEvent(std::string_view text);

  // Suspend and resume handling; blocks the calling thread for at most 1.5 s.
  void OnPowerBroadcast(std::int32_t event);

  // ServiceHost
  void PostQuit() override;
  bool ServiceMode() const override { return options_.serviceMode; }

  // HostTestHooks
  void SimulatePowerEvent(std::int32_t event) override;
  void SimulateEndOfSession() override;

  // Blocks SIGINT and SIGTERM for the calling thread and every thread it
  // starts later; call first thing in main.
  static void BlockStopSignals();

 private:
  enum class EventKind { kQuit, kQueryEndSession, kPower, kBusLost };
  struct Event {
    EventKind kind;
    std::int32_t power = 0;
    std::function<void()> done;  // runs on the service thread after handling
  };

  void Post(Event event);
  // The next event; nothing when `until` passes first.
  std::optional<Event> WaitEvent(std::optional<std::chrono::steady_clock::time_point> until);
  void SignalLoop();
  // Runs the bus connection's event loop; a lost connection posts kBusLost.
  void BusLoop(sdbus::IConnection& connection);
  // True when the bus thread answers a ping within `timeoutUs`.
  bool BusDispatchAlive(const std::string& uniqueName, std::uint64_t timeoutUs) const;
  void StartLogind();
  void Notify(const char* state);

  DriverPort& driver_;
  const HostOptions options_;

  platform::Mutex queueMutex_;
  platform::ConditionVariable queueWake_;
  std::deque<Event> queue_ VIDORA_GUARDED_BY(queueMutex_);
  bool running_ VIDORA_GUARDED_BY(queueMutex_) = false;  // Run's loop takes events

  std::atomic<bool> signalStop_{false};
  std::thread signalThread_;
  std::thread busThread_;
  std::unique_ptr<class LogindMonitor> logind_;
  std::atomic<class LogindMonitor*> logindMonitor_{nullptr};  // for the event callbacks
};

}  // namespace service
