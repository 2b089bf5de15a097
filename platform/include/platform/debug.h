// The debug channel, beeps and the system log.
#pragma once

#include <string_view>

namespace platform {

// One line to the debug channel: the journal at debug priority, and standard
// error when VIDORA_DEBUG=1. A trailing newline is dropped.
void DebugOutput(std::string_view text);

// There is no speaker: writes "beep <f> Hz <ms> ms" to the debug channel and
// then waits `ms` so that the caller's timing stays what it would be.
void Beep(unsigned frequencyHz, unsigned durationMs);

enum class LogSeverity { kInformation, kWarning, kError };

// The system log under the identifier "OV_vidora_service" (journal/syslog),
// or standard output while SetSystemLogToStdout(true) is in force (plain-process mode).
void SystemLog(LogSeverity severity, std::string_view text);
void SetSystemLogToStdout(bool toStdout);

}  // namespace platform
