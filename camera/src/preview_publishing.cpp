// The preview frame's way into the shared-memory sections: demosaic, the model's orientation,
// gray and black-and-white forms, publish.
//
// This is the plain first stage of the preview processing: no lens or trapezoid correction, no
// brightness loop, no detection; the full processing replaces the picture making here and keeps
// the hand-over to the publishers.
#include "camera/preview_publishing.h"

#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/CCam_7750.h"
#include "core/PublisherSet.h"
#include "platform/log.h"

namespace camera {

namespace {

constexpr int kFastPreviewWidth = 1832;

// Copies a continuous BGR picture into rows padded to 4 bytes.
std::vector<std::uint8_t> Padded(const cv::Mat& bgr) {
  const std::size_t stride = core::PaddedStride(bgr.cols, 3);
  std::vector<std::uint8_t> out(stride * static_cast<std::size_t>(bgr.rows), 0);
  for (int y = 0; y < bgr.rows; ++y) {
    std::memcpy(out.data() + stride * y, bgr.ptr(y), static_cast<std::size_t>(bgr.cols) * 3);
  }
  return out;
}

// Gray form (the publishers' weights) and its black-and-white form by a global threshold that
// separates ink from paper (Otsu's choice on the gray histogram).
void GrayAndBlackWhite(const cv::Mat& bgr, std::vector<std::uint8_t>& gray,
                       std::vector<std::uint8_t>& blackWhite) {
  gray = Padded(bgr);
  const std::size_t stride = core::PaddedStride(bgr.cols, 3);
  core::ConvertToGray(gray.data(), bgr.cols, bgr.rows, stride);
  cv::Mat single(bgr.rows, bgr.cols, CV_8UC1);
  for (int y = 0; y < bgr.rows; ++y) {
    const std::uint8_t* row = gray.data() + stride * y;
    std::uint8_t* out = single.ptr(y);
    for (int x = 0; x < bgr.cols; ++x) out[x] = row[3 * x];
  }
  cv::Mat binary;
  cv::threshold(single, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  cv::Mat three;
  cv::cvtColor(binary, three, cv::COLOR_GRAY2BGR);
  blackWhite = Padded(three);
}

}  // namespace

bool PublishPreviewFrame(CCam_7750& camera, std::int32_t& lastPublished) {
  const DeviceImage* raw = camera.PreviewImage();
  if (raw == nullptr || raw->Data() == nullptr) return false;
  const int width = raw->Width();
  const int height = raw->Height();
  if (width <= 0 || height <= 0 ||
      raw->Size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return false;
  }
  // A call without a new grab (the idle path skips every second one) has nothing new to show.
  const std::int32_t frameId = camera.FrameCounter();
  if (frameId == lastPublished) return false;
  auto publishers = camera.Context().Publishers.Get();
  if (!publishers) return false;

  cv::Mat bayer(height, width, CV_8UC1, const_cast<std::uint8_t*>(raw->Data()));
  cv::Mat bgr;
  cv::cvtColor(bayer, bgr, cv::COLOR_BayerGB2BGR);
  const bool landscape = IsLandscapeSensorModel(camera.CamType()) == 1;
  // The portrait models' sensor lies a quarter turn against the page.
  if (!landscape) cv::rotate(bgr, bgr, cv::ROTATE_90_COUNTERCLOCKWISE);

  cv::Mat large;
  if (width == kFastPreviewWidth) {
    large = bgr;
    cv::resize(large, bgr, cv::Size(large.cols / 2, large.rows / 2), 0, 0, cv::INTER_AREA);
  }

  const std::vector<std::uint8_t> colour = Padded(bgr);
  std::vector<std::uint8_t> gray, blackWhite;
  GrayAndBlackWhite(bgr, gray, blackWhite);

  // The auto-crop block is taken with the frame; detection fills it once it runs.
  auto* autoCrop = static_cast<std::uint8_t*>(camera.AutoCropInfo());
  if (autoCrop != nullptr) std::memset(autoCrop, 0, core::kAutoCropBlockSize);

  core::PreviewFrameSet frame;
  frame.colour = colour.data();
  frame.gray = gray.data();
  frame.blackWhite = blackWhite.data();
  frame.pictureSize = colour.size();
  frame.width = bgr.cols;
  frame.height = bgr.rows;
  frame.landscape = landscape;
  frame.quality = camera.Context().GetSettingInt("PreviewQuality", 20);
  frame.autoCrop = autoCrop;
  frame.frameId = frameId;
  frame.brightness = camera.GetBrightness();
  frame.brightnessStatus = 0;

  std::vector<std::uint8_t> largeColour, largeGray, largeBlackWhite;
  if (!large.empty()) {
    largeColour = Padded(large);
    GrayAndBlackWhite(large, largeGray, largeBlackWhite);
    frame.largeColour = largeColour.data();
    frame.largeGray = largeGray.data();
    frame.largeBlackWhite = largeBlackWhite.data();
    frame.largeSize = largeColour.size();
  }
  publishers->PublishFrame(frame);
  lastPublished = frameId;
  return true;
}

}  // namespace camera
