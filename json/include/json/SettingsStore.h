// The one seam over the settings store: the service configuration's settings and the
// per-user registry flags. The driver's backend and the diagnostics read and write through
// it, so a test substitutes one object for both.
#pragma once

#include <string>
#include <string_view>

namespace config {

// Every operation may be called from any thread.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // A setting of the service configuration, `defaultValue` when absent or not a number.
  virtual int GetSettingInt(std::string_view name, int defaultValue) = 0;
  virtual std::string GetSettingText(std::string_view name) = 0;
  virtual void SetSettingInt(std::string_view name, int value) = 0;
  virtual void SetSettingText(std::string_view name, std::string_view text) = 0;

  // True only when the value exists in the current user's hive and reads exactly "1".
  virtual bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName) = 0;
};

// The service configuration and the registry store; lives as long as the process.
SettingsStore& ServiceSettings();

}  // namespace config
