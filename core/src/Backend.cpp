// The default backend: call-site defaults, no logs, flags from the registry store.
#include "core/Backend.h"

#include "platform/registry.h"

namespace core {

namespace {

// Every setting read returns the caller's default, every write and log call does nothing, and the
// driver log always reports closed. Only the registry flag reaches outside the process.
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
    auto value = platform::RegistryGetString(
        platform::RegistryPath{platform::Hive::kCurrentUser, "", std::string(keyPath)}, valueName);
    // The flag is read from the current-user hive. It counts as set only when the value exists and
    // its text is exactly "1"; a missing value or any other text gives false.
    return value && *value == "1";
  }
};

}  // namespace

std::shared_ptr<Backend> MakeDefaultBackend() { return std::make_shared<DefaultBackend>(); }

}  // namespace core
