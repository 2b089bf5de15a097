// The backend of the running service: the settings store, the driver log, the service
// trace, the run log and the acquire loop's timing heartbeat.
#include <memory>
#include <mutex>

#include "core/Backend.h"
#include "diagnostics/RunLog.h"
#include "diagnostics/clsTimingManager.h"
#include "diagnostics/clsWriteLogFile.h"
#include "diagnostics/driver_log.h"
#include "json/service_configuration.h"
#include "json/SettingsStore.h"
#include "platform/mutex.h"

namespace core {

namespace {

// Forwards every call to its own timing manager; each reporter from MakeTimingReporter owns a
// separate one.
class HeartbeatReporter final : public TimingReporter {
 public:
  void SetUserSid(const std::string& sid) override { manager_.SetUserSid(sid); }
  void RegisterGroups() override { manager_.RegisterGroups(); }
  std::string BeginEvent(int code) override { return manager_.BeginEvent(code); }
  void EndEvent(const std::string& id, int code) override { manager_.EndEvent(id, code); }

 private:
  diag::clsTimingManager manager_;
};

class ServiceBackend final : public Backend {
 public:
  // Settings calls go straight to the service settings store bound in settings_.
  int GetSettingInt(std::string_view name, int defaultValue) override {
    return settings_.GetSettingInt(name, defaultValue);
  }
  std::string GetSettingText(std::string_view name) override {
    return settings_.GetSettingText(name);
  }
  void SetSettingInt(std::string_view name, int value) override {
    settings_.SetSettingInt(name, value);
  }
  void SetSettingText(std::string_view name, std::string_view text) override {
    settings_.SetSettingText(name, text);
  }
  void OpenDriverLog() override { diag::OpenDriverLog(); }
  void CloseDriverLog() override { diag::CloseDriverLog(); }
  // The driver log counts as open while the diagnostics driver log object exists.
  bool DriverLogOpen() override { return diag::DriverLog() != nullptr; }
  void LogText(std::string_view text) override { diag::LogText(text); }
  void LogTextValue(int value, std::string_view text) override { diag::LogTextValue(value, text); }
  // The diagnostics call takes an int, so on becomes 1 and off becomes 0.
  void SetDriverLogging(bool on) override { diag::SetDriverLogging(on ? 1 : 0); }
  void TraceLog(std::string_view text) override { diag::TraceLog(text); }
  bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName) override {
    return settings_.ReadRegistryFlag(keyPath, valueName);
  }
  void MarkTime(std::string_view label) override {
    // Marks are dropped while no run log exists, that is, before CreateRunLog or after
    // DestroyRunLog.
    if (auto runLog = CurrentRunLog()) runLog->MarkTime(label);
  }
  void MarkDuration(int milliseconds, std::string_view label) override {
    if (auto runLog = CurrentRunLog()) runLog->MarkDuration(milliseconds, label);
  }
  std::unique_ptr<TimingReporter> MakeTimingReporter() override {
    return std::make_unique<HeartbeatReporter>();
  }

  void CreateSettingsStore() override { config::CreateServiceConfiguration(); }
  void DestroySettingsStore() override { config::DestroyServiceConfiguration(); }
  void CreateRunLog() override {
    platform::MutexLocker lock(runLogLock_);
    // A repeated call keeps the existing run log instead of replacing it.
    if (!runLog_) runLog_ = std::make_shared<diag::RunLog>();
  }
  void DestroyRunLog() override {
    std::shared_ptr<diag::RunLog> runLog;
    {
      platform::MutexLocker lock(runLogLock_);
      // Moving out under the lock leaves runLog_ empty, so later marks find nothing. A mark
      // already holding its own pointer finishes with that log before the log is destroyed.
      runLog = std::move(runLog_);
    }
    // Destroyed outside the lock: its destructor writes what is still queued.
  }

 private:
  // Returns a shared copy, so the log stays alive while it is used outside the lock, even if
  // DestroyRunLog runs meanwhile.
  std::shared_ptr<diag::RunLog> CurrentRunLog() {
    platform::MutexLocker lock(runLogLock_);
    return runLog_;
  }

  // A reference bound when the backend is built, so every service backend uses the one store
  // ServiceSettings returns.
  config::SettingsStore& settings_ = config::ServiceSettings();
  platform::Mutex runLogLock_;
  std::shared_ptr<diag::RunLog> runLog_ VIDORA_GUARDED_BY(runLogLock_);
};

}  // namespace

std::shared_ptr<Backend> MakeServiceBackend() { return std::make_shared<ServiceBackend>(); }

}  // namespace core
