// Automatic white balance of raw Bayer pictures.
#include "camera/white_balance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace camera::white_balance {

// Sums each of the four Bayer positions by row and column parity and divides the sum for position
// (0,0) by each of the others. For example, sums of 1000 and 500 give 2.0. On an odd width the
// last column counts as even, a zero sum gives 1.0, and any input other than 8-bit single-channel
// gives neutral factors.
Triple BayerFactors(const cv::Mat& raw) {
  // [row parity][column parity]
  std::uint64_t sums[2][2] = {};
  if (raw.empty() || raw.type() != CV_8UC1) return {1.0, 1.0, 1.0};
  for (int y = 0; y < raw.rows; ++y) {
    const std::uint8_t* row = raw.ptr<std::uint8_t>(y);
    std::uint64_t even = 0, odd = 0;
    int x = 0;
    for (; x + 1 < raw.cols; x += 2) {
      even += row[x];
      odd += row[x + 1];
    }
    if (x < raw.cols) even += row[x];
    sums[y & 1][0] += even;
    sums[y & 1][1] += odd;
  }
  const double s00 = static_cast<double>(sums[0][0]);
  auto ratio = [s00](std::uint64_t other) {
    return other == 0 ? 1.0 : s00 / static_cast<double>(other);
  };
  // The order is (0,1), then (1,1), then (1,0).
  return {ratio(sums[0][1]), ratio(sums[1][1]), ratio(sums[1][0])};
}

void ApplyWhiteBalance(cv::Mat& raw, const Triple& factors) {
  if (raw.empty() || raw.type() != CV_8UC1) return;
  std::array<std::array<std::uint8_t, 256>, 3> tables;
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < 256; ++i) {
      // For example, a factor of 1.5 at 200 gives 300, which is clamped to 255.
      const double value = std::floor(factors[t] * i);
      tables[t][i] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
    }
  }
  const auto& fa = tables[0];
  const auto& fb = tables[1];
  const auto& fc = tables[2];
  for (int y = 0; y < raw.rows; ++y) {
    std::uint8_t* row = raw.ptr<std::uint8_t>(y);
    // Position (0,0) stays as the reference, and each other position is scaled by the factor that
    // was measured for it.
    if ((y & 1) == 0) {
      for (int x = 1; x < raw.cols; x += 2) row[x] = fa[row[x]];
    } else {
      for (int x = 0; x < raw.cols; x += 2) row[x] = fc[row[x]];
      for (int x = 1; x < raw.cols; x += 2) row[x] = fb[row[x]];
    }
  }
}

Triple FlashCorrected(const Triple& factors) {
  Triple out = factors;
  const double fa = factors[0];
  const double fc = factors[2];
  // Only the first and third factors change. A first factor of 1.0 becomes about 1.2.
  out[0] = fa * ((0.33333 - (10 * fa - 10) * 0.33333 / 6) * 6 + 10) / 10;
  out[2] = fc * (((1 - (fc - 1.1) / 0.47) * 0.3614 - 0.638) * 0.47 + 1.1);
  return out;
}

}  // namespace camera::white_balance
