// Matrices over the imaging library's images and images over matrices, without copying; shared
// by the preview acquisition and processing.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "ovgraphic/ovgraphic.h"

namespace camera {

// An imaging-library image over a matrix the caller owns; freed with the scope.
class WrappedImage {
 public:
  WrappedImage(cv::Mat& picture, int layout, const std::string& folder = {}) {
    if (OVGraphicImageCreate(&handle_, picture.cols, picture.rows, static_cast<int>(picture.step),
                             picture.channels() * 8, layout, picture.data, folder.c_str()) != 0) {
      handle_ = 0;
    }
  }
  ~WrappedImage() {
    if (handle_ != 0) OVGraphicImageFree(handle_);
  }
  WrappedImage(const WrappedImage&) = delete;
  WrappedImage& operator=(const WrappedImage&) = delete;
  OVGHandle Get() const { return handle_; }

 private:
  OVGHandle handle_ = 0;
};

// The pixels of a 24-bit image as a matrix (no copy); empty for anything else.
inline cv::Mat BitmapView(OVGHandle bitmap) {
  std::uint16_t width = 0, height = 0;
  int stride = 0, bits = 0;
  std::uint8_t* buffer = nullptr;
  if (OVGraphicImageGetWidth(bitmap, &width) != 0 ||
      OVGraphicImageGetHeight(bitmap, &height) != 0 ||
      OVGraphicImageGetLineStride(bitmap, &stride) != 0 ||
      OVGraphicImageGetBitPerPixel(bitmap, &bits) != 0 || bits != 24 ||
      OVGraphicImageGetBuffer(bitmap, &buffer) != 0 || buffer == nullptr) {
    return {};
  }
  return cv::Mat(height, width, CV_8UC3, buffer, static_cast<std::size_t>(stride));
}

}  // namespace camera
