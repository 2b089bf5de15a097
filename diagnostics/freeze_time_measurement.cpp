// Snapshot phase durations in the service configuration.
#include "diagnostics/freeze_time_measurement.h"

#include <string>

#include "diagnostics/driver_log.h"

namespace diag {

// Keeps the three snapshot phase durations in the settings when "TimeMeasurement" is 1:
// construction marks each label -1, StartPhase and StopPhase run the driver-log stopwatches of the
// same labels, and StorePhaseDurations later copies their durations.
FreezeTimeMeasurement::FreezeTimeMeasurement(SettingsAccess& settings)
    : settings_(settings), enabled_(settings.GetSettingInt("TimeMeasurement", 0) == 1) {
  if (!enabled_) return;
  for (const char* label : kFreezePhaseLabels) settings_.SetSettingText(label, "-1");
}

void FreezeTimeMeasurement::StartPhase(int phase) {
  // Phase 1 maps to kFreezePhaseLabels[0], so numbers outside 1..3 are ignored rather than
  // indexing past the array.
  if (phase >= 1 && phase <= 3) DriverLogTimerStart(kFreezePhaseLabels[phase - 1]);
}

void FreezeTimeMeasurement::StopPhase(int phase) {
  if (phase >= 1 && phase <= 3) DriverLogTimerStop(kFreezePhaseLabels[phase - 1]);
}

void FreezeTimeMeasurement::StorePhaseDurations() {
  if (!enabled_) return;
  for (const char* label : kFreezePhaseLabels) {
    // A stopwatch that was never started, or a closed driver log, yields -1, which is written as
    // "-1".
    settings_.SetSettingText(label, std::to_string(DriverLogTimerDuration(label)));
  }
}

}  // namespace diag
