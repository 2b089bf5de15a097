// A driver backend for tests: settings from a map, every log and trace line recorded.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Backend.h"

namespace testsupport {

// enable_shared_from_this lets MakeTimingReporter give each reporter a shared reference, so the
// backend must be created through make_shared.
class RecordingBackend : public core::Backend,
                         public std::enable_shared_from_this<RecordingBackend> {
 public:
  // Test-side setters: Set stores the value as decimal text in the same map the driver-side
  // Get/SetSetting methods use.
  void Set(const std::string& name, int value);
  void SetText(const std::string& name, const std::string& text);
  // These flags are what ReadRegistryFlag answers.
  void SetFlag(const std::string& valueName, bool on);
  std::map<std::string, std::string> Settings() const;

  int GetSettingInt(std::string_view name, int defaultValue) override;
  std::string GetSettingText(std::string_view name) override;
  void SetSettingInt(std::string_view name, int value) override;
  void SetSettingText(std::string_view name, std::string_view text) override;
  void OpenDriverLog() override;
  void CloseDriverLog() override;
  bool DriverLogOpen() override;
  void LogText(std::string_view text) override;
  void LogTextValue(int value, std::string_view text) override;
  void SetDriverLogging(bool on) override;
  void TraceLog(std::string_view text) override;
  bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName) override;
  void MarkTime(std::string_view label) override;
  void MarkDuration(int milliseconds, std::string_view label) override;
  std::unique_ptr<core::TimingReporter> MakeTimingReporter() override;
  // What the reporters made by this backend reported: "code;id;s" and "code;id;e".
  std::string BeginTimingEvent(int code);
  void EndTimingEvent(const std::string& id, int code);

  // Each accessor returns a copy taken under lock_.
  std::vector<std::string> Log() const;
  std::vector<std::string> Trace() const;
  std::vector<std::string> Marks() const;
  std::vector<std::string> Events() const;
  // These count only exact, whole-line matches.
  int CountLog(const std::string& line) const;
  int CountTrace(const std::string& line) const;
  void ClearLines();
  bool LoggingOn() const;
  int LogOpenCount() const;

 private:
  // One mutex guards every field below. It is mutable so the const accessors can lock it.
  mutable std::mutex lock_;
  std::map<std::string, std::string> settings_;
  std::map<std::string, bool> flags_;
  std::vector<std::string> log_;
  std::vector<std::string> trace_;
  std::vector<std::string> marks_;
  std::vector<std::string> events_;
  bool logOpen_ = false;
  // Logging starts switched on.
  bool loggingOn_ = true;
  int logOpens_ = 0;
  // Pre-incremented for each new event, so the first id is "id1".
  int nextEvent_ = 0;
};

// Polls `condition` every 10 ms until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace testsupport
