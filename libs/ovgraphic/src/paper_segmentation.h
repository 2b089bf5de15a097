// Finding a sheet of paper on a desk: the paper-likeness picture, the largest paper region and
// its four edges fitted to sub-pixel precision.
#pragma once

#include <array>
#include <vector>

#include <opencv2/core.hpp>

namespace ovgraphic {

// 8-bit picture that is high where a pixel looks like paper (bright and little saturated) and
// low on desks of any colour. A grey picture is taken as it is.
cv::Mat PaperFeature(const cv::Mat& image);

// PaperFeature(image)(region), made from the region and its one-pixel surround only: the
// full-resolution edge search reads narrow bands of a large picture.
cv::Mat PaperFeature(const cv::Mat& image, const cv::Rect& region);

struct PaperRegion {
  bool found = false;
  std::vector<cv::Point> contour;
  double area = 0;
  double threshold = 0;  // level separating paper from desk in the feature picture
};

// The largest bright region clearly set off from its surroundings, below `startLine`.
PaperRegion FindPaper(const cv::Mat& feature, int startLine, double minAreaFraction);

// Four corners (in convex order) of the region, each edge fitted to where the feature picture
// crosses the paper/desk level. False when the region is no quadrilateral.
bool FitQuadrilateral(const PaperRegion& region, const cv::Mat& feature,
                      std::array<cv::Point2d, 4>* corners);

// Corners in the order P1 top-right, P2 top-left, P3 bottom-left, P4 bottom-right.
std::array<cv::Point2d, 4> OrderCorners(const std::array<cv::Point2d, 4>& quad);

}  // namespace ovgraphic
