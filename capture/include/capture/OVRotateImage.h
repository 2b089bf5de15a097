// Free rotation of a colour picture about its centre, on the imaging toolbox's rotation.
#pragma once

#include <opencv2/core.hpp>

namespace capture {

// Turns 24-bit BGR pictures by any angle. Stateless apart from the toolbox's one-time
// initialisation: reentrant, one object may serve several threads.
class OVRotateImage {
 public:
  OVRotateImage();

  // Rotates `source` about its centre by `degrees` (positive = counter-clockwise as seen) into
  // `destination`, centred. A destination that is already an 8-bit three-channel picture keeps
  // its size; otherwise it gets the source's size. Destination pixels no source pixel reaches
  // become white. Returns 0, or the toolbox's negative result (a source that is not 8-bit BGR,
  // an empty one or a destination that is the source: -2); the destination is then unchanged.
  int Rotate(const cv::Mat& source, cv::Mat& destination, double degrees) const;

  // As Rotate, for a picture whose pixels stand for `yScale` times more height than width
  // (scaling y by yScale makes them square): the turn happens in that square measure, so a
  // document's right angles stay right angles. The destination is (re)made at the source's
  // size when it is not already so. Where no source pixel reaches, the picture's edge is
  // continued rather than filled white, so the turned corners never look like paper to the
  // document detection that follows.
  int RotateScaled(const cv::Mat& source, cv::Mat& destination, double degrees,
                   double yScale) const;

  // The smallest size that holds the whole of a picture of `size` turned by `degrees`
  // (a quarter turn exchanges width and height exactly).
  static cv::Size FittingSize(cv::Size size, double degrees);

  // Where the point `p` of a picture of `size` lands when the picture is turned by `degrees`
  // about its centre onto a picture of the same size (as Rotate does with such a destination).
  static cv::Point2d MapPoint(cv::Point2d p, cv::Size size, double degrees);
  // The same for RotateScaled.
  static cv::Point2d MapPoint(cv::Point2d p, cv::Size size, double degrees, double yScale);
};

}  // namespace capture
