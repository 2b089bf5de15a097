// Geometry toolbox of the imaging library: rotation and four-point perspective warp of 24-bit
// BGR pixel buffers.
//
// Buffers are tightly packed rows of width x 3 bytes. Rectangles are left, top, right, bottom
// with right and bottom exclusive. Every operation returns 0 on success and a negative value
// (the OVGResult codes of ovgraphic.h) on failure, leaving the destination untouched.
#pragma once

#include <cstdint>

extern "C" {

struct OVGTRect {
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
};

struct OVGTPoint {
  double x;
  double y;
};

// Once at device initialisation; later calls do nothing.
int OVGTInit();

// Rotates the source rectangle about its centre by `degrees` (positive = counter-clockwise as
// seen) and places it centred into the destination rectangle; destination pixels inside that
// rectangle that no source pixel reaches become white. Pixels outside it are not touched.
// A null rectangle means the whole picture.
int OVGTRotate(int sourceWidth, int sourceHeight, const std::uint8_t* sourcePixels,
               int destinationWidth, int destinationHeight, std::uint8_t* destinationPixels,
               double degrees, const OVGTRect* sourceRect, const OVGTRect* destinationRect);

// Maps the source quadrilateral corners[0..3] = top-left, top-right, bottom-left, bottom-right
// onto the destination rectangle (bilinear); the rest of the destination is not touched.
int OVGTWarpPerspective(int sourceWidth, int sourceHeight, const std::uint8_t* sourcePixels,
                        int destinationWidth, int destinationHeight,
                        std::uint8_t* destinationPixels, const OVGTRect* destinationRect,
                        const OVGTPoint corners[4]);

}  // extern "C"
