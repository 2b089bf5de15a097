// Picture operations of the live preview: sharpening, the lightness lift, the standby dimming and
// overlay, the selection drawn on the large preview, and the corner geometry the detection
// events use.
//
// Free functions are reentrant. Sharpener, LightnessLift and StandbyOverlay keep a buffer or a
// picture between calls and belong to one thread (the acquire thread) each.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>

#include "ovgraphic/ovgraphic.h"

namespace camera::preview {

// 3 x 3 kernel of the sharpening kind 0..6: centre and the four direct neighbours (corners 0).
struct SharpenKernel {
  double centre;
  double neighbour;
};
SharpenKernel SharpenKernelOf(int kind);

// Sharpening with a kernel of the given kind, then an edge-preserving bilateral filter of the
// given diameter and sigma back into the picture. Keeps its working copy between calls.
class Sharpener {
 public:
  void Apply(cv::Mat& picture, int kind, int diameter, double sigma);

 private:
  cv::Mat work_;
};

// Multiplies the HLS lightness by `factor`, saturating to 0..255 (24-bit BGR, in place).
//
// Lightness and saturation depend only on a pixel's largest and smallest channel, and the 8-bit
// hue only on where the middle channel lies between them, in thirtieths of the span: so the
// lifted largest and smallest channel are looked up per (largest, smallest) pair, taken from
// OpenCV's own 8-bit HLS round trip, and the middle channel is put at its thirtieth between
// them. Against the round trip of the whole picture a channel differs by a level or two where
// the float conversion rounds the other way (bounds over all 2^24 colours in the tests).
class LightnessLift {
 public:
  // `eightLanes`: eight float lanes where the processor has them, else four; the bytes are the
  // same either way (false serves tests and comparisons).
  explicit LightnessLift(bool eightLanes = true) : eightLanes_(eightLanes) {}
  void Apply(cv::Mat& bgr, double factor);

 private:
  bool eightLanes_;
  // Per largest * 256 + smallest channel: the lifted smallest channel (low 8 bits) and the
  // lifted span per input level in 1/32768 (the rest).
  std::vector<std::uint32_t> table_;
  double factor_ = -1.0;
};
void LiftLightness(cv::Mat& bgr, double factor);
// The new-mode lift for the client's brightness: 1.5 - 0.1 x (14 - target).
double LightnessFactor(int brightnessTarget);

// The grey and black-and-white previews of a colour preview, all three 24-bit BGR: grey in all
// three channels by the publishers' weights, black-and-white the binarizer's answer on that grey.
// The grey levels are made once, a byte a pixel, and binarized as they are: the binarizer would
// turn a three-channel grey back into one channel first. Keeps the levels between calls.
class GrayPreviews {
 public:
  // `gray` and `blackWhite` must have the colour's size and type (they may be views into padded
  // buffers). False when the binarizer failed; `gray` is made all the same.
  bool Make(const cv::Mat& colour, OVGHandle binarizer, cv::Mat& gray, cv::Mat& blackWhite);

 private:
  cv::Mat levels_;
};

// Lowers the luma by 150 (at least 0) in YUV and converts back (24-bit BGR, in place).
void DimForStandby(cv::Mat& bgr);

// The standby picture, loaded once with its alpha channel and blended centred onto previews.
class StandbyOverlay {
 public:
  explicit StandbyOverlay(std::filesystem::path file) : file_(std::move(file)) {}
  // False when there is no picture to draw (missing or unreadable file).
  bool Draw(cv::Mat& bgr);

 private:
  std::filesystem::path file_;
  bool loaded_ = false;
  cv::Mat picture_;  // BGRA
};

// Detector order: P1 top-right, P2 top-left, P3 bottom-left, P4 bottom-right.
using Corners = std::array<cv::Point, 4>;

// Resolution (dots per inch of the sensor) from the reference card's corners: its long side is
// 8.9 cm and the preview a quarter of the sensor.
double NullObjectResolution(const Corners& corners);
// The corners have the reference card's shape: sides P2-P1 and P2-P3 with a ratio (shorter to
// longer) of 0.34 to 0.46, the longer 17 to 339 pixels and the shorter 17 to 149.
bool HasNullObjectShape(const Corners& corners);
// The corners span at least 20 pixels across and 20 down.
bool SpansEnough(const Corners& corners);

// Marks the detected corners on the large preview (corners of the normal preview, doubled):
// two strokes a third of the way to the neighbouring corners and a circle at each corner, green
// where the corner is valid, grey strokes and a red circle where it is not.
void DrawAutoSelection(cv::Mat& large, const Corners& corners, const std::array<int, 4>& valid);

}  // namespace camera::preview
