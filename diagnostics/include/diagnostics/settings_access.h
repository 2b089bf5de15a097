// The settings and registry flags this subsystem reads and writes, behind one
// small interface so that tests can substitute their own.
#pragma once

#include <string_view>

namespace diag {

class SettingsAccess {
 public:
  virtual ~SettingsAccess() = default;
  // True only when the value exists in the current user's hive and reads exactly "1".
  virtual bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName) = 0;
  // A setting of the service configuration, `def` when absent or not a number.
  virtual int GetSettingInt(std::string_view name, int def) = 0;
  // Stores `text` under `name` in the service configuration.
  virtual void SetSettingText(std::string_view name, std::string_view text) = 0;
};

// The process's settings: config::GetSettingInt / SetSettingText on the service
// configuration and config::ReadRegistryFlag,
// unless a test has installed its own with SetSettingsAccess.
SettingsAccess& Settings();
// Installs `settings` (borrowed; must outlive its use) or, with null, the
// process's own again.
void SetSettingsAccess(SettingsAccess* settings);

// Where the "ServiceLog" flag lives.
inline constexpr std::string_view kServiceLogKey = "Software\\Orvanta\\vidora6";
inline constexpr std::string_view kServiceLogValue = "ServiceLog";

}  // namespace diag
