// Run log: marks queued by the measured threads, written by one background thread.
#include "diagnostics/RunLog.h"

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <pthread.h>

#include "diagnostics/time_stamps.h"
#include "platform/mutex.h"
#include "platform/paths.h"

namespace diag {

namespace {

// Together these give about 2.9 s between writes (29 × 100 ms). The short steps let a stop be
// noticed within about 100 ms.
constexpr auto kSleepStep = std::chrono::milliseconds(100);
constexpr int kSleepSteps = 29;

// A mark is "<run log stamp>;<text>". The text is flattened to one line, so each mark takes
// exactly one line of the file.
std::string Mark(std::string_view text) {
  std::string line = FormatRunLogStamp(LocalTimeNow());
  line += ';';
  line += OneLine(std::string(text));
  return line;
}

}  // namespace

RunLog::RunLog() : path_(platform::TraceDir() / kRunLogFileName) {
  writer_ = std::thread([this] { WriterLoop(); });
}

// The final WriteQueued after the join stores marks queued while the writer was finishing its last
// cycle.
RunLog::~RunLog() {
  {
    platform::MutexLocker lock(queueLock_);
    running_ = false;
  }
  wake_.notify_all();
  writer_.join();
  WriteQueued();
}

void RunLog::MarkTime(std::string_view text) { Append(Mark(text)); }

void RunLog::MarkDuration(int milliseconds, std::string_view label) {
  std::string text(label);
  text += ';';
  text += std::to_string(milliseconds);
  Append(Mark(text));
}

// INT_MAX stands for an absent value and is left out, so ("x", 1, INT_MAX, 3, INT_MAX) gives
// "x;1;3".
void RunLog::MarkValues(std::string_view label, int first, int second, int third, int fourth) {
  std::string text(label);
  for (int value : {first, second, third, fourth}) {
    if (value == INT_MAX) continue;
    text += ';';
    text += std::to_string(value);
  }
  Append(Mark(text));
}

// Only the low 32 bits of the 100 ns ticks are used. Their wrapped difference is read as signed
// and its absolute value divided by 10000, so start 0 and end 50000 give 5 ms, and so does the
// reverse order. The result is exact only while the true difference stays within ±2^31 ticks
// (about 214 s).
int RunLog::DurationMs(std::uint64_t startFileTime, std::uint64_t endFileTime) {
  const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(endFileTime) -
                                              static_cast<std::uint32_t>(startFileTime));
  return static_cast<int>(std::llabs(static_cast<long long>(diff)) / 10000);
}

// Append does not wake the writer, so a mark can wait up to one full sleep cycle before it reaches
// the file.
void RunLog::Append(std::string line) {
  platform::MutexLocker lock(queueLock_);
  queue_.push_back(std::move(line));
}

void RunLog::WriterLoop() {
  pthread_setname_np(pthread_self(), "RunLogWriter");
  for (;;) {
    WriteQueued();
    platform::MutexLocker lock(queueLock_);
    for (int step = 0; step < kSleepSteps && running_; ++step) wake_.wait_for(lock, kSleepStep);
    if (!running_) return;
  }
}

// The queue is swapped out under queueLock_ and written under fileLock_. Callers of Append
// therefore never wait on file I/O.
void RunLog::WriteQueued() {
  std::vector<std::string> lines;
  {
    platform::MutexLocker lock(queueLock_);
    lines.swap(queue_);
  }
  if (lines.empty()) return;
  platform::MutexLocker lock(fileLock_);
  // Opening for append never creates the folder: without it the lines are dropped.
  std::ofstream out(path_, std::ios::app | std::ios::binary);
  if (!out) return;
  for (const auto& line : lines) out << line << '\n';
  out.flush();
}

}  // namespace diag
