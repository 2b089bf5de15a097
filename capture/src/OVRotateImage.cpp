// Free rotation of a colour picture about its centre, on the imaging toolbox's rotation.
#include "capture/OVRotateImage.h"

#include <cmath>
#include <numbers>

#include <opencv2/imgproc.hpp>

#include "ovgraphic/ovgraphic.h"
#include "ovgraphic/ovgraphic_toolbox.h"

namespace capture {
namespace {

// Sines and cosines of whole quarter turns come out exact, so a quarter turn maps pixel
// centres onto pixel centres and sizes exchange without a stray row.
void SinCos(double degrees, double* s, double* c) {
  const double quarters = degrees / 90.0;
  if (quarters == std::round(quarters)) {
    static constexpr double kSin[4] = {0, 1, 0, -1};
    static constexpr double kCos[4] = {1, 0, -1, 0};
    const int q = ((static_cast<long long>(quarters) % 4) + 4) % 4;
    *s = kSin[q];
    *c = kCos[q];
    return;
  }
  const double r = degrees * std::numbers::pi / 180.0;
  *s = std::sin(r);
  *c = std::cos(r);
}

}  // namespace

OVRotateImage::OVRotateImage() { OVGTInit(); }

int OVRotateImage::Rotate(const cv::Mat& source, cv::Mat& destination, double degrees) const {
  if (source.empty() || source.type() != CV_8UC3 || !source.isContinuous()) {
    return kOVGErrorArgument;
  }
  if (destination.data == source.data) return kOVGErrorArgument;
  cv::Mat out = destination;
  if (out.type() != CV_8UC3 || out.empty() || !out.isContinuous())
    out.create(source.size(), CV_8UC3);
  const int result = OVGTRotate(source.cols, source.rows, source.data, out.cols, out.rows, out.data,
                                degrees, nullptr, nullptr);
  if (result == kOVGOk) destination = out;
  return result;
}

int OVRotateImage::RotateScaled(const cv::Mat& source, cv::Mat& destination, double degrees,
                                double yScale) const {
  if (source.empty() || source.type() != CV_8UC3 || !(yScale > 0) || !std::isfinite(yScale) ||
      !std::isfinite(degrees)) {
    return kOVGErrorArgument;
  }
  if (destination.data == source.data) return kOVGErrorArgument;
  double s = 0;
  double c = 0;
  SinCos(degrees, &s, &c);
  // The toolbox's turn R conjugated with the scaling D = diag(1, yScale): D^-1 R D.
  const double cx = (source.cols - 1) / 2.0;
  const double cy = (source.rows - 1) / 2.0;
  const double m00 = c;
  const double m01 = s * yScale;
  const double m10 = -s / yScale;
  const double m11 = c;
  const cv::Matx23d m(m00, m01, cx - m00 * cx - m01 * cy, m10, m11, cy - m10 * cx - m11 * cy);
  if (destination.size() != source.size() || destination.type() != CV_8UC3) {
    destination.create(source.size(), CV_8UC3);
  }
  cv::warpAffine(source, destination, m, source.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return kOVGOk;
}

cv::Size OVRotateImage::FittingSize(cv::Size size, double degrees) {
  double s = 0;
  double c = 0;
  SinCos(degrees, &s, &c);
  const double w = std::abs(size.width * c) + std::abs(size.height * s);
  const double h = std::abs(size.width * s) + std::abs(size.height * c);
  // Rounding first keeps the exact quarter-turn sizes from growing by a pixel.
  return {static_cast<int>(std::ceil(std::round(w * 1e6) / 1e6)),
          static_cast<int>(std::ceil(std::round(h * 1e6) / 1e6))};
}

cv::Point2d OVRotateImage::MapPoint(cv::Point2d p, cv::Size size, double degrees, double yScale) {
  double s = 0;
  double c = 0;
  SinCos(degrees, &s, &c);
  const double cx = (size.width - 1) / 2.0;
  const double cy = (size.height - 1) / 2.0;
  const double dx = p.x - cx;
  const double dy = p.y - cy;
  return {cx + c * dx + s * yScale * dy, cy - s / yScale * dx + c * dy};
}

cv::Point2d OVRotateImage::MapPoint(cv::Point2d p, cv::Size size, double degrees) {
  double s = 0;
  double c = 0;
  SinCos(degrees, &s, &c);
  // The toolbox turns about the centre of the pixel grid; y grows downwards, so a turn that is
  // counter-clockwise as seen lifts a point right of the centre.
  const double cx = (size.width - 1) / 2.0;
  const double cy = (size.height - 1) / 2.0;
  const double dx = p.x - cx;
  const double dy = p.y - cy;
  return {cx + c * dx + s * dy, cy - s * dx + c * dy};
}

}  // namespace capture
