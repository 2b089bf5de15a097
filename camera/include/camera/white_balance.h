// Automatic white balance of raw Bayer pictures: the factor triple of the four mosaic phases and
// the table rewrite that applies it.
//
// Free functions without state; reentrant. The camera chooses the triple (from the picture itself
// or from the reference-card history) and calls ApplyWhiteBalance.
#pragma once

#include <array>

#include <opencv2/core/mat.hpp>

namespace camera::white_balance {

// (fa, fb, fc) = (S00 / S10, S00 / S11, S00 / S01) where Src is the sum of the pixels in rows of
// parity r and columns of parity c. A phase that sums to 0 gives the factor 1 (nothing to scale).
using Triple = std::array<double, 3>;
Triple BayerFactors(const cv::Mat& raw);

// In place on an 8-bit one-channel mosaic: even rows, odd columns through fa; odd rows, odd
// columns through fb; odd rows, even columns through fc; even rows, even columns unchanged. Each
// table entry is floor(f x i) capped at 255.
void ApplyWhiteBalance(cv::Mat& raw, const Triple& factors);

// The flash-picture correction of fa and fc on sixth-generation cameras.
Triple FlashCorrected(const Triple& factors);

}  // namespace camera::white_balance
