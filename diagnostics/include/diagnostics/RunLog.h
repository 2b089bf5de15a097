// The run log: numbered start and end marks of the preview and snapshot steps as
// CSV lines, written by a background thread to "RunLogService.csv" in
// platform::TraceDir() (only when that folder exists), at most once per 2.9 s.
//
// Thread-safety: the Mark functions may be called from any thread.
#pragma once

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace diag {

inline constexpr const char* kRunLogFileName = "RunLogService.csv";

class RunLog {
 public:
  // The file is the one in the trace folder at construction time.
  RunLog();
  // Stops the writer and writes what is still queued.
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // "<dd.mm.yyyy hh:mm:ss.mmm>;<text>"
  void MarkTime(std::string_view text);
  // "<stamp>;<label>;<milliseconds>"
  void MarkDuration(int milliseconds, std::string_view label);
  // "<stamp>;<label>;<first>;..." with every argument equal to INT_MAX left out.
  void MarkValues(std::string_view label, int first, int second = INT_MAX, int third = INT_MAX,
                  int fourth = INT_MAX);

  const std::filesystem::path& Path() const { return path_; }

  // Milliseconds between two file times, from their low 32 bits: exact up to about
  // 214 s, longer spans wrap.
  static int DurationMs(std::uint64_t startFileTime, std::uint64_t endFileTime);

 private:
  void Append(std::string line);
  void WriterLoop();
  void WriteQueued();

  std::filesystem::path path_;
  platform::Mutex queueLock_;
  platform::ConditionVariable wake_;
  std::vector<std::string> queue_ VIDORA_GUARDED_BY(queueLock_);
  bool running_ VIDORA_GUARDED_BY(queueLock_) = true;
  platform::Mutex fileLock_;  // serialises the writer against the final write
  std::thread writer_;
};

}  // namespace diag
