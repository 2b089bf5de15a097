// Where a point of the desk lands on the simulated sensor, and back.
#pragma once

#include <opencv2/core.hpp>

#include "dfpd/CameraSetup.h"

namespace dfpd {

// The optical path of one camera: the desk is seen in perspective (the per-camera mounting,
// given by the trapezoid corner offsets), through a lens with radial distortion (per lens
// version), onto a sensor plane that is tilted against the lens (a fixed keystone per model),
// turned a quarter turn on the portrait models. The document area is the part of the desk that
// the camera is built to deliver: 230 x 325 mm on portrait models, 460 x 325 mm on the
// landscape-sensor models.
//
// Coordinates: desk points in millimetres from the centre of the document area (x right, y down
// as the person at the camera sees it); raw points in pixels of the full frame read with the
// standard window (column 112, row 8), pixel centres at integers.
//
// Thread-safe: immutable after construction.
class CameraGeometry {
 public:
  explicit CameraGeometry(const CameraSetup& setup);

  const CameraSetup& Setup() const { return setup_; }
  bool LandscapeSensor() const { return landscape_; }
  cv::Size2d DocumentAreaMm() const { return area_; }

  // Desk to raw full frame.
  cv::Point2d DeskToRaw(cv::Point2d mm) const;
  // Raw full frame to desk; false when the point lies outside the lens's usable field.
  bool RawToDesk(cv::Point2d raw, cv::Point2d* mm) const;

  // Raw full frame to a subsampled preview read with the same window (pixel centres).
  static cv::Point2d RawToPreview(cv::Point2d raw, int subsampling);
  // Desk to a picture of the given size that shows exactly the document area, the way the
  // service's corrected full image, preview bitmap and delivered images do.
  cv::Point2d DeskToCorrected(cv::Point2d mm, cv::Size image) const;
  // Size of the corrected full image (the cut-off rectangle; width and height exchanged on
  // landscape-sensor models) and of the preview bitmap.
  cv::Size CorrectedFullSize() const;
  cv::Size PreviewBitmapSize() const;
  // Size of the delivered image at 100, 200, 300 or 400 dpi with the default size table.
  cv::Size DeliveredSize(int dpi) const;

  // Millimetres of desk per raw pixel near the centre of the document area.
  double MmPerRawPixel() const { return mmPerRawPixel_; }

 private:
  // Stages between the corrected picture and the raw frame (see the .cpp).
  cv::Point2d AreaToStage(cv::Point2d mm) const;
  cv::Point2d StageToArea(cv::Point2d s) const;
  cv::Rect2d StageRegion() const;
  cv::Point2d Distort(cv::Point2d p) const;
  bool Undistort(cv::Point2d p, cv::Point2d* out) const;

  CameraSetup setup_;
  bool landscape_ = false;
  cv::Size2d area_;
  cv::Point2d padding_;                      // raw frame origin inside the lens's image
  cv::Size stageSize_;                       // size of the mounting-corrected picture
  cv::Matx33d mountToLens_, lensToMount_;    // per-camera perspective
  cv::Matx33d sensorToLens_, lensToSensor_;  // per-model keystone
  double fx_ = 1, fy_ = 1, cx_ = 0, cy_ = 0, k1_ = 0, k2_ = 0;
  double maxRadius2_ = 1;  // where the distortion stays monotonic
  double mmPerRawPixel_ = 0.1;
};

}  // namespace dfpd
