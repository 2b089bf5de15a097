// Test pictures drawn without the simulated camera: raw Bayer frames of a grid seen through the
// camera's optics, and preview scenes of a paper on a desk.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include <opencv2/core.hpp>

namespace ovgraphic_test {

// The optics of one camera as the correction chain undoes them, evaluated forward (raw pixel ->
// corrected frame) with OpenCV's own point undistortion.
struct Optics {
  int model = 7750;
  int lensVersion = 2;
  int subsampling = 4;  // 1, 2 or 4
  bool bordered = false;
  std::array<double, 8> corners{};
};

// Size of the raw picture (with border when bordered).
cv::Size RawSize(const Optics& optics);
// Nominal size of the corrected, quarter-turned frame at the optics' scale.
cv::Size CorrectedSize(const Optics& optics);
// Position in the corrected frame of a raw-picture position.
cv::Point2d CorrectedOf(const Optics& optics, cv::Point2d raw);
void CorrectedOfMany(const Optics& optics, std::vector<cv::Point2d>& points);

// Renders the raw Bayer picture of a flat scene given as grey value per corrected position;
// gains per mosaic position (G, R, B, G2) colour it as an unbalanced sensor would. The border
// is white as the service fills it.
cv::Mat RenderRaw(const Optics& optics, const std::function<double(cv::Point2d)>& scene,
                  std::array<double, 4> gains);

// Grey value of a grid of dark lines `pitch` apart (lines at multiples of the pitch).
double GridValue(cv::Point2d p, double pitch);

}  // namespace ovgraphic_test
