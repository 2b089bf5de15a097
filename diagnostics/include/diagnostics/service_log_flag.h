// Where the trace writer's on/off flag lives in the settings.
#pragma once

#include <string_view>

namespace diag {

// Where the "ServiceLog" flag lives.
inline constexpr std::string_view kServiceLogKey = "Software\\Orvanta\\vidora6";
inline constexpr std::string_view kServiceLogValue = "ServiceLog";

}  // namespace diag
