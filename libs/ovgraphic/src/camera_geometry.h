// Camera geometry: the constants of the correction chain per model and lens version, and the
// composed per-pixel map from a corrected region back into the raw frame.
#pragma once

#include <array>
#include <memory>

#include <opencv2/core.hpp>

namespace ovgraphic {

inline constexpr int kFrameWidth = 3664;  // sensor readout, full scale
inline constexpr int kFrameHeight = 2748;
inline constexpr int kBorderColumns = 256;  // white border around a raw frame, full scale
inline constexpr int kBorderRows = 192;

bool IsLandscapeSensorModel(int model);
bool IsMonochromeModel(int model);

enum class Chain { kLensVersion1, kTrapezoid };

// Everything the composed map depends on; equal keys give equal maps.
struct GeometryKey {
  Chain chain = Chain::kTrapezoid;
  int rawWidth = 0;
  int rawHeight = 0;
  bool landscape = false;
  int lensVersion = 2;
  std::array<double, 8> corners{};
  cv::Rect region;
  cv::Size output;

  bool operator==(const GeometryKey&) const = default;
};

// Fixed-point maps for cv::remap (CV_16SC2 + CV_16UC1).
struct RemapMaps {
  cv::Mat xy;
  cv::Mat fraction;
};

// Where the frame sits inside the raw picture and at which scale.
struct FrameLayout {
  double scale = 1.0;  // full-scale pixels per raw pixel (1, 2 or 4)
  cv::Point offset;    // top-left of the frame inside a bordered raw picture
  cv::Size inner;      // the frame without border
  bool bordered = false;
};

FrameLayout LayoutOfRaw(int rawWidth, int rawHeight);

// Nominal size of the corrected, quarter-turned frame at the raw's scale.
cv::Size NominalCorrectedSize(const FrameLayout& layout, bool landscape);

// Output rectangle of the corner trapezoid (full scale) on a frame of the given size.
cv::Rect TrapezoidRectangle(const std::array<double, 8>& corners, int frameWidth, int frameHeight);

// Builds the composed map: for each output pixel, the raw-picture position it comes from.
std::shared_ptr<const RemapMaps> BuildMaps(const GeometryKey& key);

// Cached BuildMaps; `built` tells whether the maps had to be made.
std::shared_ptr<const RemapMaps> MapsFor(const GeometryKey& key, bool* built);

// Float maps (for tests and tools): raw position of each output pixel.
void BuildFloatMaps(const GeometryKey& key, cv::Mat* mapX, cv::Mat* mapY);

}  // namespace ovgraphic
