// What the driver and camera code asks of the layers below: settings, the driver
// log, the service trace, registry flags. One replaceable backend serves them all,
// so tests can record every line and preset every setting.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace driver {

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

class Backend {
 public:
  virtual ~Backend() = default;

  // Settings store.
  virtual int GetSettingInt(std::string_view name, int defaultValue) = 0;
  virtual std::string GetSettingText(std::string_view name) = 0;
  virtual void SetSettingInt(std::string_view name, int value) = 0;
  virtual void SetSettingText(std::string_view name, std::string_view text) = 0;

  // Driver log (dropped while it is not open), its pause switch, the service trace.
  virtual void OpenDriverLog() = 0;
  virtual void CloseDriverLog() = 0;
  virtual bool DriverLogOpen() = 0;
  virtual void LogText(std::string_view text) = 0;
  virtual void LogTextValue(int value, std::string_view text) = 0;
  virtual void SetDriverLogging(bool on) = 0;
  virtual void TraceLog(std::string_view text) = 0;

  // Per-user on/off flags ("VidoraDemo", "ServiceLog"): true only for exactly "1".
  virtual bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName) = 0;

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
};

// Installs the backend; null restores the built-in one (defaults only, logs dropped).
// Call while no driver thread runs.
void SetBackend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> GetBackend();

int GetSettingInt(std::string_view name, int defaultValue);
std::string GetSettingText(std::string_view name);
void SetSettingInt(std::string_view name, int value);
void SetSettingText(std::string_view name, std::string_view text);

void OpenDriverLog();
void CloseDriverLog();
bool DriverLogOpen();
void LogText(std::string_view text);
void LogTextValue(int value, std::string_view text);
void SetDriverLogging(bool on);
void TraceLog(std::string_view text);

bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName);

void MarkTime(std::string_view label);
void MarkDuration(int milliseconds, std::string_view label);
std::unique_ptr<TimingReporter> MakeTimingReporter();
void AddTimeStep(int number, std::string_view label, int milliseconds);

// How the driver globals make and release the settings store and the run log in this
// build (empty steps when the service libraries are not part of it).
struct GlobalsSteps {
  std::function<void()> createSettings;
  std::function<void()> destroySettings;
  std::function<void()> createRunLog;
  std::function<void()> destroyRunLog;
};
GlobalsSteps DefaultGlobalsSteps();

// The registry flag "VidoraDemo": frames come from recorded pictures instead of the device.
bool DemoMode();

}  // namespace driver
