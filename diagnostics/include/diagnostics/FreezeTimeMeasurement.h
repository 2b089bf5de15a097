// The three snapshot phase durations "TM_Freeze_01" to "TM_Freeze_03", kept in the
// service configuration when the setting "TimeMeasurement" is 1. A camera object
// holds one: construction decides (and marks the members -1), and after each
// snapshot's third phase StorePhaseDurations copies the driver log's stopwatches of
// the same names.
#pragma once

#include <array>

#include "json/SettingsStore.h"

namespace diag {

inline constexpr std::array<const char*, 3> kFreezePhaseLabels = {"TM_Freeze_01", "TM_Freeze_02",
                                                                  "TM_Freeze_03"};

// When "TimeMeasurement" is 1, marks the three durations as not measured (-1) and returns
// true; false and nothing written otherwise.
bool ResetFreezePhaseDurations(config::SettingsStore& settings);

class FreezeTimeMeasurement {
 public:
  explicit FreezeTimeMeasurement(config::SettingsStore& settings = config::ServiceSettings());

  bool Enabled() const { return enabled_; }
  // Starts and stops the driver-log stopwatch of phase 1..3 (nothing for other numbers).
  static void StartPhase(int phase);
  static void StopPhase(int phase);
  // Writes each phase's measured milliseconds (-1 when not measured) as decimal text,
  // when enabled; nothing otherwise.
  void StorePhaseDurations();

 private:
  config::SettingsStore& settings_;
  bool enabled_ = false;
};

}  // namespace diag
