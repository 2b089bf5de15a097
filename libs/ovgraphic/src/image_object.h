// The image object behind an image handle, and access to images from the other families.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace ovgraphic {

struct ImageObject {
  int width = 0;
  int height = 0;
  int stride = 0;
  int bitsPerPixel = 8;
  int layout = 20;
  uint8_t* data = nullptr;
  std::vector<uint8_t> owned;  // empty for a wrapped buffer
  std::string debugFolder;

  int Channels() const { return bitsPerPixel / 8; }
  // A header over the pixels (no copy). 16 and 32 bits are seen as 2 and 4 byte channels.
  cv::Mat View() const { return cv::Mat(height, width, CV_8UC(Channels()), data, stride); }
};

std::shared_ptr<ImageObject> FindImage(uint32_t handle);

// Grey picture of any image (a Bayer image is demosaiced); a copy unless it is grey already.
cv::Mat GrayOf(const ImageObject& image);
// BGR picture of any image; a copy unless it is BGR already.
cv::Mat ColorOf(const ImageObject& image);

// Writes `picture` as PNG into `folder` under `name`; creates the folder. False on failure.
bool WritePng(const std::string& folder, const std::string& name, const cv::Mat& picture);

}  // namespace ovgraphic
