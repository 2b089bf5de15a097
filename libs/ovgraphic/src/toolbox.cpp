// Geometry toolbox: rotation of a rectangle and four-point perspective warp of 24-bit pixels.
#include <atomic>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "handle_table.h"
#include "ovgraphic/ovgraphic.h"
#include "ovgraphic/ovgraphic_toolbox.h"

namespace {

// Set by OVGTInit.
std::atomic<bool> gInitialised{false};

// Both sides must lie in 1..65535 inclusive, so a width of 0 or 65536 is refused.
bool ValidSize(int width, int height) {
  return width > 0 && height > 0 && width <= 65535 && height <= 65535;
}

// The rectangle, or the whole picture for none; false when it leaves the picture or is empty.
bool RectOf(const OVGTRect* rect, int width, int height, cv::Rect* out) {
  // A null rectangle stands for the whole picture and always passes.
  if (rect == nullptr) {
    *out = cv::Rect(0, 0, width, height);
    return true;
  }
  *out = cv::Rect(cv::Point(rect->left, rect->top), cv::Point(rect->right, rect->bottom));
  // Right and bottom are exclusive: left 10, right 20 gives width 10 (columns 10..19), and right
  // may equal the picture width. The rectangle passes only when it is non-empty and its
  // intersection with the picture is the rectangle itself, so it lies wholly inside.
  return rect->right > rect->left && rect->bottom > rect->top &&
         (*out & cv::Rect(0, 0, width, height)) == *out;
}

}  // namespace

extern "C" {

int OVGTInit() {
  // Nothing to prepare beyond OpenCV itself; the call is kept idempotent for the callers.
  gInitialised.store(true);
  return kOVGOk;
}

int OVGTRotate(int sourceWidth, int sourceHeight, const std::uint8_t* sourcePixels,
               int destinationWidth, int destinationHeight, std::uint8_t* destinationPixels,
               double degrees, const OVGTRect* sourceRect, const OVGTRect* destinationRect) {
  return ovgraphic::Guarded([&]() -> int {
    if (sourcePixels == nullptr || destinationPixels == nullptr) return kOVGErrorArgument;
    if (!ValidSize(sourceWidth, sourceHeight) || !ValidSize(destinationWidth, destinationHeight))
      return kOVGErrorArgument;
    if (!std::isfinite(degrees)) return kOVGErrorArgument;
    cv::Rect from, to;
    if (!RectOf(sourceRect, sourceWidth, sourceHeight, &from) ||
        !RectOf(destinationRect, destinationWidth, destinationHeight, &to))
      return kOVGErrorArgument;
    // Both Mats wrap the callers' buffers without copying, with rows packed at 3 bytes per pixel
    // and no padding. The const_cast is only there because cv::Mat takes non-const data; the
    // source is only read.
    const cv::Mat source(sourceHeight, sourceWidth, CV_8UC3,
                         const_cast<std::uint8_t*>(sourcePixels));
    cv::Mat destination(destinationHeight, destinationWidth, CV_8UC3, destinationPixels);
    // Rotate about the source rectangle's centre and move that centre onto the destination
    // rectangle's centre.
    const cv::Point2f centre(from.x + (from.width - 1) / 2.0f, from.y + (from.height - 1) / 2.0f);
    cv::Mat m = cv::getRotationMatrix2D(centre, degrees, 1.0);
    // The centre lands on the destination rectangle's centre in that rectangle's own coordinates,
    // because the result is only to.size() large.
    m.at<double>(0, 2) += (to.width - 1) / 2.0 - centre.x;
    m.at<double>(1, 2) += (to.height - 1) / 2.0 - centre.y;
    cv::Mat part = source(from);
    // Shift the matrix to the sub-picture's own coordinates.
    m.at<double>(0, 2) += m.at<double>(0, 0) * from.x + m.at<double>(0, 1) * from.y;
    m.at<double>(1, 2) += m.at<double>(1, 0) * from.x + m.at<double>(1, 1) * from.y;
    cv::Mat result;
    // Bilinear sampling; destination pixels that map outside the source part become white (255 in
    // all three channels).
    cv::warpAffine(part, result, m, to.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar::all(255));
    // Only the destination rectangle is written; the rest of the destination buffer keeps its
    // pixels.
    result.copyTo(destination(to));
    return kOVGOk;
  });
}

int OVGTWarpPerspective(int sourceWidth, int sourceHeight, const std::uint8_t* sourcePixels,
                        int destinationWidth, int destinationHeight,
                        std::uint8_t* destinationPixels, const OVGTRect* destinationRect,
                        const OVGTPoint corners[4]) {
  return ovgraphic::Guarded([&]() -> int {
    if (sourcePixels == nullptr || destinationPixels == nullptr || corners == nullptr)
      return kOVGErrorArgument;
    if (!ValidSize(sourceWidth, sourceHeight) || !ValidSize(destinationWidth, destinationHeight))
      return kOVGErrorArgument;
    cv::Rect to;
    if (!RectOf(destinationRect, destinationWidth, destinationHeight, &to))
      return kOVGErrorArgument;
    cv::Point2f quad[4];
    for (int i = 0; i < 4; ++i) {
      // A non-finite corner refuses the whole call before anything is written.
      if (!std::isfinite(corners[i].x) || !std::isfinite(corners[i].y)) return kOVGErrorArgument;
      quad[i] = cv::Point2f(static_cast<float>(corners[i].x), static_cast<float>(corners[i].y));
    }
    // The corners map in order top-left, top-right, bottom-left, bottom-right, so corners[i] must
    // follow that order.
    const cv::Point2f target[4] = {
        {0, 0},
        {static_cast<float>(to.width - 1), 0},
        {0, static_cast<float>(to.height - 1)},
        {static_cast<float>(to.width - 1), static_cast<float>(to.height - 1)}};
    const cv::Mat source(sourceHeight, sourceWidth, CV_8UC3,
                         const_cast<std::uint8_t*>(sourcePixels));
    cv::Mat destination(destinationHeight, destinationWidth, CV_8UC3, destinationPixels);
    // A homography from the quadrilateral in whole-source coordinates onto the destination
    // rectangle's local grid. The full source is sampled, with no source rectangle.
    const cv::Mat h = cv::getPerspectiveTransform(quad, target);
    cv::Mat result;
    cv::warpPerspective(source, result, h, to.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(255));
    result.copyTo(destination(to));
    return kOVGOk;
  });
}

}  // extern "C"
