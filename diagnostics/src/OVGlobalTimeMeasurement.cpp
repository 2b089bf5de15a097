// Snapshot step durations written into the service configuration.
#include "diagnostics/OVGlobalTimeMeasurement.h"

#include <cstdio>

#include "diagnostics/time_stamps.h"
#include "platform/mutex.h"

namespace diag {

void OVGlobalTimeMeasurement::AddStep(int number, std::string_view label, int value) {
  platform::MutexLocker lock(lock_);
  steps_.push_back(Step{number, value, std::string(label)});
}

void OVGlobalTimeMeasurement::ClearSteps() {
  platform::MutexLocker lock(lock_);
  steps_.clear();
}

// Numbers are zero-padded to four digits: 7 gives "GlobalTimeMeasurement_0007", while 12345 keeps
// all five digits.
std::string OVGlobalTimeMeasurement::StepKey(int number) {
  char text[40];
  std::snprintf(text, sizeof text, "GlobalTimeMeasurement_%04d", number);
  return text;
}

// Each step is written as "label!value", so label "Init" with value 250 gives "Init!250". Flushing
// does not clear the steps, and a step number added twice ends with the later value. The time
// stamp is written after all the steps.
void OVGlobalTimeMeasurement::FlushSteps() {
  platform::MutexLocker lock(lock_);
  for (const Step& step : steps_) {
    settings_.SetSettingText(StepKey(step.number), step.label + "!" + std::to_string(step.value));
  }
  settings_.SetSettingText(kGlobalTimeStampKey, FormatSettingsStamp(LocalTimeNow()));
}

// Returns a copy taken under the lock, so callers can read it while other threads add steps.
std::deque<OVGlobalTimeMeasurement::Step> OVGlobalTimeMeasurement::Steps() const {
  platform::MutexLocker lock(lock_);
  return steps_;
}

}  // namespace diag
