// Diagnostic log categories for our own messages, beside the driver log and
// the trace file that the product defines.
//
//   VLOG(Driver, Warning) << "worker " << name << " ignored its stop flag";
//
// Levels per category come from $VIDORA_LOG ("Driver=debug,Camera=info" or
// one level for all); default info. Lines go to the debug channel, warnings
// and errors also to standard error.
#pragma once

#include <sstream>
#include <string_view>

namespace platform {

// The short constant names read as words inside VLOG(Driver, Warning).
// NOLINTBEGIN(readability-identifier-naming)
enum class LogCategory {
  Service,
  Driver,
  Camera,
  Capture,
  Analysis,
  Json,
  Diagnostics,
  Platform,
  Sim,
  Imaging,
  Web
};
enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };
// NOLINTEND(readability-identifier-naming)

bool LogEnabled(LogCategory category, LogLevel level);
std::string_view LogCategoryName(LogCategory category);

class LogMessage {
 public:
  LogMessage(LogCategory category, LogLevel level) : category_(category), level_(level) {}
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  std::ostream& Stream() { return stream_; }

 private:
  LogCategory category_;
  LogLevel level_;
  std::ostringstream stream_;
};

}  // namespace platform

#define VLOG(category, level)                                                                  \
  if (!::platform::LogEnabled(::platform::LogCategory::category, ::platform::LogLevel::level)) \
    ;                                                                                          \
  else                                                                                         \
    ::platform::LogMessage(::platform::LogCategory::category, ::platform::LogLevel::level).Stream()
