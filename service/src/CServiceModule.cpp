// The service host: the main routine Run, its event queue, the stop signals,
// systemd notifications, power and end-of-session handling.
#include "service/CServiceModule.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include "diagnostics/CMonitor.h"
#include "diagnostics/clsWriteLogFile.h"
#include "diagnostics/histogram_handoff.h"
#include "service/LogindMonitor.h"
#include "service/message_box.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "service/bus_names.h"

namespace service {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kManagerWaitNs = 8'000'000'000;

bool EnvironmentIs(const char* name, std::string_view value) {
  const char* text = std::getenv(name);
  return text != nullptr && value == text;
}

}  // namespace

HostOptions HostOptionsFromEnvironment() {
  HostOptions options;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  options.serviceMode = socket != nullptr && *socket != '\0';
  options.testHooks = EnvironmentIs("VIDORA_TEST_HOOKS", "1");
  if (EnvironmentIs("VIDORA_BUS", "system")) {
    options.useSystemBus = true;
  } else if (EnvironmentIs("VIDORA_BUS", "session")) {
    options.useSystemBus = false;
  } else {
    options.useSystemBus = options.serviceMode;
  }
  return options;
}

CServiceModule::CServiceModule(DriverPort& driver, HostOptions options)
    : driver_(driver), options_(options) {
  platform::SetSystemLogToStdout(!options_.serviceMode);
}

CServiceModule::~CServiceModule() {
  if (busThread_.joinable()) busThread_.join();
  signalStop_ = true;
  if (signalThread_.joinable()) signalThread_.join();
}

void CServiceModule::BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void CServiceModule::LogEvent(std::string_view text) {
  platform::SystemLog(platform::LogSeverity::kInformation, text);
}

void CServiceModule::Notify(const char* state) {
  if (options_.serviceMode) sd_notify(0, state);
}

void CServiceModule::Post(Event event) {
  {
    platform::MutexLocker lock(queueMutex_);
    if (running_) {
      queue_.push_back(std::move(event));
      queueWake_.notify_one();
      return;
    }
  }
  // Nobody will handle it any more; do not leave a waiter hanging.
  if (event.done) event.done();
}

std::optional<CServiceModule::Event> CServiceModule::WaitEvent(
    std::optional<std::chrono::steady_clock::time_point> until) {
  platform::MutexLocker lock(queueMutex_);
  auto ready = [this]() VIDORA_REQUIRES(queueMutex_) { return !queue_.empty(); };
  if (until) {
    if (!queueWake_.wait_until(lock, *until, ready)) return std::nullopt;
  } else {
    queueWake_.wait(lock, ready);
  }
  Event event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

void CServiceModule::BusLoop(sdbus::IConnection& connection) {
  pthread_setname_np(pthread_self(), "vidora-bus");
  try {
    connection.enterEventLoop();
  } catch (const std::exception& e) {
    // The bus daemon went away or dropped us: nothing can reach the service any
    // more. End in order with a failure code so that systemd restarts it.
    platform::SystemLog(platform::LogSeverity::kError,
                        std::string("lost the bus connection: ") + e.what());
    Post(Event{EventKind::kBusLost, 0, {}});
  }
}

bool CServiceModule::BusDispatchAlive(const std::string& uniqueName,
                                      std::uint64_t timeoutUs) const {
  // A connection of its own without an event loop: a plain blocking call that
  // the service's bus thread must answer (sd-bus answers Peer.Ping itself).
  sd_bus* bus = nullptr;
  int r = options_.useSystemBus ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
  if (r < 0) return false;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  r = sd_bus_message_new_method_call(bus, &call, uniqueName.c_str(), "/",
                                     "org.freedesktop.DBus.Peer", "Ping");
  if (r >= 0) r = sd_bus_call(bus, call, timeoutUs, &error, &reply);
  if (r < 0) {
    VLOG(Service, Warning) << "the bus thread did not answer the watchdog's ping";
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

void CServiceModule::PostQuit() { Post(Event{EventKind::kQuit, 0, {}}); }

void CServiceModule::SimulatePowerEvent(std::int32_t event) {
  auto handled = std::make_shared<std::promise<void>>();
  auto future = handled->get_future();
  Post(Event{EventKind::kPower, event, [handled] { handled->set_value(); }});
  future.wait();
}

void CServiceModule::SimulateEndOfSession() { Post(Event{EventKind::kQueryEndSession, 0, {}}); }

void CServiceModule::OnPowerBroadcast(std::int32_t event) {
  if (event == PBT_APMSUSPEND) {
    driver_.SetSuspendRequested(true);
    driver_.DriverLog("OnPowerBroadcast: PBT_APMSUSPEND received");
    for (int step = 1; step <= 15 && driver_.DriverStarted(); ++step) {
      std::this_thread::sleep_for(100ms);
      driver_.DriverLog("OnPowerBroadcast: PBT_APMSUSPEND waiting " + std::to_string(step));
    }
    driver_.DriverLog("OnPowerBroadcast: PBT_APMSUSPEND finished");
  } else if (event == PBT_APMRESUMESUSPEND) {
    driver_.DriverLog("OnPowerBroadcast: PBT_APMRESUMESUSPEND");
    driver_.SetSuspendRequested(false);
  }
}

void CServiceModule::SignalLoop() {
  pthread_setname_np(pthread_self(), "vidora-signals");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const timespec step{0, 200'000'000};
  while (!signalStop_) {
    const int signal = sigtimedwait(&set, nullptr, &step);
    if (signal != SIGINT && signal != SIGTERM) continue;
    // systemd's stop and the system's shutdown both arrive as SIGTERM.
    Notify("STOPPING=1\nSTATUS=SERVICE_CONTROL_STOP");
    LogEvent("SERVICE_CONTROL_STOP");
    PostQuit();
  }
}

void CServiceModule::StartLogind() {
  LogindMonitor::Callbacks callbacks;
  callbacks.prepareForSleep = [this](bool start) {
    if (start) {
      Post(Event{EventKind::kPower, PBT_APMSUSPEND, [this] {
                   if (LogindMonitor* monitor = logindMonitor_.load()) monitor->ReleaseSleepLock();
                 }});
    } else {
      Post(Event{EventKind::kPower, PBT_APMRESUMESUSPEND, [this] {
                   if (LogindMonitor* monitor = logindMonitor_.load()) monitor->TakeSleepLock();
                 }});
    }
  };
  callbacks.prepareForShutdown = [this](bool start) {
    if (start) Post(Event{EventKind::kQueryEndSession, 0, {}});
  };
  std::string error;
  logind_ = LogindMonitor::Start(std::move(callbacks), error);
  logindMonitor_ = logind_.get();
  if (!logind_) {
    VLOG(Service, Warning) << "systemd-logind is not reachable (" << error
                           << "); running without suspend and end-of-session handling";
  }
}

int CServiceModule::Run() {
  // 1. This thread is the service thread: it owns the event queue.
  pthread_setname_np(pthread_self(), "vidora-service");
  {
    platform::MutexLocker lock(queueMutex_);
    running_ = true;
  }
  signalThread_ = std::thread([this] { SignalLoop(); });

  // The service trace: lives for the whole run; the driver log opens later with the driver.
  auto traceWriter = std::make_unique<diag::clsWriteLogFile>();

  // The histogram monitor, hidden; it outlives the bus object that reaches it.
  auto monitor = std::make_shared<diag::CMonitor>(
      diag::CMonitor::Actions{[this] { driver_.RequestCalibration(); },
                              [this] { driver_.RequestCameraReset(); }},
      true);
  driver_.SetMonitorVisible(false);
  diag::SetHistogramHandler(
      [monitor](int camType, int brightness, std::uint32_t first, std::uint32_t second) {
        monitor->SetHistogramData(camType, brightness, first, second);
      });

  // 2-4. The bus: connection, object, event loop, then the name.
  std::unique_ptr<sdbus::IConnection> connection;
  ServerContext context{driver_, *this, {}};
  context.monitor = monitor.get();
  std::unique_ptr<VidoraDbusServer> server;
  std::string uniqueName;
  try {
    connection = options_.useSystemBus ? sdbus::createSystemBusConnection()
                                       : sdbus::createSessionBusConnection();
    server = std::make_unique<VidoraDbusServer>(*connection, context,
                                                options_.testHooks ? this : nullptr);
    // Our own thread rather than the library's: a lost connection must end the
    // service in order, not abort it from an exception on a library thread.
    busThread_ = std::thread([this, bus = connection.get()] { BusLoop(*bus); });
    connection->requestName(kBusName);
    uniqueName = connection->getUniqueName();
  } catch (const std::exception& e) {
    MessageBox(std::string("cannot offer ") + kBusName + " on the " +
               (options_.useSystemBus ? "system" : "session") + " bus: " + e.what());
    if (connection) connection->leaveEventLoop();
    if (busThread_.joinable()) busThread_.join();
    server.reset();
    diag::SetHistogramHandler({});
    platform::MutexLocker lock(queueMutex_);
    running_ = false;
    return 1;
  }

  // 5. The driver.
  driver_.StartManager();
  std::this_thread::sleep_for(500ms);
  LogEvent("Dienst gestartet");
  Notify("READY=1\nSTATUS=Dienst gestartet");

  // 6. Power and end-of-session notifications.
  StartLogind();

  // The systemd watchdog: fed from this loop, and only while the bus thread
  // still answers, so a hung interface gets the service restarted.
  std::uint64_t watchdogUs = 0;
  if (!options_.serviceMode || sd_watchdog_enabled(0, &watchdogUs) <= 0) watchdogUs = 0;
  const auto beat = std::chrono::microseconds(watchdogUs / 2);
  std::optional<std::chrono::steady_clock::time_point> nextBeat;
  if (watchdogUs > 0) nextBeat = std::chrono::steady_clock::now();

  // 7. The event loop: a quit, the end of the session or a lost bus ends it.
  int exitCode = 0;
  for (bool quit = false; !quit;) {
    std::optional<Event> event = WaitEvent(nextBeat);
    if (!event) {
      if (BusDispatchAlive(uniqueName, std::min<std::uint64_t>(watchdogUs / 4, 2'000'000))) {
        Notify("WATCHDOG=1");
      }
      nextBeat = std::chrono::steady_clock::now() + beat;
      continue;
    }
    switch (event->kind) {
      case EventKind::kQuit:
      case EventKind::kQueryEndSession:
        quit = true;
        break;
      case EventKind::kBusLost:
        quit = true;
        exitCode = 1;
        break;
      case EventKind::kPower:
        OnPowerBroadcast(event->power);
        break;
    }
    if (event->done) event->done();
  }
  std::deque<Event> pending;
  {
    platform::MutexLocker lock(queueMutex_);
    running_ = false;
    pending.swap(queue_);
  }
  for (auto& event : pending) {
    if (event.done) event.done();
  }
  Notify("STOPPING=1");

  // 8. Let the manager thread stop the driver, for at most 8 s.
  driver_.RequestQuit();
  const std::int64_t start = platform::PerformanceCounter();
  while (driver_.ManagerRunning() && platform::PerformanceCounter() - start < kManagerWaitNs) {
    std::this_thread::sleep_for(500ms);
  }
  if (driver_.ManagerRunning()) {
    VLOG(Service, Warning) << "the manager thread did not end within 8 s; shutting down anyway";
  }
  driver_.ReleaseManager();
  diag::SetHistogramHandler({});

  // 9. Withdraw from the bus and end. The monitor's destructor waits for a
  // callback still running on its bus thread, so the raw pointer stays valid for it.
  logindMonitor_ = nullptr;
  logind_.reset();
  try {
    connection->releaseName(kBusName);
  } catch (const std::exception& e) {
    VLOG(Service, Debug) << "releasing the bus name: " << e.what();
  }
  server->StopWorkers();
  connection->leaveEventLoop();
  if (busThread_.joinable()) busThread_.join();
  server.reset();
  std::this_thread::sleep_for(100ms);
  traceWriter.reset();
  signalStop_ = true;
  if (signalThread_.joinable()) signalThread_.join();
  return exitCode;
}

}  // namespace service
