// Power and end-of-session events from systemd-logind on the system bus.
#include "service/LogindMonitor.h"

#include <pthread.h>

#include "platform/log.h"
#include "platform/mutex.h"

namespace service {

namespace {
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
}  // namespace

// Builds the monitor in a fixed order: system bus connection, proxy, both signal handlers,
// registration, then the loop thread. Any exception on the way returns null with its text in
// error. The sleep delay is taken only after that, and failing to take it still returns a working
// monitor.
std::unique_ptr<LogindMonitor> LogindMonitor::Start(Callbacks callbacks, std::string& error) {
  std::unique_ptr<LogindMonitor> monitor(new LogindMonitor(std::move(callbacks)));
  try {
    monitor->connection_ = sdbus::createSystemBusConnection();
    // The proxy borrows the connection: its event loop runs on our own thread,
    // where a lost bus is an error to log, not an exception that ends the process.
    monitor->proxy_ = sdbus::createProxy(*monitor->connection_, kLogindName, kLogindPath);
    // The handlers hold a raw pointer. The loop thread is the only thread that runs them, and the
    // destructor joins it before any member goes away.
    LogindMonitor* self = monitor.get();
    monitor->proxy_->uponSignal("PrepareForSleep")
        .onInterface(kManagerInterface)
        .call([self](bool start) {
          if (self->callbacks_.prepareForSleep) self->callbacks_.prepareForSleep(start);
        });
    monitor->proxy_->uponSignal("PrepareForShutdown")
        .onInterface(kManagerInterface)
        .call([self](bool start) {
          if (self->callbacks_.prepareForShutdown) self->callbacks_.prepareForShutdown(start);
        });
    monitor->proxy_->finishRegistration();
    // The thread starts only after finishRegistration, so no signal is handled before both
    // handlers exist.
    monitor->loop_ = std::thread([self] { self->EventLoop(); });
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  if (!monitor->TakeSleepLock()) {
    VLOG(Service, Warning) << "suspend is handled without the sleep delay: the system may "
                              "suspend before the camera is released";
  }
  return monitor;
}

// leaveEventLoop makes enterEventLoop return on the loop thread, and the join waits for that
// before the proxy is dropped.
LogindMonitor::~LogindMonitor() {
  // The loop thread ends here, before the callbacks go away.
  if (connection_) connection_->leaveEventLoop();
  if (loop_.joinable()) loop_.join();
  proxy_.reset();
}

void LogindMonitor::EventLoop() {
  pthread_setname_np(pthread_self(), "vidora-logind");
  try {
    // Blocks until leaveEventLoop is called or the bus connection fails.
    connection_->enterEventLoop();
  } catch (const std::exception& e) {
    VLOG(Service, Warning) << "lost the system bus (" << e.what()
                           << "); no more suspend and end-of-session events";
  }
}

bool LogindMonitor::TakeSleepLock() {
  try {
    sdbus::UnixFd fd;
    // A "delay" inhibitor returns a file descriptor. logind holds off sleep until that descriptor
    // is closed or its delay limit runs out.
    proxy_->callMethod("Inhibit")
        .onInterface(kManagerInterface)
        .withArguments(std::string("sleep"), std::string("OV_vidora_service"),
                       std::string("Die Kamera wird vor dem Ruhezustand freigegeben"),
                       std::string("delay"))
        .storeResultsTo(fd);
    // The bus call stays outside the lock; only this store and the reset in ReleaseSleepLock are
    // serialised.
    platform::MutexLocker lock(lockMutex_);
    sleepLock_ = std::move(fd);
    return true;
  } catch (const std::exception& e) {
    VLOG(Service, Warning) << "cannot take the sleep inhibitor lock: " << e.what();
    return false;
  }
}

void LogindMonitor::ReleaseSleepLock() {
  platform::MutexLocker lock(lockMutex_);
  // Closing the descriptor lets a pending suspend go ahead.
  sleepLock_.reset();
}

}  // namespace service
