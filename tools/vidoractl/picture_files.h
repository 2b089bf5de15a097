// Pictures for vidoractl: decoding the compressed copies (JPEG, TIFF) and writing PNG files,
// straight through libjpeg, libtiff and libpng so that the tool starts fast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vidoractl {

// 8-bit samples, 1 (gray) or 3 (blue, green, red) channels, rows `stride` bytes apart.
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::size_t stride = 0;
  std::vector<std::uint8_t> pixels;
};

// False with `error` set when the bytes are not a picture of that format.
bool DecodeJpeg(const std::vector<std::uint8_t>& bytes, Picture& out, std::string& error);
bool DecodeTiff(const std::vector<std::uint8_t>& bytes, Picture& out, std::string& error);
// JPEG or TIFF by the first bytes.
bool DecodeCompressed(const std::vector<std::uint8_t>& bytes, Picture& out, std::string& error);

bool WritePng(const std::string& path, const Picture& picture, std::string& error);

// The file formats a picture can be saved in, chosen by the name's extension (any case):
// .png, .jpg/.jpeg, .tif/.tiff.
enum class FileFormat { kPng, kJpeg, kTiff };
std::optional<FileFormat> FormatForPath(const std::string& path);

// Writes `picture` in the format its name asks for. Black-and-white pictures (`blackWhite`,
// one channel) go into TIFF as one-bit CCITT Group 4; other TIFFs are 8-bit, deflate-compressed.
// JPEG at `jpegQuality`. The file is written beside the target and renamed over it, so a
// failed write never leaves half a picture under the final name.
bool WritePicture(const std::string& path, const Picture& picture, bool blackWhite, int jpegQuality,
                  std::string& error);

// A straight line of the given thickness in `colour` (one value per channel), clipped to the
// picture.
void DrawLine(Picture& picture, int x0, int y0, int x1, int y1, int thickness,
              const std::uint8_t* colour);

}  // namespace vidoractl
