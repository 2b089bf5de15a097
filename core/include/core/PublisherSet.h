// Every published picture of the driver: the six preview section pairs and six large preview
// sections as front and back sets, and the full-image publisher.
//
// The driver state owns one set from CreateDriverGlobals to DestroyDriverGlobals. Construction
// creates the objects and sections in the fixed order; destruction releases them pairwise by
// colour kind, then the full-image publisher.
//
// Thread contexts: PublishFrame and SwapPreviewBuffers run on the acquire thread only; client
// threads call FrontColour() and read its atomic values; the snapshot replaces the full-image
// publisher under the set's own lock. Thread-safe in that sense.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/CMainFrame.h"
#include "core/preview_sections.h"
#include "platform/mutex.h"

namespace core {

// One frame's pictures as the preview processing hands them over.
struct PreviewFrameSet {
  // Three-channel pictures of PaddedStride(width, 3) * height bytes each.
  const std::uint8_t* colour = nullptr;
  const std::uint8_t* gray = nullptr;
  const std::uint8_t* blackWhite = nullptr;
  std::size_t pictureSize = 0;
  int width = 0;
  int height = 0;
  bool landscape = false;
  int quality = 20;
  const std::uint8_t* autoCrop = nullptr;  // kAutoCropBlockSize bytes, or none
  // Large pictures (fast mode); null when the frame has none.
  const std::uint8_t* largeColour = nullptr;
  const std::uint8_t* largeGray = nullptr;
  const std::uint8_t* largeBlackWhite = nullptr;
  std::size_t largeSize = 0;
  // Values stored on the back colour objects before the swap.
  std::int32_t frameId = 0;
  std::int32_t brightness = 0;
  std::int32_t brightnessStatus = 0;
};

// A consistent copy of the front colour object's values.
struct FrontPreviewValues {
  std::int32_t frameId = 0;
  std::int32_t bufferNumber = 1;
  std::int32_t frameStatus = 0;
  std::int32_t brightness = 0;
  std::int32_t brightnessStatus = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class PublisherSet {
 public:
  static constexpr int kKinds = 3;  // colour, gray, black and white

  // `publishCompressed` is the driver's flag, read for every picture; it must outlive the set.
  PublisherSet(const std::atomic<bool>& publishCompressed, PictureEncoder encoder,
               StepReporter reporter = {});
  ~PublisherSet();
  PublisherSet(const PublisherSet&) = delete;
  PublisherSet& operator=(const PublisherSet&) = delete;

  // kind 1..3.
  CPreviewFrame& Front(int kind);
  CPreviewFrame& Back(int kind);
  CLargePreviewFrame& FrontLarge(int kind);
  CLargePreviewFrame& BackLarge(int kind);
  void SwapPreviewBuffers();

  // Publishes one frame into the back sets, stores its values on the back colour objects, swaps.
  void PublishFrame(const PreviewFrameSet& frame);
  FrontPreviewValues FrontColour() const;

  // Replaces the full-image publisher by one of exactly the snapshot's size and publishes the
  // picture. Returns false when the section could not be created (logged).
  bool PublishSnapshot(const std::uint8_t* picture, std::size_t size, int width, int height,
                       int colourMode, int quality);
  // Closes the full-image publisher and its sections; true when there was one.
  bool ReleaseSnapshot();
  // Size of the current full-image section (0 when there is none).
  std::size_t FullImageSectionSize() const;

  CompressionOptions Compression() const;

 private:
  int FrontIndex() const { return static_cast<int>(swaps_.load(std::memory_order_acquire) & 1); }

  const std::atomic<bool>& publishCompressed_;
  PictureEncoder encoder_;
  StepReporter reporter_;
  // [kind - 1][buffer number - 1]
  std::array<std::array<std::unique_ptr<CPreviewFrame>, 2>, kKinds> previews_;
  std::array<std::array<std::unique_ptr<CLargePreviewFrame>, 2>, kKinds> large_;
  // Number of swaps so far; its low bit is the buffer index of the front set (all six kinds swap
  // together). Readers compare it before and after reading the front values.
  std::atomic<std::uint64_t> swaps_{0};
  mutable platform::Mutex mainFrameLock_;
  std::unique_ptr<CMainFrame> mainFrame_ VIDORA_GUARDED_BY(mainFrameLock_);
};

// Gray form of a three-channel picture, in place: every channel := (28 B + 151 G + 77 R) / 256.
void ConvertToGray(std::uint8_t* picture, int width, int height, std::size_t stride);

// The same grey levels of one row of `width` BGR pixels, one byte each, into `levels`.
void GrayLevels(const std::uint8_t* bgr, int width, std::uint8_t* levels);

}  // namespace core
