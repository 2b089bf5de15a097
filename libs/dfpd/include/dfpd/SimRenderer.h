// Renders what the simulated sensor reads: the desk scene through the camera's optics as an
// 8-bit Bayer mosaic.
#pragma once

#include <memory>

#include <opencv2/core.hpp>

#include "dfpd/CameraSetup.h"
#include "dfpd/SimScene.h"

namespace dfpd {

// Keeps rendered desk pictures and sampling grids between frames, so that only a change of
// scene or camera costs more than sampling. One renderer serves one thread at a time
// (thread-compatible); use one per thread.
class SimRenderer {
 public:
  SimRenderer();
  ~SimRenderer();
  SimRenderer(const SimRenderer&) = delete;
  SimRenderer& operator=(const SimRenderer&) = delete;

  // Full frame of the settings' readout window: CV_8UC1, OpenCV's Bayer GB order when the
  // window starts at even sensor coordinates offset from (112, 8) by even amounts.
  void RenderFull(const Scene& scene, const CameraSetup& setup, const SensorSettings& sensor,
                  cv::Mat& out);
  // Preview subsampled by 2 or 4 (window size / subsampling), same Bayer order.
  void RenderPreview(const Scene& scene, const CameraSetup& setup, const SensorSettings& sensor,
                     int subsampling, cv::Mat& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dfpd
