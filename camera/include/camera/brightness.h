// Exposure arithmetic of the brightness steps: register values, the preview's white point and
// normalisation, the white-point loop's step, the flash tables and the adaptation files.
//
// Free functions without state; the camera object keeps the step and the tables.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace camera::brightness {

inline constexpr int kMinStep = 1;
inline constexpr int kMaxStep = 60;
inline constexpr int kDefaultStep = 13;

// New mode: 2 x frequency x step, doubled with prime light, at least 100.
int NewModeExposure(int frequency, int step, int primeLight);
// New mode: 0x1070 with prime light, else 0x1040.
int NewModeGain(int primeLight);

struct PreviewStatistics {
  int mean = 0;        // integer mean grey
  int whitePoint = 0;  // highest level with more than 0.5 % of the pixels at or above it
};

// On an 8-bit picture of any channel count (the raw Bayer preview has one).
PreviewStatistics MeasurePreview(const cv::Mat& raw);
// Multiplies `raw` in place by 180 / white point (1.0 when the mean is 0 or below), saturating;
// returns the factor.
double NormalisePreview(cv::Mat& raw, const PreviewStatistics& statistics);

struct StepChange {
  int change = 0;
  bool changing = false;  // a large correction: the published brightness status is -1
};
StepChange WhitePointStep(int whitePoint);
// The step after a change, kept in 1..60.
int ApplyStepChange(int step, int change);

// Flash exposure and gain per brightness step, entries 0..27.
struct FlashTables {
  std::array<std::int16_t, 28> exposure{};
  std::array<std::int16_t, 28> gain{};
};
// The first pair (index 0) and the landscape-sensor pair (index 1) as built at construction.
std::array<FlashTables, 2> DefaultFlashTables();

// All whitespace-separated decimal integers of a text file, when their count is one of
// `counts`; nothing for a missing or unreadable file, a word that is not an integer, or another
// count.
std::optional<std::vector<int>> ReadAdaptationFile(const std::filesystem::path& file,
                                                   std::initializer_list<int> counts);

}  // namespace camera::brightness
