// Dispatch of settings, logging and registry-flag requests to the installed backend.
#include "driver/Environment.h"

#include <mutex>

#include "platform/registry.h"

namespace driver {

#if VIDORA_SERVICE_BACKEND
// ServiceBackend.cpp: the settings store, the driver log, the trace, the run log.
std::shared_ptr<Backend> MakeProcessBackend();
// Defined in ServiceBackend.cpp; it returns the create and destroy functions for the service
// configuration and for the run log.
GlobalsSteps ServiceGlobalsSteps();
#endif

namespace {

// The backend of a build without the service libraries: every setting reads its
// call-site default, log lines are dropped, flags come from the registry store.
class DefaultBackend final : public Backend {
 public:
  int GetSettingInt(std::string_view, int defaultValue) override { return defaultValue; }
  std::string GetSettingText(std::string_view) override { return {}; }
  void SetSettingInt(std::string_view, int) override {}
  void SetSettingText(std::string_view, std::string_view) override {}
  void OpenDriverLog() override {}
  void CloseDriverLog() override {}
  bool DriverLogOpen() override { return false; }
  void LogText(std::string_view) override {}
  void LogTextValue(int, std::string_view) override {}
  void SetDriverLogging(bool) override {}
  void TraceLog(std::string_view) override {}
  bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName) override {
    // Looks up a string value under the current-user hive. Only the exact text "1" counts as set,
    // so a missing value, "0" or "true" all read as false.
    auto value = platform::RegistryGetString(
        platform::RegistryPath{platform::Hive::kCurrentUser, "", std::string(keyPath)}, valueName);
    return value && *value == "1";
  }
};

// SetBackend uses this when it is handed null. Each call builds a new backend: a ServiceBackend in
// service builds, a DefaultBackend otherwise.
std::shared_ptr<Backend> ProcessBackend() {
#if VIDORA_SERVICE_BACKEND
  return MakeProcessBackend();
#else
  return std::make_shared<DefaultBackend>();
#endif
}

std::mutex& BackendLock() {
  // A function-local static, so it is built on first use and the C++ runtime makes that first
  // construction thread-safe.
  static std::mutex lock;
  return lock;
}

std::shared_ptr<Backend>& BackendSlot() {
  // Starts with a DefaultBackend, so GetBackend never returns null, even before anyone calls
  // SetBackend. The slot is heap-allocated and never deleted, so it stays usable for calls made
  // while statics are being destroyed.
  static std::shared_ptr<Backend>* slot =
      new std::shared_ptr<Backend>(std::make_shared<DefaultBackend>());
  return *slot;
}

}  // namespace

void SetBackend(std::shared_ptr<Backend> backend) {
  // A null argument installs the build's process backend, so the slot never holds null. It is
  // built before the lock is taken.
  if (!backend) backend = ProcessBackend();
  std::lock_guard lock(BackendLock());
  BackendSlot() = std::move(backend);
}

std::shared_ptr<Backend> GetBackend() {
  std::lock_guard lock(BackendLock());
  // Hands back a copy of the shared_ptr taken under the lock. A concurrent SetBackend therefore
  // cannot free a backend while a forwarded call is still running on it.
  return BackendSlot();
}

int GetSettingInt(std::string_view name, int defaultValue) {
  // Every forwarder fetches the backend again on each call. After SetBackend swaps it, the next
  // call goes to the new backend, while calls already running finish on the old one.
  return GetBackend()->GetSettingInt(name, defaultValue);
}
std::string GetSettingText(std::string_view name) { return GetBackend()->GetSettingText(name); }
void SetSettingInt(std::string_view name, int value) { GetBackend()->SetSettingInt(name, value); }
void SetSettingText(std::string_view name, std::string_view text) {
  GetBackend()->SetSettingText(name, text);
}
void OpenDriverLog() { GetBackend()->OpenDriverLog(); }
void CloseDriverLog() { GetBackend()->CloseDriverLog(); }
bool DriverLogOpen() { return GetBackend()->DriverLogOpen(); }
void LogText(std::string_view text) { GetBackend()->LogText(text); }
void LogTextValue(int value, std::string_view text) { GetBackend()->LogTextValue(value, text); }
void SetDriverLogging(bool on) { GetBackend()->SetDriverLogging(on); }
void TraceLog(std::string_view text) { GetBackend()->TraceLog(text); }
bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName) {
  return GetBackend()->ReadRegistryFlag(keyPath, valueName);
}

// DefaultBackend does not override the timing calls, so in builds without the service backend they
// run Backend's own versions.
void MarkTime(std::string_view label) { GetBackend()->MarkTime(label); }
void MarkDuration(int milliseconds, std::string_view label) {
  GetBackend()->MarkDuration(milliseconds, label);
}
std::unique_ptr<TimingReporter> MakeTimingReporter() { return GetBackend()->MakeTimingReporter(); }
void AddTimeStep(int number, std::string_view label, int milliseconds) {
  GetBackend()->AddTimeStep(number, label, milliseconds);
}

GlobalsSteps DefaultGlobalsSteps() {
#if VIDORA_SERVICE_BACKEND
  return ServiceGlobalsSteps();
#else
  // Without the service libraries, the steps are value-initialized and empty.
  return {};
#endif
}

bool DemoMode() {
  // Goes through the installed backend. DefaultBackend reads the current-user hive directly, while
  // ServiceBackend asks config::ReadRegistryFlag.
  return ReadRegistryFlag("Software\\Orvanta\\vidora6\\vidora_service\\", "VidoraDemo");
}

}  // namespace driver
