// Hands the preview's histograms to the histogram monitor while it is shown.
#pragma once

namespace camera {

class CCam_7750;

// While MonitorVisible is set: builds the monitor's histogram (and the preview histogram,
// for as long as the brightness loop does not build it) from the last raw preview and hands
// camera type, brightness sent and both histograms over; returns when the monitor has drawn
// them. Acquire thread only, after a frame was processed.
void HandHistogramsToMonitor(CCam_7750& camera);

}  // namespace camera
