// A driver backend for tests.
#include "RecordingBackend.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace testsupport {

void RecordingBackend::Set(const std::string& name, int value) {
  std::lock_guard lock(lock_);
  // Integers are stored as decimal text, so GetSettingInt and GetSettingText read one shared map.
  settings_[name] = std::to_string(value);
}

void RecordingBackend::SetText(const std::string& name, const std::string& text) {
  std::lock_guard lock(lock_);
  settings_[name] = text;
}

void RecordingBackend::SetFlag(const std::string& valueName, bool on) {
  std::lock_guard lock(lock_);
  // Flags are keyed by value name alone; ReadRegistryFlag ignores the key path.
  flags_[valueName] = on;
}

std::map<std::string, std::string> RecordingBackend::Settings() const {
  std::lock_guard lock(lock_);
  return settings_;
}

int RecordingBackend::GetSettingInt(std::string_view name, int defaultValue) {
  std::lock_guard lock(lock_);
  auto it = settings_.find(std::string(name));
  if (it == settings_.end()) return defaultValue;
  // strtol reads leading digits and stops at the first other character, e.g. "12ab" gives 12. Text
  // with no digits reads as 0 rather than the default.
  return static_cast<int>(std::strtol(it->second.c_str(), nullptr, 10));
}

std::string RecordingBackend::GetSettingText(std::string_view name) {
  std::lock_guard lock(lock_);
  auto it = settings_.find(std::string(name));
  // A missing name reads as an empty string.
  return it == settings_.end() ? std::string() : it->second;
}

void RecordingBackend::SetSettingInt(std::string_view name, int value) {
  // Delegates without taking lock_ here, because Set locks it and std::mutex is not recursive.
  // Locking twice would deadlock.
  Set(std::string(name), value);
}

void RecordingBackend::SetSettingText(std::string_view name, std::string_view text) {
  SetText(std::string(name), std::string(text));
}

void RecordingBackend::OpenDriverLog() {
  std::lock_guard lock(lock_);
  // Every open is counted, even while the log is already open, so LogOpenCount shows repeated
  // opens.
  logOpen_ = true;
  ++logOpens_;
}

void RecordingBackend::CloseDriverLog() {
  std::lock_guard lock(lock_);
  logOpen_ = false;
}

bool RecordingBackend::DriverLogOpen() {
  std::lock_guard lock(lock_);
  return logOpen_;
}

// Lines are kept even while the log is closed, so tests see lines written around
// start and stop too.
void RecordingBackend::LogText(std::string_view text) {
  std::lock_guard lock(lock_);
  log_.emplace_back(text);
}

void RecordingBackend::LogTextValue(int value, std::string_view text) {
  std::lock_guard lock(lock_);
  // The value is appended after the text, e.g. value 5 with text "count=" records "count=5".
  log_.push_back(std::string(text) + std::to_string(value));
}

void RecordingBackend::SetDriverLogging(bool on) {
  std::lock_guard lock(lock_);
  // The flag is only stored for LoggingOn(); it does not stop LogText or LogTextValue from
  // recording.
  loggingOn_ = on;
}

void RecordingBackend::TraceLog(std::string_view text) {
  std::lock_guard lock(lock_);
  trace_.emplace_back(text);
}

bool RecordingBackend::ReadRegistryFlag(std::string_view, std::string_view valueName) {
  std::lock_guard lock(lock_);
  auto it = flags_.find(std::string(valueName));
  // An unknown name reads as false.
  return it != flags_.end() && it->second;
}

void RecordingBackend::MarkTime(std::string_view label) {
  std::lock_guard lock(lock_);
  marks_.emplace_back(label);
}

void RecordingBackend::MarkDuration(int, std::string_view label) {
  std::lock_guard lock(lock_);
  // The duration is dropped and only the label kept, so MarkTime and MarkDuration lines mix in
  // marks_ in call order.
  marks_.emplace_back(label);
}

std::string RecordingBackend::BeginTimingEvent(int code) {
  std::lock_guard lock(lock_);
  // Ids count from 1 for each backend and survive ClearLines. The first BeginTimingEvent(7)
  // records "7;id1;s" and returns "id1".
  const std::string id = "id" + std::to_string(++nextEvent_);
  events_.push_back(std::to_string(code) + ";" + id + ";s");
  return id;
}

void RecordingBackend::EndTimingEvent(const std::string& id, int code) {
  std::lock_guard lock(lock_);
  events_.push_back(std::to_string(code) + ";" + id + ";e");
}

namespace {

// Each reporter holds the backend through a shared_ptr, so a reporter left with a worker keeps the
// backend it reports to alive.
class RecordingReporter final : public core::TimingReporter {
 public:
  explicit RecordingReporter(std::shared_ptr<RecordingBackend> backend)
      : backend_(std::move(backend)) {}
  std::string BeginEvent(int code) override { return backend_->BeginTimingEvent(code); }
  void EndEvent(const std::string& id, int code) override { backend_->EndTimingEvent(id, code); }

 private:
  std::shared_ptr<RecordingBackend> backend_;
};

}  // namespace

std::unique_ptr<core::TimingReporter> RecordingBackend::MakeTimingReporter() {
  // shared_from_this needs the backend to be owned by a shared_ptr, as the fixture's make_shared
  // does. Without one, C++17 throws std::bad_weak_ptr.
  return std::make_unique<RecordingReporter>(shared_from_this());
}

// The accessors return copies taken under the lock, so a test can read them while driver threads
// keep writing.
std::vector<std::string> RecordingBackend::Log() const {
  std::lock_guard lock(lock_);
  return log_;
}

std::vector<std::string> RecordingBackend::Trace() const {
  std::lock_guard lock(lock_);
  return trace_;
}

std::vector<std::string> RecordingBackend::Marks() const {
  std::lock_guard lock(lock_);
  return marks_;
}

std::vector<std::string> RecordingBackend::Events() const {
  std::lock_guard lock(lock_);
  return events_;
}

int RecordingBackend::CountLog(const std::string& line) const {
  std::lock_guard lock(lock_);
  // Only whole lines that match exactly are counted.
  return static_cast<int>(std::count(log_.begin(), log_.end(), line));
}

int RecordingBackend::CountTrace(const std::string& line) const {
  std::lock_guard lock(lock_);
  return static_cast<int>(std::count(trace_.begin(), trace_.end(), line));
}

// Settings, flags, the log-open state and the counters survive this call.
void RecordingBackend::ClearLines() {
  std::lock_guard lock(lock_);
  log_.clear();
  trace_.clear();
  marks_.clear();
  events_.clear();
}

bool RecordingBackend::LoggingOn() const {
  std::lock_guard lock(lock_);
  return loggingOn_;
}

int RecordingBackend::LogOpenCount() const {
  std::lock_guard lock(lock_);
  return logOpens_;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked at least once, even with a zero timeout. The deadline is only looked
  // at after a failed check, and it returns true as soon as the condition holds.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testsupport
