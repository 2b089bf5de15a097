// Logging library on spdlog: rotating file sink, one flushed line per entry.
#include "ovlogfile/ov_logfile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "platform/paths.h"

namespace OV::Logfile {

namespace {

constexpr std::uint64_t kDefaultSizeLimit = 10'000'000;
constexpr int kMaxBackupFiles = 1000;
// Room for time stamp, separators, thread id and line break in front of a text; a text
// longer than the size limit allows is cut so that no single entry breaks the limit.
constexpr std::size_t kEntryOverhead = 64;

// spdlog patterns treat '%' as a flag character.
std::string EscapePattern(std::string_view text) {
  // Each '%' is doubled so that spdlog prints it literally: a separator "%" becomes "%%".
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// start is meaningful only while running; span holds the last measured span and is reset by each
// start.
struct Stopwatch {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::duration span{};
  bool running = false;
};

}  // namespace

struct LogData {
  std::shared_ptr<spdlog::logger> logger;
  std::string separator;
  // Longest text kept per entry, derived from the size limit in CreateLogData.
  std::size_t maxText = 0;
  std::atomic<bool> paused{false};
  std::mutex watchLock;
  // std::less<> lets find() take a string_view without building a std::string.
  std::map<std::string, Stopwatch, std::less<>> watches;

  void Write(std::string_view text) {
    // Paused entries are dropped before any copying, and stopwatch lines share this path.
    if (paused.load(std::memory_order_relaxed)) return;
    // The text is cut first, then CR and LF become spaces, so one entry is one line and never
    // longer than maxText bytes of text.
    std::string line(text.substr(0, maxText));
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    // The text goes in as a plain message with no format arguments, so braces in it stay as they
    // are.
    logger->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  }

  long WatchMilliseconds(std::string_view label) {
    std::lock_guard lock(watchLock);
    auto it = watches.find(label);
    if (it == watches.end()) return -1;
    auto span =
        it->second.running ? std::chrono::steady_clock::now() - it->second.start : it->second.span;
    // Truncated to whole milliseconds: 1.9 ms gives 1.
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
  }
};

int CreateLogData(LogHandle& handle, const char* filePath, bool overwrite, int backupFiles,
                  int /*reserved1*/, int /*reserved2*/, const char* separator,
                  std::uint64_t sizeLimit) {
  // The handle is cleared first so every failure return leaves it null.
  handle = nullptr;
  if (filePath == nullptr || *filePath == '\0') return kLogInvalidArgument;
  if (sizeLimit == 0) sizeLimit = kDefaultSizeLimit;
  // Out-of-range counts are clamped: -5 gives 0 and 5000 gives 1000.
  const std::size_t backups = static_cast<std::size_t>(std::clamp(backupFiles, 0, kMaxBackupFiles));
  const std::filesystem::path path(filePath);

  auto data = std::make_unique<LogData>();
  data->separator = separator != nullptr ? separator : ";";
  // The default limit with ";" gives 10,000,000 - 64 - 2 = 9,999,934 bytes. A limit at or below
  // the overhead still keeps 1 byte of text.
  data->maxText =
      sizeLimit > kEntryOverhead + 2 * data->separator.size()
          ? static_cast<std::size_t>(sizeLimit) - kEntryOverhead - 2 * data->separator.size()
          : 1;
  try {
    std::error_code ec;
    // The error code is ignored; a missing folder shows up when the sink opens the file.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (overwrite) {
      // The sink below appends without rotating on open (its last argument is false), so emptying
      // has to happen here.
      std::ofstream truncate(path, std::ios::trunc);
      if (!truncate) return kLogCannotOpen;
    }
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        path.string(), static_cast<std::size_t>(sizeLimit), backups, false);
    data->logger = std::make_shared<spdlog::logger>(path.filename().string(), std::move(sink));
    const std::string sep = EscapePattern(data->separator);
    // %e is milliseconds, %t the thread id and %v the text; time stamps use local time.
    data->logger->set_pattern("%Y-%m-%d %H:%M:%S.%e" + sep + "%t" + sep + "%v",
                              spdlog::pattern_time_type::local);
    data->logger->set_level(spdlog::level::trace);
    // Every entry reaches the file at once: the log is read while the service runs and
    // must survive a crash up to its last line.
    data->logger->flush_on(spdlog::level::trace);
    // A failed rotation or a full disk must never reach the caller's thread.
    data->logger->set_error_handler([](const std::string&) {});
  } catch (const std::exception&) {
    return kLogCannotOpen;
  }
  // Ownership leaves the unique_ptr only after every step succeeded; each early return frees the
  // LogData.
  handle = data.release();
  return kLogOk;
}

void FreeLogData(LogHandle& handle) {
  if (handle == nullptr) return;
  try {
    // Flush failures are swallowed so the delete always runs.
    handle->logger->flush();
  } catch (const std::exception&) {
  }
  delete handle;
  handle = nullptr;
}

std::string GetTempFolderAndFilename(const char* fileName) {
  // A null name gives the temp folder itself with a trailing separator ("/tmp/").
  return (platform::SystemTempDir() / (fileName != nullptr ? fileName : "")).string();
}

void WriteLogfile(LogHandle handle, const char* text) {
  if (handle == nullptr) return;
  // A null text still writes an entry, with time stamp and thread id but no text.
  handle->Write(text != nullptr ? text : "");
}

void WriteLogfile(LogHandle handle, const char* text, int /*reserved*/, int value) {
  if (handle == nullptr) return;
  std::string line(text != nullptr ? text : "");
  // The value follows the text directly with no separator.
  line += std::to_string(value);
  handle->Write(line);
}

void PauseLogging(LogHandle handle) {
  if (handle != nullptr) handle->paused.store(true, std::memory_order_relaxed);
}

void ResumeLogging(LogHandle handle) {
  if (handle != nullptr) handle->paused.store(false, std::memory_order_relaxed);
}

bool IsLoggingPaused(LogHandle handle) {
  return handle != nullptr && handle->paused.load(std::memory_order_relaxed);
}

void TM_Start(LogHandle handle, const char* label) {
  if (handle == nullptr || label == nullptr) return;
  std::lock_guard lock(handle->watchLock);
  // operator[] creates the watch on its first start; a restart discards the kept span.
  Stopwatch& watch = handle->watches[label];
  watch.start = std::chrono::steady_clock::now();
  watch.span = {};
  watch.running = true;
}

void TM_Stop(LogHandle handle, const char* label) {
  if (handle == nullptr || label == nullptr) return;
  std::lock_guard lock(handle->watchLock);
  auto it = handle->watches.find(std::string_view(label));
  // Stopping an unknown or already stopped watch does nothing, so the first stop's span is kept.
  if (it == handle->watches.end() || !it->second.running) return;
  it->second.span = std::chrono::steady_clock::now() - it->second.start;
  it->second.running = false;
}

void TM_WriteToLog(LogHandle handle, const char* label, const char* text) {
  if (handle == nullptr || label == nullptr) return;
  // watchLock is held only inside WatchMilliseconds, so the write happens unlocked. An unknown
  // label writes nothing.
  const long ms = handle->WatchMilliseconds(label);
  if (ms < 0) return;
  // Without a text the label itself heads the line.
  std::string line(text != nullptr ? text : label);
  line += handle->separator;
  line += std::to_string(ms);
  handle->Write(line);
}

long TM_GetDuration(LogHandle handle, const char* label) {
  if (handle == nullptr || label == nullptr) return -1;
  return handle->WatchMilliseconds(label);
}

}  // namespace OV::Logfile
