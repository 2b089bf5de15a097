// The imaging library's first document detector and document binarizer, the reference the
// benchmarks and the quality comparison measure the present ones against.
#pragma once

#include <array>

#include <opencv2/core.hpp>

namespace legacy {

// Corners of the largest bright region in the order top-right, top-left, bottom-left,
// bottom-right; false when none was found.
bool DetectDocument(const cv::Mat& bgr, std::array<cv::Point2d, 4>* corners);

// Black (0) and white (255) picture of a grey page; `strength` is the picture's white level.
cv::Mat BinarizeDocument(const cv::Mat& gray, int strength);

}  // namespace legacy
