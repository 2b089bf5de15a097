// Level counting and Otsu's split over a range of levels.
#include "otsu.h"

namespace ovgraphic {

Histogram256 CountLevels(const cv::Mat& picture) {
  CV_Assert(picture.type() == CV_8UC1);
  // Eight partial counts: neighbouring pixels of the same level would otherwise wait on each
  // other's increment of one counter, and on paper nearly all of them have the same level (four
  // still left a third of the time waiting).
  constexpr int kParts = 8;
  std::array<Histogram256, kParts> parts{};
  for (int y = 0; y < picture.rows; ++y) {
    const uint8_t* p = picture.ptr<uint8_t>(y);
    int x = 0;
    for (; x + kParts <= picture.cols; x += kParts)
      for (int k = 0; k < kParts; ++k) ++parts[k][p[x + k]];
    for (; x < picture.cols; ++x) ++parts[0][p[x]];
  }
  Histogram256 histogram{};
  for (int i = 0; i < 256; ++i)
    for (int k = 0; k < kParts; ++k) histogram[i] += parts[k][i];
  return histogram;
}

int OtsuLevel(const Histogram256& histogram, int from, int to) {
  double total = 0, sum = 0;
  for (int i = from; i < to; ++i) {
    total += histogram[i];
    sum += static_cast<double>(i) * histogram[i];
  }
  double best = -1, weightLow = 0, sumLow = 0;
  int level = from;
  for (int t = from; t < to; ++t) {
    weightLow += histogram[t];
    sumLow += static_cast<double>(t) * histogram[t];
    const double weightHigh = total - weightLow;
    if (weightLow == 0 || weightHigh == 0) continue;
    const double meanLow = sumLow / weightLow, meanHigh = (sum - sumLow) / weightHigh;
    const double between = weightLow * weightHigh * (meanLow - meanHigh) * (meanLow - meanHigh);
    if (between > best) {
      best = between;
      level = t;
    }
  }
  return level;
}

}  // namespace ovgraphic
