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
// Size of the corrected, quarter-turned frame at full scale (the trapezoid output, turned).
cv::Size CorrectedSize(const Optics& optics);
// Position in the corrected frame (full scale) of a raw-picture position.
cv::Point2d CorrectedOf(const Optics& optics, cv::Point2d raw);
void CorrectedOfMany(const Optics& optics, std::vector<cv::Point2d>& points);

// Renders the raw Bayer picture of a flat scene given as grey value per corrected position;
// gains per mosaic position (G, R, B, G2) colour it as an unbalanced sensor would. The border
// is white as the service fills it.
cv::Mat RenderRaw(const Optics& optics, const std::function<double(cv::Point2d)>& scene,
                  std::array<double, 4> gains);

// Grey value of a grid of dark lines `pitch` apart (lines at multiples of the pitch).
double GridValue(cv::Point2d p, double pitch, double halfWidth = 1.5);

}  // namespace ovgraphic_test

namespace ovgraphic_test {

// A preview-sized colour scene: papers lying on a desk under the camera's light.
struct Paper {
  cv::Point2d centre;  // preview pixels
  cv::Size2d size;     // preview pixels (width along the paper's top edge)
  double degrees = 0;  // rotation, positive = clockwise as seen (y down)
  cv::Scalar color{235, 238, 240};
  bool text = true;
};

struct Desk {
  cv::Size size{687, 916};
  cv::Scalar color{60, 80, 110};
  bool ledOn = true;
  double noise = 3.0;
  bool shadow = false;  // a soft shadow across one side of the scene
};

// Corners P1 top-right, P2 top-left, P3 bottom-left, P4 bottom-right of a paper.
std::array<cv::Point2d, 4> PaperCorners(const Paper& paper);

cv::Mat RenderDesk(const Desk& desk, const std::vector<Paper>& papers, unsigned seed);

}  // namespace ovgraphic_test
