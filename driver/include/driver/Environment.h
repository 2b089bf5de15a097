// What the driver and camera code asks of the layers below: settings, the driver
// log, the service trace, registry flags. One replaceable backend serves them all,
// so tests can record every line and preset every setting.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace driver {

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
  // Returns the item id, empty when reporting is off.
  virtual std::string BeginTimingEvent(int code) {
    (void)code;
    return {};
  }
  virtual void EndTimingEvent(const std::string& id, int code) {
    (void)id;
    (void)code;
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
std::string BeginTimingEvent(int code);
void EndTimingEvent(const std::string& id, int code);

// The registry flag "VidoraDemo": frames come from recorded pictures instead of the device.
bool DemoMode();

}  // namespace driver
