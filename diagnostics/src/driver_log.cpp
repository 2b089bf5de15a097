// The driver log and its helpers, shared by every thread of the driver.
#include "diagnostics/driver_log.h"

#include <mutex>

#include "platform/mutex.h"
#include "platform/paths.h"

namespace diag {

namespace {

// Held as shared_ptr so each writer keeps its own reference. CloseDriverLog can then clear the
// global while a write is still running.
platform::Mutex driverLogLock;
std::shared_ptr<LogFile> driverLog VIDORA_GUARDED_BY(driverLogLock);

}  // namespace

// Returns null when the log library cannot create its log data, so a LogFile always holds a handle
// it frees in its destructor.
std::unique_ptr<LogFile> LogFile::Open(const std::string& path) {
  OV::Logfile::LogHandle handle = nullptr;
  if (OV::Logfile::CreateLogData(handle, path.c_str(), kLogOverwrite, kLogBackupFiles, 0, 0,
                                 kLogSeparator, kLogSizeLimit) != OV::Logfile::kLogOk) {
    return nullptr;
  }
  return std::unique_ptr<LogFile>(new LogFile(handle));
}

LogFile::~LogFile() { OV::Logfile::FreeLogData(handle_); }

// The text is copied into a std::string so the library receives a zero-terminated string.
void LogFile::Write(std::string_view text) const {
  OV::Logfile::WriteLogfile(handle_, std::string(text).c_str());
}

void LogFile::WriteValue(std::string_view text, int value) const {
  OV::Logfile::WriteLogfile(handle_, std::string(text).c_str(), 0, value);
}

// Repeated calls keep the open log. The folder is created first, and on failure no log is
// installed and false is returned.
bool OpenDriverLog() {
  platform::MutexLocker lock(driverLogLock);
  if (driverLog) return true;
  platform::EnsureDir(platform::ServiceLogDir());
  std::shared_ptr<LogFile> log =
      LogFile::Open((platform::ServiceLogDir() / kDriverLogName).string());
  if (!log) return false;
  driverLog = std::move(log);
  return true;
}

// Swapping under the lock and releasing afterwards keeps the file's closing outside driverLogLock.
void CloseDriverLog() {
  std::shared_ptr<LogFile> closing;
  {
    platform::MutexLocker lock(driverLogLock);
    closing.swap(driverLog);
  }
  // Freed here, outside the lock, unless a writer still holds it.
}

std::shared_ptr<LogFile> DriverLog() {
  platform::MutexLocker lock(driverLogLock);
  return driverLog;
}

void LogText(std::string_view text) {
  if (auto log = DriverLog()) log->Write(text);
}

void LogTextValue(int value, std::string_view text) {
  if (auto log = DriverLog()) log->WriteValue(text, value);
}

// Only 1 resumes logging; any other value, including 2 or -1, pauses it.
void SetDriverLogging(int on) {
  auto log = DriverLog();
  if (!log) return;
  if (on == 1) {
    log->Resume();
  } else {
    log->Pause();
  }
}

void DriverLogTimerStart(const char* label) {
  if (auto log = DriverLog()) OV::Logfile::TM_Start(log->Handle(), label);
}

void DriverLogTimerStop(const char* label) {
  if (auto log = DriverLog()) OV::Logfile::TM_Stop(log->Handle(), label);
}

void DriverLogTimerWrite(const char* label, const char* text) {
  if (auto log = DriverLog()) OV::Logfile::TM_WriteToLog(log->Handle(), label, text);
}

// Returns -1 when no driver log is open, which is the value StorePhaseDurations then stores.
long DriverLogTimerDuration(const char* label) {
  auto log = DriverLog();
  return log ? OV::Logfile::TM_GetDuration(log->Handle(), label) : -1;
}

// The log is separate from the driver log and owned by the caller. It starts paused, so nothing is
// written until the caller resumes it.
std::unique_ptr<LogFile> OpenMultiDetectLog() {
  auto log = LogFile::Open(OV::Logfile::GetTempFolderAndFilename(kMultiDetectLogName));
  if (log) log->Pause();
  return log;
}

}  // namespace diag
