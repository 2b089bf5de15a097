// The multi-document detection's debug overlay on the colour preview.
#include "camera/multi_detect_overlay.h"

#include <opencv2/imgproc.hpp>

namespace camera {

// Outlines rejected shapes in yellow and many-corner shapes in red on the picture, and fills them
// on a copy. The picture is then blended 60% with 40% of the copy, which gives a translucent fill.
// Outside landscape, points are scaled by 916/795 in integers: (795, 100) becomes (916, 115).
void DrawMultiDetectOverlay(cv::Mat& picture, const std::vector<std::vector<cv::Point>>& rejected,
                            const std::vector<std::vector<cv::Point>>& manyCorners,
                            bool landscape) {
  if (picture.empty() || (rejected.empty() && manyCorners.empty())) return;
  cv::Mat filled = picture.clone();
  auto draw = [&](const std::vector<std::vector<cv::Point>>& shapes, const cv::Scalar& colour) {
    // Each shape is taken by value, so the scaling never alters the caller's points.
    for (std::vector<cv::Point> shape : shapes) {
      if (shape.empty()) continue;
      if (!landscape) {
        for (cv::Point& p : shape) p = {p.x * 916 / 795, p.y * 916 / 795};
      }
      cv::polylines(picture, shape, true, colour, 2, cv::LINE_AA);
      cv::fillPoly(filled, std::vector<std::vector<cv::Point>>{shape}, colour);
    }
  };
  draw(rejected, cv::Scalar(0, 255, 255));
  draw(manyCorners, cv::Scalar(0, 0, 255));
  cv::addWeighted(picture, 0.6, filled, 0.4, 0.0, picture);
}

}  // namespace camera
