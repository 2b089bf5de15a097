// OpenCV's worker pool synchronises inside the uninstrumented libopencv_core, so ThreadSanitizer
// sees every parallel loop's hand-over as a race (and slows to a crawl printing them). Under TSan
// the tests run OpenCV's loops on the calling thread; our own threads are still checked.
#include <opencv2/core/utility.hpp>

namespace {

const bool kOpenCvSerial = [] {
  cv::setNumThreads(0);
  return true;
}();

}  // namespace
