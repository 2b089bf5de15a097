// Otsu's split of an 8-bit picture, from a histogram counted once: the detectors try several
// splits of the same picture (below and above the first one), and counting the pixels again for
// each of them cost more than the splits themselves.
#pragma once

#include <array>
#include <cstdint>

#include <opencv2/core.hpp>

namespace ovgraphic {

using Histogram256 = std::array<uint32_t, 256>;

// Pixel counts per level of an 8-bit one-channel picture.
Histogram256 CountLevels(const cv::Mat& picture);

// The level that splits the bins [from, to) into the two classes with the largest variance
// between them; `from` when every pixel of that range lies in one bin.
int OtsuLevel(const Histogram256& histogram, int from, int to);

}  // namespace ovgraphic
