// Power and end-of-session events from systemd-logind on the system bus.
//
// Holds a "delay" inhibitor lock for sleep, so that the system waits for the
// service to release the camera before it suspends. PrepareForSleep(true) is
// the suspend event; the lock must be released (ReleaseSleepLock) once the
// suspend handling is done, and taken again after the resume
// (PrepareForSleep(false)). PrepareForShutdown(true) ends the session. When
// logind refuses the lock the signals are still received and handled; the
// system then merely does not wait for the service before it sleeps.
//
// Signal callbacks run on the monitor's own bus thread; they should only hand
// the event on. The lock functions may be called from any thread. A lost
// system bus ends the monitor's thread with a warning; the service goes on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/mutex.h"

namespace service {

class LogindMonitor {
 public:
  struct Callbacks {
    std::function<void(bool start)> prepareForSleep;
    std::function<void(bool start)> prepareForShutdown;
  };

  // Connects, subscribes and tries to take the first sleep lock. Returns null
  // with a reason in `error` when there is no system bus or no logind on it.
  static std::unique_ptr<LogindMonitor> Start(Callbacks callbacks, std::string& error);
  ~LogindMonitor();
  LogindMonitor(const LogindMonitor&) = delete;
  LogindMonitor& operator=(const LogindMonitor&) = delete;

  bool TakeSleepLock();
  void ReleaseSleepLock();

 private:
  explicit LogindMonitor(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}
  void EventLoop();

  Callbacks callbacks_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::thread loop_;
  platform::Mutex lockMutex_;
  sdbus::UnixFd sleepLock_ VIDORA_GUARDED_BY(lockMutex_);  // closing it releases the lock
};

}  // namespace service
