// Small helpers the snapshot phases share.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "camera/CCam_7750.h"
#include "camera/CameraTypes.h"
#include "platform/clock.h"

namespace capture {

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline int MillisecondsSince(std::int64_t startTicks) {
  return static_cast<int>((platform::PerformanceCounter() - startTicks) / 1'000'000);
}

// "S0000001.png" for ('S', 1).
inline std::string DemoFileName(char kind, int number) {
  char name[32];
  std::snprintf(name, sizeof name, "%c%07d.png", kind, number);
  return name;
}

// The document area on the sensor at full scale: left, top, width, height. The cut-off
// rectangle is given upright; the landscape-sensor models see it turned by a quarter.
struct SensorRegion {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

inline SensorRegion ReadSensorRegion(const camera::CutOffRectangle& rect, std::int32_t camType) {
  SensorRegion region{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
  if (camera::IsLandscapeSensorModel(camType) == 1) {
    std::swap(region.left, region.top);
    std::swap(region.width, region.height);
  }
  return region;
}

}  // namespace capture
