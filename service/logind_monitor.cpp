// Power and end-of-session events from systemd-logind on the system bus.
#include "logind_monitor.h"

#include "platform/log.h"

namespace service {

namespace {
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
}  // namespace

// Subscribes to both logind signals and calls finishRegistration before asking for the first lock;
// any exception from connecting or subscribing becomes a null result with its message copied into
// `error`.
std::unique_ptr<LogindMonitor> LogindMonitor::Start(Callbacks callbacks, std::string& error) {
  std::unique_ptr<LogindMonitor> monitor(new LogindMonitor(std::move(callbacks)));
  try {
    auto connection = sdbus::createSystemBusConnection();
    monitor->proxy_ = sdbus::createProxy(std::move(connection), kLogindName, kLogindPath);
    // The handlers capture this raw pointer, not the unique_ptr, so they rely on the destructor
    // dropping the proxy before callbacks_ goes away.
    LogindMonitor* self = monitor.get();
    monitor->proxy_->uponSignal("PrepareForSleep")
        .onInterface(kManagerInterface)
        .call([self](bool start) {
          // An empty callback is skipped, so a caller may set only one of the two handlers.
          if (self->callbacks_.prepareForSleep) self->callbacks_.prepareForSleep(start);
        });
    monitor->proxy_->uponSignal("PrepareForShutdown")
        .onInterface(kManagerInterface)
        .call([self](bool start) {
          if (self->callbacks_.prepareForShutdown) self->callbacks_.prepareForShutdown(start);
        });
    monitor->proxy_->finishRegistration();
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  if (!monitor->TakeSleepLock()) {
    error = "systemd-logind refused the sleep inhibitor lock";
    return nullptr;
  }
  return monitor;
}

LogindMonitor::~LogindMonitor() {
  // The proxy's bus thread ends here, before the callbacks go away.
  proxy_.reset();
}

bool LogindMonitor::TakeSleepLock() {
  try {
    // Inhibit answers with a file descriptor, and logind keeps the delay lock for as long as that
    // descriptor stays open.
    sdbus::UnixFd fd;
    proxy_->callMethod("Inhibit")
        .onInterface(kManagerInterface)
        .withArguments(std::string("sleep"), std::string("OV_vidora_service"),
                       std::string("Die Kamera wird vor dem Ruhezustand freigegeben"),
                       std::string("delay"))
        .storeResultsTo(fd);
    // The mutex is taken only after the bus reply arrives, so a slow logind does not hold up
    // ReleaseSleepLock on another thread.
    std::lock_guard lock(lockMutex_);
    sleepLock_ = std::move(fd);
    return true;
  } catch (const std::exception& e) {
    // The failure is only logged here; the false result leaves the decision to the caller.
    VLOG(Service, Warning) << "cannot take the sleep inhibitor lock: " << e.what();
    return false;
  }
}

void LogindMonitor::ReleaseSleepLock() {
  std::lock_guard lock(lockMutex_);
  // Resetting closes the descriptor, which lets logind go on with the waiting suspend.
  sleepLock_.reset();
}

}  // namespace service
