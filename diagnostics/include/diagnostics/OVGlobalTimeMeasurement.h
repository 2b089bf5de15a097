// Step durations of one snapshot, kept under step numbers and written into the
// service configuration at the end of the snapshot.
//
// Thread-safety: used by one snapshot at a time; the calls lock anyway so that a
// reader of the configuration never sees a half-written set.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "json/SettingsStore.h"
#include "platform/mutex.h"

namespace diag {

class OVGlobalTimeMeasurement {
 public:
  struct Step {
    int number = 0;
    int value = 0;  // milliseconds; 0 for the descriptive entry 1
    std::string label;
  };

  // Writes through `settings` (by default the process's).
  explicit OVGlobalTimeMeasurement(config::SettingsStore& settings = config::ServiceSettings())
      : settings_(settings) {}

  void AddStep(int number, std::string_view label, int value);
  void ClearSteps();
  // For every step in order: "GlobalTimeMeasurement_<number, 4 digits>" = label "!" value;
  // then "GlobalTimeMeasurementTimestamp" = the local time. The steps stay.
  void FlushSteps();

  std::deque<Step> Steps() const;

  // "GlobalTimeMeasurement_0500" for 500.
  static std::string StepKey(int number);

 private:
  config::SettingsStore& settings_;
  mutable platform::Mutex lock_;
  std::deque<Step> steps_ VIDORA_GUARDED_BY(lock_);
};

inline constexpr const char* kGlobalTimeStampKey = "GlobalTimeMeasurementTimestamp";

}  // namespace diag
