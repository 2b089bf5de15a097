// What the driver and the camera ask of the layers below them: the settings store (the seam
// the diagnostics use too), the driver log, the service trace and timing reports, behind one
// interface so that tests can record every line and preset every setting.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "json/SettingsStore.h"

namespace core {

// Reports the beginning and end of selected steps to an outside monitor (the timing
// heartbeat). One per user: the camera object and the acquire thread each own one.
// Not shared between threads without the owner's own serialisation.
class TimingReporter {
 public:
  virtual ~TimingReporter() = default;
  // A given text replaces the user's security id; empty selects the service's own account.
  virtual void SetUserSid(const std::string& sid) { (void)sid; }
  virtual void RegisterGroups() {}
  // The item id, empty while reporting is off.
  virtual std::string BeginEvent(int code) {
    (void)code;
    return {};
  }
  virtual void EndEvent(const std::string& id, int code) {
    (void)id;
    (void)code;
  }
};

// Every operation may be called from any driver thread at any time.
class Backend : public config::SettingsStore {
 public:
  // Driver log (dropped while it is not open), its pause switch, the service trace.
  virtual void OpenDriverLog() = 0;
  virtual void CloseDriverLog() = 0;
  virtual bool DriverLogOpen() = 0;
  virtual void LogText(std::string_view text) = 0;
  virtual void LogTextValue(int value, std::string_view text) = 0;
  virtual void SetDriverLogging(bool on) = 0;
  virtual void TraceLog(std::string_view text) = 0;

  // Run-log marks and the timing heartbeat of the acquire loop (no-ops by default).
  virtual void MarkTime(std::string_view label) { (void)label; }
  virtual void MarkDuration(int milliseconds, std::string_view label) {
    (void)milliseconds;
    (void)label;
  }
  virtual std::unique_ptr<TimingReporter> MakeTimingReporter() {
    return std::make_unique<TimingReporter>();
  }
  // A numbered step of the global time measurement (dropped by default).
  virtual void AddTimeStep(int number, std::string_view label, int milliseconds) {
    (void)number;
    (void)label;
    (void)milliseconds;
  }

  // The settings store and the run log live as long as the driver globals: made first and
  // saved last but one (settings), made and released with the time measurement (run log).
  virtual void CreateSettingsStore() {}
  virtual void DestroySettingsStore() {}
  virtual void CreateRunLog() {}
  virtual void DestroyRunLog() {}
};

// Every setting reads its call-site default, log lines are dropped, flags come from the
// registry store.
std::shared_ptr<Backend> MakeDefaultBackend();

// The running service's backend: the settings store, the driver log, the service trace, the
// run log and the acquire loop's timing heartbeat.
std::shared_ptr<Backend> MakeServiceBackend();

}  // namespace core
