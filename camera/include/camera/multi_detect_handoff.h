// What the preview processing hands the multi-document detection thread and takes back from it.
//
// Thread-safe: the acquire thread and the detection thread meet here in strict turn through the
// driver's request state (0 idle, 1 handed over, 2 results ready); the lock covers the rest.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "core/DriverContext.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace camera {

struct MultiDetectParameters {
  int filterMethod = 0;
  int threshold = 110;
  int levels = 30;
  int minimumArea = 18000;
  int maxCosine = 5;
  int approximationAccuracy = 2;
  bool largeFormat = false;
  bool drawErrorSquares = false;
  bool writeDebugImages = false;
};

// One per camera object; the multi-detection runner reaches it through the real camera.
class MultiDetectHandOff {
 public:
  platform::Mutex lock;
  cv::Mat input VIDORA_GUARDED_BY(lock);
  MultiDetectParameters parameters VIDORA_GUARDED_BY(lock);
  std::vector<core::Quadrilateral> threadResult VIDORA_GUARDED_BY(lock);    // the thread's output
  std::vector<std::vector<cv::Point>> rejected VIDORA_GUARDED_BY(lock);     // debug overlay
  std::vector<std::vector<cv::Point>> manyCorners VIDORA_GUARDED_BY(lock);  // debug overlay
};

}  // namespace camera
