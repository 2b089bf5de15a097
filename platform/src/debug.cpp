// The debug channel (journal at debug priority), beeps and the system log.
#include "platform/debug.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace platform {

namespace {

// The identifier every SystemLog entry carries in the journal; DebugOutput lines are sent without
// one, so the two kinds can be told apart.
constexpr const char* kSystemLogIdentifier = "OV_vidora_service";

// Read and written with relaxed ordering because it is a lone flag that guards no other data; only
// SetSystemLogToStdout changes it.
std::atomic<bool> systemLogToStdout{false};

// Strips every trailing CR and LF, e.g. "done\r\n" becomes "done", because WriteLine and the
// stdout path each add exactly one newline of their own.
std::string_view WithoutTrailingNewline(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Only the exact text "1" turns on the stderr copy; "true" or "yes" do not. The variable is read
// on every call, so it may change while the program runs.
bool DebugToStderr() {
  const char* flag = std::getenv("VIDORA_DEBUG");
  return flag != nullptr && std::strcmp(flag, "1") == 0;
}

// One write() per line so that lines of several threads do not interleave.
void WriteLine(int fd, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    // A failed or zero-byte write drops the rest of the line rather than retrying.
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

// Caps the length given to the journal's "%.*s" at 1 MiB (1 << 20 bytes), which also keeps it
// inside the int that the precision argument needs.
int JournalLength(std::string_view text) {
  return static_cast<int>(std::min<std::size_t>(text.size(), 1 << 20));
}

}  // namespace

void DebugOutput(std::string_view text) {
  text = WithoutTrailingNewline(text);
  // Fails quietly when no journal is running (containers, test machines).
  sd_journal_print(LOG_DEBUG, "%.*s", JournalLength(text), text.data());
  if (DebugToStderr()) WriteLine(STDERR_FILENO, text);
}

void Beep(unsigned frequencyHz, unsigned durationMs) {
  DebugOutput("beep " + std::to_string(frequencyHz) + " Hz " + std::to_string(durationMs) + " ms");
  // Beep only logs the request and then sleeps for its duration, so the caller is held as long as
  // a real tone would last.
  std::this_thread::sleep_for(std::chrono::milliseconds(durationMs));
}

void SystemLog(LogSeverity severity, std::string_view text) {
  text = WithoutTrailingNewline(text);
  if (systemLogToStdout.load(std::memory_order_relaxed)) {
    // Keeps the text, newline and flush of one message together when several threads log at once.
    static std::mutex stdoutLock;
    std::lock_guard lock(stdoutLock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return;
  }
  // Any severity other than warning or error is logged at LOG_INFO.
  int priority = LOG_INFO;
  if (severity == LogSeverity::kWarning) priority = LOG_WARNING;
  if (severity == LogSeverity::kError) priority = LOG_ERR;
  sd_journal_send("MESSAGE=%.*s", JournalLength(text), text.data(), "PRIORITY=%i", priority,
                  "SYSLOG_IDENTIFIER=%s", kSystemLogIdentifier, nullptr);
}

void SetSystemLogToStdout(bool toStdout) {
  systemLogToStdout.store(toStdout, std::memory_order_relaxed);
}

}  // namespace platform
