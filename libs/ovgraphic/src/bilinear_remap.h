// Bilinear remap of 8-bit three-channel pictures through fixed-point maps (whole positions in
// CV_16SC2, fractions in CV_16UC1, as cv::convertMaps makes them) with a black constant border.
#pragma once

#include <opencv2/core.hpp>

namespace ovgraphic {

// The same bytes as cv::remap(src, dst, xy, fraction, INTER_LINEAR, BORDER_CONSTANT, 0), on
// vector code where the processor has AVX2 and the vector code has reproduced OpenCV's result on
// probe pictures at first use; otherwise through cv::remap itself. `dst` is made xy's size.
void RemapBgrLinear(const cv::Mat& src, const cv::Mat& xy, const cv::Mat& fraction, cv::Mat& dst);

// Whether the vector code is in use (for tests and logs).
bool BgrRemapIsOwn();

// The vector code without the first-use check (tests compare it with cv::remap).
bool RemapBgrLinearOwn(const cv::Mat& src, const cv::Mat& xy, const cv::Mat& fraction,
                       cv::Mat& dst);

}  // namespace ovgraphic
