// The backend of the running service: the settings store, the driver log, the service
// trace, the run log and the acquire loop's timing heartbeat.
#include <memory>
#include <mutex>

#include "driver/DriverState.h"
#include "driver/Environment.h"
#include "json/RegistryAccess.h"
#include "json/ServiceConfiguration.h"

#if VIDORA_HAVE_DIAGNOSTICS
#include "diagnostics/cls_timing_manager.h"
#include "diagnostics/cls_write_log_file.h"
#include "diagnostics/driver_log.h"
#include "diagnostics/run_log.h"
#endif

namespace driver {

namespace {

#if VIDORA_HAVE_DIAGNOSTICS
std::mutex& RunLogLock() {
  // Guards only the run-log slot. It is separate from the backend lock, so timing marks never
  // contend with SetBackend.
  static std::mutex lock;
  return lock;
}

std::shared_ptr<diag::RunLog>& RunLogSlot() {
  // Heap-allocated and never deleted. It stays empty until CreateRunLog fills it.
  static auto* slot = new std::shared_ptr<diag::RunLog>;
  return *slot;
}

std::shared_ptr<diag::RunLog> CurrentRunLog() {
  // Returns a copy of the pointer taken under the lock. A DestroyRunLog that runs in the meantime
  // cannot free the log while a mark is being written into it. An empty result means there is no
  // run log.
  std::lock_guard lock(RunLogLock());
  return RunLogSlot();
}

#endif

// Settings and registry flags go to the config layer, and log calls go to diag when diagnostics
// are built in. MarkTime, MarkDuration and MakeTimingReporter are overridden only in that case;
// otherwise Backend's versions apply.
class ServiceBackend final : public Backend {
 public:
  int GetSettingInt(std::string_view name, int defaultValue) override {
    return config::GetSettingInt(name, defaultValue);
  }
  std::string GetSettingText(std::string_view name) override {
    return config::GetSettingText(name);
  }
  void SetSettingInt(std::string_view name, int value) override {
    config::SetSettingInt(name, value);
  }
  void SetSettingText(std::string_view name, std::string_view text) override {
    config::SetSettingText(name, text);
  }
#if VIDORA_HAVE_DIAGNOSTICS
  void OpenDriverLog() override { diag::OpenDriverLog(); }
  void CloseDriverLog() override { diag::CloseDriverLog(); }
  // The driver log counts as open exactly when diag::DriverLog() returns a non-null pointer.
  bool DriverLogOpen() override { return diag::DriverLog() != nullptr; }
  void LogText(std::string_view text) override { diag::LogText(text); }
  void LogTextValue(int value, std::string_view text) override { diag::LogTextValue(value, text); }
  // diag takes an int switch, so true becomes 1 and false becomes 0.
  void SetDriverLogging(bool on) override { diag::SetDriverLogging(on ? 1 : 0); }
  void TraceLog(std::string_view text) override { diag::TraceLog(text); }
#else
  // Without the diagnostics library there is no log to write to.
  void OpenDriverLog() override {}
  void CloseDriverLog() override {}
  bool DriverLogOpen() override { return false; }
  void LogText(std::string_view) override {}
  void LogTextValue(int, std::string_view) override {}
  void SetDriverLogging(bool) override {}
  void TraceLog(std::string_view) override {}
#endif
  bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName) override {
    return config::ReadRegistryFlag(keyPath, valueName);
  }
#if VIDORA_HAVE_DIAGNOSTICS
  void MarkTime(std::string_view label) override {
    // A mark made before CreateRunLog or after DestroyRunLog is dropped.
    if (auto runLog = CurrentRunLog()) runLog->MarkTime(label);
  }
  void MarkDuration(int milliseconds, std::string_view label) override {
    if (auto runLog = CurrentRunLog()) runLog->MarkDuration(milliseconds, label);
  }
  std::unique_ptr<TimingReporter> MakeTimingReporter() override;
#endif
};

#if VIDORA_HAVE_DIAGNOSTICS
// Each reporter owns its own clsTimingManager. Every thread that calls MakeTimingReporter
// therefore gets a separate timing entry.
class HeartbeatReporter final : public TimingReporter {
 public:
  void SetUserSid(const std::string& sid) override { manager_.SetUserSid(sid); }
  void RegisterGroups() override { manager_.RegisterGroups(); }
  // The returned id has to be passed back to EndEvent together with the same code.
  std::string BeginEvent(int code) override { return manager_.BeginEvent(code); }
  void EndEvent(const std::string& id, int code) override { manager_.EndEvent(id, code); }

 private:
  diag::clsTimingManager manager_;
};

std::unique_ptr<TimingReporter> ServiceBackend::MakeTimingReporter() {
  return std::make_unique<HeartbeatReporter>();
}
#endif

}  // namespace

// Builds a new ServiceBackend on each call. It has no members; the logs and the run log it uses
// are module-wide.
std::shared_ptr<Backend> MakeProcessBackend() { return std::make_shared<ServiceBackend>(); }

namespace {

#if VIDORA_HAVE_DIAGNOSTICS
void CreateRunLog() {
  std::lock_guard lock(RunLogLock());
  // A second call keeps the existing run log and does not replace it.
  if (!RunLogSlot()) RunLogSlot() = std::make_shared<diag::RunLog>();
}

void DestroyRunLog() {
  std::shared_ptr<diag::RunLog> runLog;
  {
    std::lock_guard lock(RunLogLock());
    // Moves the log out, so the slot is already empty when the lock is released. Marks made after
    // that point find no log and skip.
    runLog = std::move(RunLogSlot());
  }
  // Destroyed outside the lock: its destructor writes what is still queued.
}
#else
void CreateRunLog() {}
void DestroyRunLog() {}
#endif

}  // namespace

GlobalsSteps ServiceGlobalsSteps() {
  // The four functions fill GlobalsSteps positionally: the configuration's create and destroy
  // first, then the run log's.
  return GlobalsSteps{config::CreateServiceConfiguration, config::DestroyServiceConfiguration,
                      CreateRunLog, DestroyRunLog};
}

}  // namespace driver
