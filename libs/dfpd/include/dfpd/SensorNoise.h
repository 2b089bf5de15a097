// The simulated sensor's noise, added to a noise-free picture.
#pragma once

#include <array>
#include <cstdint>

#include <opencv2/core.hpp>

namespace dfpd {

// Standard deviation of the noise per noise-free level 0..256: read noise grows with the gain,
// shot noise with the level.
using NoiseSigma = std::array<float, 257>;
NoiseSigma NoiseSigmaFor(double noise, double gain);

// Rows [y0, y1) of `clean` (CV_32F) with noise, rounded into `out` (CV_8UC1, same size). A row's
// noise depends only on the frame's seed and the row's number, so rows can be made in any order
// and on any thread. `wide` lets processors with eight-lane vectors work on eight rows at once;
// both ways give the same bytes.
void AddSensorNoise(const cv::Mat& clean, int y0, int y1, std::uint64_t seed,
                    const NoiseSigma& sigma, cv::Mat& out, bool wide = true);

// One row of it, for pictures made row by row.
void AddSensorNoiseRow(const float* clean, int width, int y, std::uint64_t seed,
                       const NoiseSigma& sigma, std::uint8_t* out);

}  // namespace dfpd
