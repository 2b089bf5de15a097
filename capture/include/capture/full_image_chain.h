// The snapshot's geometric chain: raw 8-bit Bayer frame in, corrected 24-bit BGR full image of
// the document area out. Two implementations of the same geometry: the imaging library's region
// processing (the default) and the service's own step-by-step chain ("GraphicLib").
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

#include "ovgraphic/ovgraphic.h"

namespace core {
class DriverContext;
}  // namespace core
namespace diag {
class OVGlobalTimeMeasurement;
}  // namespace diag

namespace capture {

struct FullImageChainRequest {
  // 8-bit Bayer frame (normally 3664 x 2748), borrowed; the chain may balance it in place.
  cv::Mat raw;
  // 24-bit BGR image of the sensor region's size; the chain writes into its pixels.
  cv::Mat full;
  int model = 7750;
  int lensVersion = 1;        // the custom-settings block's, or 1 (data version not 1)
  bool useGraphicLib = false;  // the wide setting `UseGraphicLib` is 1
  int fastMode = 0;
  // Default trapezoid offsets, points 1 to 4, x then y.
  std::array<std::int16_t, 8> corners{};
  // White summits: red, green, blue, green2, grey.
  std::array<std::uint8_t, 5> calibration{};
  // Sensor region at full scale (left, top, width, height), already exchanged for 7755..7758.
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  // Lens-correction map of the frame size, or null (none loaded, or `LensCorrection2` not 1).
  // The caller holds the camera's lens-correction lock for the whole run.
  const cv::Mat* lensMap = nullptr;
  int brightness = 13;
  std::string debugFolder;
  const OVGraphicSection* geometrySection = nullptr;  // quality-station mode only
};

// Chooses and runs the chain for the request; returns the ten step durations in milliseconds
// in the library's order (the own chain fills the same slots).
std::array<double, 10> RunFullImageChain(core::DriverContext& context,
                                         const FullImageChainRequest& request);

// Time records 670 to 674 and 679 of one chain run, named by lens version.
void RecordChainTimes(diag::OVGlobalTimeMeasurement& times, int lensVersion,
                      const std::array<double, 10>& durations);

}  // namespace capture
