// Phase 3 of a snapshot on the corrected full image: lightness boost, sharpening, crop by the
// detected document, brightness correction, contrast and text filter, the image processor, and
// publishing the delivered picture with the snapshot result.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "camera/ImagingObjects.h"
#include "core/service_records.h"

namespace core {
class DriverContext;
}  // namespace core

namespace capture {

// What the camera knows that phase 3 needs; filled by the camera before each run.
struct SecondaryFullFrameInputs {
  core::VidoraServiceCommand command;        // the snapshot command record
  core::VidoraServiceStatus snapshotStatus;  // corners, angle (thousandths), detection flag
  int model = 7750;                          // live status values
  int family = 7750;
  int brightness = 13;
  bool ledOn = false;
  int camType = 0;  // custom-settings camera type (>= 1: LED board and flash)
  int primeLight = 0;
  int lensVersion = 1;
  std::int32_t numericSerial = 0;
  bool passholder = false;    // pass-holder recognition is on
  double measuredDpi = -1.0;  // the camera's value for the image processor
  std::string debugFolder;
  // The caller keeps no other reference to the full image's pixels and lets the run free them:
  // the image processor then does so once it no longer reads them, before its delivered
  // picture is made, unless they hold one of its pictures. `image` is left empty when they
  // were freed.
  bool releaseImage = false;
};

// Lives with the camera. Both members hold memory only while a snapshot runs: the correction
// (its gain map) until the brightness step is done, the scratch until the picture is published,
// so that between snapshots, and in the next snapshot's geometry step, neither is resident.
struct SecondaryFullFrameState {
  camera::ImagingHandle brightnessCorrection;
  cv::Size correctionSize;
  // Bytes for the phase's second full-size picture (sharpening work, rotation, filter target)
  // and, in turn with the full image, the image processor's pictures.
  cv::Mat scratch;
};

// The picture as phase 3 received it, in grey, for the barcode reader: the lightness boost,
// the brightness correction, the filter and the enlargement can each cost a marginal code its
// reading. `toDelivered` maps its pixel coordinates into the delivered picture's.
struct PictureBeforeProcessing {
  cv::Mat grey;  // empty when not kept
  std::function<cv::Point2d(cv::Point2d)> toDelivered;
};

// Reads the delivered picture's barcodes before it is published (set by a higher layer).
struct SnapshotBarcodeReader {
  // Whether this snapshot's codes are to be read at all; the picture before processing is kept
  // only then. Unset: always.
  std::function<bool()> wanted;
  std::function<void(const cv::Mat& delivered, const PictureBeforeProcessing& before)> read;
  explicit operator bool() const { return static_cast<bool>(read); }
};
// The pass-holder marker frame: straightens the BGR full image in place by the pass holder's
// markers while pass-holder recognition is on (set by a higher layer).
using PassholderMarkerReader = std::function<void(cv::Mat& image)>;

// Runs on the client thread of phase 3. `image` is the 24-bit BGR full image; it is changed in
// place by the early steps. Publishes through the context's publishers and fills its snapshot
// result and the live status timing slots.
void SecondaryFullFrameProcess(core::DriverContext& context, cv::Mat& image,
                               const SecondaryFullFrameInputs& inputs,
                               SecondaryFullFrameState& state,
                               const SnapshotBarcodeReader& barcodes = {},
                               const PassholderMarkerReader& markers = {});

}  // namespace capture
