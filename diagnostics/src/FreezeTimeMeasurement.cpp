// Snapshot phase durations in the service configuration.
#include "diagnostics/FreezeTimeMeasurement.h"

#include <string>

#include "diagnostics/driver_log.h"

namespace diag {

// Resets only when the "TimeMeasurement" setting is exactly 1. Each phase label is then set to
// "-1", so durations left from an earlier run cannot be mistaken for new ones.
bool ResetFreezePhaseDurations(config::SettingsStore& settings) {
  if (settings.GetSettingInt("TimeMeasurement", 0) != 1) return false;
  for (const char* label : kFreezePhaseLabels) settings.SetSettingText(label, "-1");
  return true;
}

// enabled_ is fixed here, so a later change to "TimeMeasurement" has no effect on this object.
FreezeTimeMeasurement::FreezeTimeMeasurement(config::SettingsStore& settings)
    : settings_(settings), enabled_(ResetFreezePhaseDurations(settings)) {}

// Phase 1..3 selects label 0..2, and any other number is ignored. The timers live in the driver
// log, so they do nothing while it is closed.
void FreezeTimeMeasurement::StartPhase(int phase) {
  if (phase >= 1 && phase <= 3) DriverLogTimerStart(kFreezePhaseLabels[phase - 1]);
}

void FreezeTimeMeasurement::StopPhase(int phase) {
  if (phase >= 1 && phase <= 3) DriverLogTimerStop(kFreezePhaseLabels[phase - 1]);
}

// With no driver log open, each duration reads as -1 and is stored as "-1".
void FreezeTimeMeasurement::StorePhaseDurations() {
  if (!enabled_) return;
  for (const char* label : kFreezePhaseLabels) {
    settings_.SetSettingText(label, std::to_string(DriverLogTimerDuration(label)));
  }
}

}  // namespace diag
