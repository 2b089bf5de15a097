// In-memory JPEG and one-bit CCITT Group 4 TIFF encoding of delivered pictures, for the
// compressed shared-memory sections.
//
// Both encoders are reentrant: they keep no state between calls and may run on several threads
// at once on different streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace core {

// A picture the encoders read: 8-bit samples, one channel (grey) or three (blue, green, red),
// rows `stride` bytes apart. The encoders never write through it.
struct EncoderImage {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int channels = 0;
  std::size_t stride = 0;
};

// A growable byte stream with a write position, as libtiff needs it: it seeks back to patch
// directory offsets. Writing past the end grows the stream; a gap left by seeking beyond the end
// reads as zero bytes.
class MemoryStream {
 public:
  std::size_t Write(const void* bytes, std::size_t count);
  std::size_t Read(void* bytes, std::size_t count);
  // Returns false (and leaves the position) for a negative resulting position or an unknown
  // `whence`; SEEK_SET, SEEK_CUR and SEEK_END as in lseek.
  bool Seek(std::int64_t offset, int whence);
  std::size_t Position() const { return position_; }
  std::size_t Size() const { return bytes_.size(); }
  std::span<const std::uint8_t> Bytes() const { return bytes_; }
  void Clear();

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

enum class EncodeResult : int {
  kOk = 0,
  kBadImage = -1,  // no pixels, a size of 0, a channel count other than 1 or 3, a short stride
  kLibrary = -2,   // the library reported an error; the stream holds what was written so far
  kNoMemory = -3,  // the stream could not grow
};

// Colour modes of a delivered picture.
inline constexpr int kColourModeColour = 1;
inline constexpr int kColourModeGrey = 2;
inline constexpr int kColourModeBlackWhite = 3;

// Baseline JPEG at `quality` (clamped to 1..100), 300 dots per inch; three channels are stored
// as RGB, one channel as greyscale. Replaces the content of `out`.
// A picture of two million pixels or more is encoded in pieces on several threads.
EncodeResult EncodeJpeg(const EncoderImage& image, MemoryStream& out, int quality);
// The same in at most `pieces` bands of whole block rows encoded at once, joined with restart
// markers: the file decodes to exactly the pixels of the one-piece file (`pieces` 1).
EncodeResult EncodeJpeg(const EncoderImage& image, MemoryStream& out, int quality, int pieces);

// One-bit TIFF, CCITT Group 4, 300 dots per inch, MinIsBlack: a pixel is 1 (white) when its
// first sample is 129 or more. Replaces the content of `out`.
EncodeResult EncodeTiffG4(const EncoderImage& image, MemoryStream& out);

// Chooses by colour mode: JPEG for colour and grey, G4 TIFF for black and white. Another mode
// is kBadImage.
EncodeResult EncodeCompressed(const EncoderImage& image, int colourMode, int quality,
                              MemoryStream& out);

}  // namespace core
