// OpenCV's Gaussian adaptive threshold (binary, maximum 255) computed in one pass over cache-sized
// column tiles: the same float operations in the same order as OpenCV 4's AVX2 separable filter,
// so the mask is the same bit for bit, without the picture-sized float copies OpenCV makes.
//
// The first call for a block size compares the fast pass with OpenCV on a probe picture; when a
// single value differs (another OpenCV build, another processor) every call for that block size
// takes OpenCV's own path. Which path is taken is logged once. Thread-safe.
#pragma once

#include <opencv2/core/mat.hpp>

namespace core {

// The mask of rows [rowOffset, rowOffset + out.rows) of `grey` (8 bits, one channel), thresholded
// as a picture of its own: what cv::adaptiveThreshold(grey, ..., 255, ADAPTIVE_THRESH_GAUSSIAN_C,
// THRESH_BINARY, blockSize, offset) gives in those rows. `out` must already have that many rows
// and grey's columns (8 bits, one channel) and must not share grey's pixels. `blockSize` is odd
// and at least 3.
void GaussianThresholdRows(const cv::Mat& grey, int rowOffset, int blockSize, double offset,
                           cv::Mat& out);

// The same threshold through OpenCV's own blur (float copy, cv::GaussianBlur, rounding).
void GaussianThresholdRowsOpenCv(const cv::Mat& grey, int rowOffset, int blockSize, double offset,
                                 cv::Mat& out);

// Whether GaussianThresholdRows takes the fast pass for `blockSize` on this machine (runs the
// first-use check when it has not run yet).
bool GaussianThresholdIsFast(int blockSize);

}  // namespace core
