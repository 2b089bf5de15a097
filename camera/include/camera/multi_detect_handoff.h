// What the preview processing hands the multi-document detection thread and takes back from it.
//
// Thread-safe: the acquire thread and the detection thread meet here in strict turn through the
// driver's request state (0 idle, 1 handed over, 2 results ready); the lock covers the rest.
#pragma once

#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "core/DriverContext.h"

namespace camera {

struct MultiDetectParameters {
  int filterMethod = 0;
  int threshold = 110;
  int levels = 30;
  int minimumArea = 18000;
  int maxCosine = 5;
  int approximationAccuracy = 2;
  bool largeFormat = false;
  bool drawErrorSquares = true;
  bool writeDebugImages = false;
};

// One per camera object; the multi-detection runner reaches it through the real camera.
class MultiDetectHandOff {
 public:
  std::mutex lock;
  cv::Mat input;                                    // guarded by lock
  MultiDetectParameters parameters;                 // guarded by lock
  std::vector<core::Quadrilateral> threadResult;    // guarded by lock; the thread's output
  std::vector<std::vector<cv::Point>> rejected;     // guarded by lock; debug overlay
  std::vector<std::vector<cv::Point>> manyCorners;  // guarded by lock; debug overlay
};

}  // namespace camera
