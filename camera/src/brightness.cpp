// Exposure arithmetic of the brightness steps and the adaptation files.
#include "camera/brightness.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/log.h"

namespace camera::brightness {

// Exposure is twice frequency times step, doubled again with prime light, and never below 100.
// Frequency 50 and step 3 give 300, or 600 with prime light. Frequency 10 and step 2 give 40,
// which is raised to 100.
int NewModeExposure(int frequency, int step, int primeLight) {
  int exposure = 2 * frequency * step;
  if (primeLight > 0) exposure *= 2;
  return std::max(exposure, 100);
}

int NewModeGain(int primeLight) { return primeLight > 0 ? 0x1070 : 0x1040; }

// Counts every 8-bit sample of all channels into 256 levels, then derives the mean level and the
// white point. An empty or non-8-bit picture returns default statistics.
PreviewStatistics MeasurePreview(const cv::Mat& raw) {
  PreviewStatistics statistics;
  if (raw.empty() || raw.depth() != CV_8U) return statistics;
  const cv::Mat flat = raw.reshape(1);
  // Four partial counts: neighbouring samples of the same level would otherwise wait on each
  // other's increment of one counter.
  std::array<std::array<std::uint64_t, 256>, 4> parts{};
  for (int y = 0; y < flat.rows; ++y) {
    const std::uint8_t* row = flat.ptr<std::uint8_t>(y);
    int x = 0;
    for (; x + 4 <= flat.cols; x += 4) {
      ++parts[0][row[x]];
      ++parts[1][row[x + 1]];
      ++parts[2][row[x + 2]];
      ++parts[3][row[x + 3]];
    }
    // Columns left after the groups of four go into the first partial count, so each sample is
    // counted exactly once.
    for (; x < flat.cols; ++x) ++parts[0][row[x]];
  }
  std::array<std::uint64_t, 256> histogram{};
  for (int g = 0; g < 256; ++g)
    histogram[g] = parts[0][g] + parts[1][g] + parts[2][g] + parts[3][g];
  std::uint64_t sum = 0;
  const std::uint64_t count = flat.total();
  for (int g = 0; g < 256; ++g) sum += histogram[g] * static_cast<std::uint64_t>(g);
  statistics.mean = static_cast<int>(sum / count);
  // "More than 0.5 %" compared in integers: 200 x above > count.
  std::uint64_t above = 0;
  statistics.whitePoint = 255;
  // Scans down from 255 for the first level where the samples at or above it exceed 0.5% of all
  // samples. With 10000 samples that needs 51 of them. The result is never below 20.
  for (int g = 255; g >= 0; --g) {
    above += histogram[g];
    if (200 * above > count) {
      statistics.whitePoint = std::max(g, 20);
      break;
    }
  }
  return statistics;
}

// Scales the picture in place so its white point lands at 180: a white point of 240 gives factor
// 0.75. A non-positive mean or white point leaves the picture unchanged and returns 1. convertTo
// saturates results to 0..255.
double NormalisePreview(cv::Mat& raw, const PreviewStatistics& statistics) {
  if (statistics.mean <= 0 || statistics.whitePoint <= 0) return 1.0;
  const double factor = 180.0 / statistics.whitePoint;
  raw.convertTo(raw, -1, factor);
  return factor;
}

// Thresholds are checked from the top down. 205 gives -10, 160 gives -2, 120 gives -1, 40 gives +2
// and 60 gives +1. Values from 70 to 110 keep the step.
StepChange WhitePointStep(int whitePoint) {
  if (whitePoint > 200) return {-10, true};
  if (whitePoint > 170) return {-4, true};
  if (whitePoint > 150) return {-2, true};
  if (whitePoint > 110) return {-1, false};
  if (whitePoint < 50) return {2, true};
  if (whitePoint < 70) return {1, false};
  return {};
}

// A zero change returns step unchanged, even when it lies out of range. Otherwise a result below 2
// becomes kMinStep and anything above kMaxStep is capped: step 3 with change -2 gives kMinStep.
int ApplyStepChange(int step, int change) {
  if (change == 0) return step;
  const int next = step + change;
  if (next < 2) return kMinStep;
  return std::min(next, kMaxStep);
}

// Builds two tables of 28 steps; WriteFlashExposure takes index 1 for landscape sensor models.
// Table 0 uses exposure 100 for steps 0 to 4, 500 up to 8, 1000 up to 25, and 1500 for 26 and 27.
// Table 1 uses 100 up to step 4, then 1000.
std::array<FlashTables, 2> DefaultFlashTables() {
  std::array<FlashTables, 2> tables;
  for (int i = 0; i < 28; ++i) {
    tables[0].exposure[i] = i <= 4 ? 100 : i <= 8 ? 500 : i <= 25 ? 1000 : 1500;
    tables[1].exposure[i] = i <= 4 ? 100 : 1000;
  }
  tables[0].gain = {6208, 6208, 6217, 6240, 6252, 4198, 4208, 4222, 6217, 4176,
                    4190, 4201, 4216, 6209, 6219, 6229, 6241, 6257, 6266, 6271,
                    7240, 7236, 6261, 6263, 6265, 6256, 6260, 7423};
  tables[1].gain = {4174, 4174, 6217, 6240, 6252, 4180, 4160, 4165, 4176, 4188,
                    4201, 4216, 6216, 6230, 6241, 6251, 6258, 7241, 7249, 7260,
                    7262, 7271, 7275, 7290, 7285, 7365, 7295, 7295};
  return tables;
}

// Reads whitespace-separated words, each of which must be wholly an integer. A bad word, a stream
// error, or a count not listed in counts rejects the whole file. A missing file gives nullopt
// without a warning.
std::optional<std::vector<int>> ReadAdaptationFile(const std::filesystem::path& file,
                                                   std::initializer_list<int> counts) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::vector<int> values;
  std::string word;
  while (in >> word) {
    int value = 0;
    const char* end = word.data() + word.size();
    const auto [next, error] = std::from_chars(word.data(), end, value);
    if (error != std::errc() || next != end) {
      VLOG(Camera, Warning) << file << ": '" << word << "' is not an integer; file ignored";
      return std::nullopt;
    }
    values.push_back(value);
  }
  if (in.bad()) return std::nullopt;
  const int count = static_cast<int>(values.size());
  if (std::find(counts.begin(), counts.end(), count) == counts.end()) {
    VLOG(Camera, Warning) << file << " holds " << count << " numbers; file ignored";
    return std::nullopt;
  }
  return values;
}

}  // namespace camera::brightness
