// The seam between the publishers and the picture encoders: what a compressed section holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace core {

// Colour kinds of the published pictures and of the full image's colour mode.
inline constexpr int kKindColour = 1;
inline constexpr int kKindGray = 2;
inline constexpr int kKindBlackWhite = 3;

// 8-bit samples, 1 or 3 channels (blue, green, red), rows `stride` bytes apart.
struct PictureView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int channels = 3;
  std::size_t stride = 0;
};

// Row length padded to a multiple of 4 bytes, as every uncompressed section stores it.
constexpr std::size_t PaddedStride(int width, int channels) {
  return (static_cast<std::size_t>(width) * static_cast<std::size_t>(channels) + 3) / 4 * 4;
}

// Encodes a picture for a compressed section: JPEG at `quality` for colour and gray kinds,
// one-bit G4 TIFF for black and white. Empty when encoding failed.
using PictureEncoder =
    std::function<std::vector<std::uint8_t>(const PictureView& picture, int kind, int quality)>;

// The encoder the service publishes with (JPEG and G4 TIFF in memory).
PictureEncoder SectionEncoder();

}  // namespace core
