// The driver log "OV_Vidora_Service.log" and the other logs kept through the
// logging library, with the one-line helpers every thread uses.
//
// Thread-safety: all functions are thread-safe. Closing the driver log while
// other threads write to it is safe: a writer that already holds the log
// finishes its entry, later calls find no log and do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ovlogfile/ov_logfile.h"

namespace diag {

// Parameters every log of the service is created with.
inline constexpr bool kLogOverwrite = false;
inline constexpr int kLogBackupFiles = 50;
inline constexpr const char* kLogSeparator = ";";
inline constexpr std::uint64_t kLogSizeLimit = 10'000'000;

inline constexpr const char* kDriverLogName = "OV_Vidora_Service.log";
inline constexpr const char* kMultiDetectLogName = "OV_Vidora_Service_MultiDetectThread.log";

// One open log of the logging library; freed with its last owner.
class LogFile {
 public:
  // Null when the file cannot be opened.
  static std::unique_ptr<LogFile> Open(const std::string& path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  OV::Logfile::LogHandle Handle() const { return handle_; }
  void Write(std::string_view text) const;
  void WriteValue(std::string_view text, int value) const;
  void Pause() const { OV::Logfile::PauseLogging(handle_); }
  void Resume() const { OV::Logfile::ResumeLogging(handle_); }
  bool Paused() const { return OV::Logfile::IsLoggingPaused(handle_); }

 private:
  explicit LogFile(OV::Logfile::LogHandle handle) : handle_(handle) {}
  OV::Logfile::LogHandle handle_;
};

// Opens the driver log in platform::ServiceLogDir() (folders created) unless it is
// open already. False when it cannot be opened.
bool OpenDriverLog();
// Closes the driver log; the next OpenDriverLog starts a new one.
void CloseDriverLog();
// The driver log, or null while it is closed.
std::shared_ptr<LogFile> DriverLog();

// The driver-log helpers: nothing happens while the log is closed.
void LogText(std::string_view text);
// The text immediately followed by the decimal value ("r1 = " -> "r1 = 12").
void LogTextValue(int value, std::string_view text);
// 1 resumes the driver log, anything else pauses it.
void SetDriverLogging(int on);

// Stopwatches on the driver log (-1 from the duration while the log is closed or
// the label was never started).
void DriverLogTimerStart(const char* label);
void DriverLogTimerStop(const char* label);
void DriverLogTimerWrite(const char* label, const char* text);
long DriverLogTimerDuration(const char* label);

// The multi-detection thread's own log in the library's temporary folder, paused
// from the start. Null when it cannot be opened.
std::unique_ptr<LogFile> OpenMultiDetectLog();

}  // namespace diag
