// The settings the diagnostics read and write: the service's own settings store unless a
// test has installed another one.
#pragma once

#include <string_view>

#include "json/SettingsStore.h"

namespace diag {

config::SettingsStore& Settings();
// Installs `settings` (borrowed; must outlive its use) or, with null, the service's own again.
void SetSettingsAccess(config::SettingsStore* settings);

// Where the "ServiceLog" flag lives.
inline constexpr std::string_view kServiceLogKey = "Software\\Orvanta\\vidora6";
inline constexpr std::string_view kServiceLogValue = "ServiceLog";

}  // namespace diag
