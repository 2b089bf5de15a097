// The full-image publisher.
#include "core/CMainFrame.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/large_pages.h"
#include "platform/log.h"
#include "platform/shared_memory.h"

namespace core {

namespace {

constexpr std::string_view kFullImageName = "Global\\vidora_FullImage";
constexpr std::string_view kCompressedName = "Global\\vidora_CompressedImage";

// Whole milliseconds on the steady clock since start, truncated by duration_cast. The copy and
// compression step reports use it.
int MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
}

}  // namespace

CMainFrame::CMainFrame(std::size_t pictureSize) : PictureSize(pictureSize) {}
CMainFrame::~CMainFrame() = default;

std::size_t CMainFrame::SectionSize() const { return section_ ? section_->Size() : 0; }

std::uint8_t* CMainFrame::FullImageView() const {
  return section_ ? static_cast<std::uint8_t*>(section_->Data()) : nullptr;
}

// The compressed section holds a 4-byte length before the encoded bytes, so the reported size is
// the section's size less that prefix. It is 0 while no compressed copy exists.
std::size_t CMainFrame::CompressedSize() const { return compressed_ ? compressed_->Size() - 4 : 0; }

// Drops any previous section before creating the new one under the same name. On failure section_
// stays empty, so FullImageView returns null and CopyToMemory refuses to publish.
int CreateFullImageSection(CMainFrame& publisher, std::size_t size) {
  publisher.section_.reset();
  publisher.section_ = platform::SharedMemorySection::Create(kFullImageName, size);
  return publisher.section_ ? kSectionOk : kSectionNotCreated;
}

bool CMainFrame::CopyToMemory(const std::uint8_t* picture, const CompressionOptions& compression,
                              const StepReporter& report) {
  std::uint8_t* view = FullImageView();
  if (view == nullptr || picture == nullptr) {
    VLOG(Driver, Warning) << "full-image section not created; snapshot picture not published";
    return false;
  }
  auto started = std::chrono::steady_clock::now();
  // Copies the smaller of the picture size and the section size, so a small section truncates the
  // copy instead of overrunning. For example, a 9,000,000-byte picture in an 8,000,000-byte
  // section copies 8,000,000 bytes.
  const std::size_t bytes = std::min(PictureSize, SectionSize());
  // The section is new for every snapshot: its pages come in one call, not a fault per 4 KiB.
  platform::PopulateForWriting(view, bytes);
  std::memcpy(view, picture, bytes);
  if (report)
    report(kFullImageCopyEntry, "CMainFrame::CopyToMemory copy", MillisecondsSince(started));

  // The previous snapshot's copy goes in any case: it no longer matches the full image.
  compressed_.reset();
  platform::SharedMemorySection::Unlink(kCompressedName);
  // The full image is already published here, so a disabled option or a missing encoder still
  // returns true.
  if (!compression.enabled || !compression.encoder) return true;

  started = std::chrono::steady_clock::now();
  PictureView source;
  source.data = picture;
  source.width = Width;
  source.height = Height;
  source.channels = ColourMode == kKindColour ? 3 : 1;
  source.stride = PaddedStride(Width, source.channels);
  // The encoder reads height rows of the padded stride. When that is more than the bytes held,
  // only compression is skipped; the uncompressed publish still counts as success.
  if (Width <= 0 || Height <= 0 || source.stride * static_cast<std::size_t>(Height) > PictureSize) {
    VLOG(Driver, Warning) << "full image " << Width << " x " << Height
                          << " does not match its byte size; no compressed copy";
    return true;
  }
  // Colour and gray are encoded as their own kind; every other colour mode is encoded as black and
  // white.
  const int kind =
      ColourMode == kKindColour || ColourMode == kKindGray ? ColourMode : kKindBlackWhite;
  const std::vector<std::uint8_t> encoded = compression.encoder(source, kind, CompressionQuality);
  if (encoded.empty()) {
    VLOG(Driver, Warning) << "full image could not be encoded; no compressed copy";
    return true;
  }
  compressed_ = platform::SharedMemorySection::Create(kCompressedName, encoded.size() + 4);
  if (compressed_) {
    auto* out = static_cast<std::uint8_t*>(compressed_->Data());
    const auto n = static_cast<std::uint32_t>(encoded.size());
    // The length prefix is written byte by byte, low byte first, whatever the host's byte order.
    // For example, 70000 encoded bytes give 0x70 0x11 0x01 0x00.
    out[0] = static_cast<std::uint8_t>(n);
    out[1] = static_cast<std::uint8_t>(n >> 8);
    out[2] = static_cast<std::uint8_t>(n >> 16);
    out[3] = static_cast<std::uint8_t>(n >> 24);
    std::memcpy(out + 4, encoded.data(), encoded.size());
  } else {
    VLOG(Driver, Warning) << "compressed image section not created";
  }
  // The compression step is reported even when its section could not be created, and the call
  // returns true either way.
  if (report) {
    report(kFullImageCompressEntry, "CMainFrame::CopyToMemory compress",
           MillisecondsSince(started));
  }
  return true;
}

}  // namespace core
