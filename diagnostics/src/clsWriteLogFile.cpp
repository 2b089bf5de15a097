// The service trace writer: a queue filled by any thread, drained by one writer.
#include "diagnostics/clsWriteLogFile.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "diagnostics/service_log_flag.h"
#include "diagnostics/time_stamps.h"
#include "platform/mutex.h"
#include "platform/paths.h"

namespace diag {

namespace {

constexpr auto kIdleSleep = std::chrono::milliseconds(100);

platform::Mutex instanceLock;
clsWriteLogFile* instance VIDORA_GUARDED_BY(instanceLock) = nullptr;

}  // namespace

std::string FormatTraceLine(std::string_view text) {
  std::string line = FormatTraceStamp(LocalTimeNow());
  line += ": ";
  line += OneLine(std::string(text));
  return line;
}

clsWriteLogFile::clsWriteLogFile(config::SettingsStore& settings) : settings_(settings) {
  writer_ = std::thread([this] { WriterLoop(); });
  platform::MutexLocker lock(instanceLock);
  instance = this;
}

clsWriteLogFile::~clsWriteLogFile() {
  {
    platform::MutexLocker lock(instanceLock);
    if (instance == this) instance = nullptr;
  }
  {
    platform::MutexLocker lock(queueLock_);
    running_ = false;
  }
  wake_.notify_all();
  writer_.join();
  // Lines queued while the writer was finishing its last cycle are not lost.
  std::string rest = TakeQueued();
  if (!rest.empty()) WriteBatch(rest);
}

std::filesystem::path clsWriteLogFile::TraceFile() { return platform::TraceDir() / kTraceFileName; }

void clsWriteLogFile::TraceLog(std::string_view text) {
  if (!settings_.ReadRegistryFlag(kServiceLogKey, kServiceLogValue)) return;
  Enqueue(FormatTraceLine(text));
}

void clsWriteLogFile::Enqueue(std::string line) {
  platform::MutexLocker lock(queueLock_);
  queue_.push_back(std::move(line));
}

std::string clsWriteLogFile::TakeQueued() {
  std::vector<std::string> lines;
  {
    platform::MutexLocker lock(queueLock_);
    lines.swap(queue_);
  }
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

void clsWriteLogFile::WriterLoop() {
  pthread_setname_np(pthread_self(), "TraceWriter");
  for (;;) {
    {
      platform::MutexLocker lock(queueLock_);
      if (!running_) return;
    }
    std::string text = TakeQueued();
    if (text.empty()) {
      platform::MutexLocker lock(queueLock_);
      wake_.wait_for(lock, kIdleSleep, [this]() VIDORA_REQUIRES(queueLock_) { return !running_; });
      continue;
    }
    WriteBatch(text);
  }
}

void clsWriteLogFile::WriteBatch(const std::string& text) {
  std::error_code ec;
  if (!std::filesystem::is_directory(platform::TraceDir(), ec)) return;  // dropped
  // Without the lock file (run folder not writable) the batch is still written: one
  // append-mode write keeps it in one piece in all but the rarest cases.
  const bool locked = fileMutex_.Lock();
  const int fd = ::open(TraceFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // disk full or similar: the rest of the batch is lost
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  if (locked) fileMutex_.Unlock();
}

void TraceLog(std::string_view text) {
  platform::MutexLocker lock(instanceLock);
  if (instance != nullptr) instance->TraceLog(text);
}

}  // namespace diag
