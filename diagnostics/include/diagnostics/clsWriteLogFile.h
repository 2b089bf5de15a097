// The service trace: time-stamped lines, queued by any thread while the per-user
// flag "ServiceLog" is "1", written in batches by one background thread to
// "ov_vidora_service.log" in platform::TraceDir() when that folder exists.
//
// Each batch is appended under the named mutex "clsWriteLogFileMutex", so several
// processes can share the trace file without mixing parts of their lines.
//
// Thread-safety: TraceLog may be called from any thread.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/SettingsStore.h"
#include "platform/mutex.h"
#include "platform/named_mutex.h"

namespace diag {

inline constexpr const char* kTraceFileName = "ov_vidora_service.log";
inline constexpr const char* kTraceMutexName = "clsWriteLogFileMutex";

class clsWriteLogFile {
 public:
  // Starts the writer thread and makes this the instance TraceLog() writes to. `settings`
  // holds the on/off flag, read for every line.
  explicit clsWriteLogFile(config::SettingsStore& settings = config::ServiceSettings());
  // Stops the writer thread and writes what is still queued.
  ~clsWriteLogFile();
  clsWriteLogFile(const clsWriteLogFile&) = delete;
  clsWriteLogFile& operator=(const clsWriteLogFile&) = delete;

  // Queues "<stamp>: <text>" when the "ServiceLog" flag reads "1"; nothing otherwise.
  void TraceLog(std::string_view text);
  // Queues an already formatted line unconditionally.
  void Enqueue(std::string line);

  // The trace file in the current trace folder.
  static std::filesystem::path TraceFile();

 private:
  void WriterLoop();
  void WriteBatch(const std::string& text);
  std::string TakeQueued();

  config::SettingsStore& settings_;
  platform::Mutex queueLock_;
  platform::ConditionVariable wake_;
  std::vector<std::string> queue_ VIDORA_GUARDED_BY(queueLock_);
  bool running_ VIDORA_GUARDED_BY(queueLock_) = true;
  platform::NamedMutex fileMutex_{kTraceMutexName};
  std::thread writer_;
};

// The trace line of the instance that currently lives (nothing when none does).
void TraceLog(std::string_view text);

// "<stamp>: <text>" with the current local time; line breaks in the text become spaces.
std::string FormatTraceLine(std::string_view text);

}  // namespace diag
