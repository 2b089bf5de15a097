// Multiplies the samples of a picture by a factor per pixel, as the brightness correction does.
#pragma once

#include <opencv2/core/mat.hpp>

namespace ovgraphic {

// Every sample v of pixel (x, y) of `picture` (8 bits, 1 or 3 channels) becomes
// saturate_cast<uint8_t>(v * gain(y, x)) with the product in single precision, rounded to the
// nearest integer (ties to even). `gain` is CV_32F of the picture's size. Rows are worked in
// parallel and several samples at a time; the result is the same bit for bit as one sample
// after the other. `eightLanes`: three-channel rows take eight float lanes where the processor
// has them (false keeps to four, for tests and comparisons).
void MultiplyByGain(cv::Mat& picture, const cv::Mat& gain, bool eightLanes = true);

}  // namespace ovgraphic
