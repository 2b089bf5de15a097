// The full-image publisher: the snapshot picture in "vidora_FullImage" and, with compression on,
// its encoded copy in "vidora_CompressedImage".
//
// Thread context: used by one snapshot at a time (the snapshot's client thread); the publisher
// set hands it out under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/picture_encoder.h"
#include "core/preview_sections.h"

namespace platform {
class SharedMemorySection;
}  // namespace platform

namespace core {

inline constexpr std::size_t kFullImageInitialSectionSize = 33'554'432;
inline constexpr std::size_t kFullImageInitialPictureSize = 9'437'184;
inline constexpr int kFullImageCopyEntry = 840;
inline constexpr int kFullImageCompressEntry = 841;

// Receives the duration of a step for the global time measurement (entry, label, milliseconds).
using StepReporter = std::function<void(int entry, std::string_view label, int milliseconds)>;

class CMainFrame {
 public:
  explicit CMainFrame(std::size_t pictureSize);
  virtual ~CMainFrame();
  CMainFrame(const CMainFrame&) = delete;
  CMainFrame& operator=(const CMainFrame&) = delete;

  std::int32_t Height = 0;
  std::int32_t Width = 0;
  std::int32_t ColourMode = 1;  // 1 colour, otherwise gray or black and white (one channel)
  std::size_t PictureSize;
  std::int32_t CompressionQuality = 40;

  bool Mapped() const { return section_ != nullptr; }
  std::size_t SectionSize() const;
  std::uint8_t* FullImageView() const;
  // Length of the last compressed copy, 0 when there is none.
  std::size_t CompressedSize() const;

  // Copies PictureSize bytes (at most the section's size) to the full-image section; then drops
  // the previous compressed section and, when `compression` is on, encodes the picture and
  // publishes it in a fresh "vidora_CompressedImage" of length + 4 bytes. Reports both steps.
  // Returns false when the full-image section is missing (nothing written).
  bool CopyToMemory(const std::uint8_t* picture, const CompressionOptions& compression,
                    const StepReporter& report = {});

 private:
  friend int CreateFullImageSection(CMainFrame&, std::size_t);
  std::unique_ptr<platform::SharedMemorySection> section_;
  std::unique_ptr<platform::SharedMemorySection> compressed_;
};

// Creates "Global\vidora_FullImage" with exactly `size` bytes and maps it (0, -2 or -3).
int CreateFullImageSection(CMainFrame& publisher, std::size_t size);

}  // namespace core
