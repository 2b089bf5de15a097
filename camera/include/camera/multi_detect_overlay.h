// The shapes the multi-document detection rejected, drawn over the colour preview.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace camera {

// Rejected quadrilaterals in yellow, shapes of five to seven corners in red: outlined, and
// filled at 40 %. The shapes of a portrait picture come from the detector's reduced picture
// and are scaled up first. Nothing happens when both lists are empty.
void DrawMultiDetectOverlay(cv::Mat& picture, const std::vector<std::vector<cv::Point>>& rejected,
                            const std::vector<std::vector<cv::Point>>& manyCorners, bool landscape);

}  // namespace camera
