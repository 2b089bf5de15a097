// Creation, closing and filling of the preview and large preview sections.
#include "core/preview_sections.h"

#include <algorithm>
#include <cstring>

#include "platform/log.h"
#include "platform/shared_memory.h"

namespace core {

namespace {

// Prefix put before the name of every section created here, for both the picture section and its
// compressed copy.
constexpr std::string_view kGlobal = "Global\\";

// Writes n as four little-endian bytes, low byte first; a negative n is stored in two's complement
// through the unsigned cast.
void PutLength(std::uint8_t* at, std::int32_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
  at[2] = static_cast<std::uint8_t>(v >> 16);
  at[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

CPreviewFrame::CPreviewFrame(int bufferNumber, int kind) : BufferNumber(bufferNumber), Kind(kind) {}
// Destroying the frame releases both sections through CloseSections.
CPreviewFrame::~CPreviewFrame() { CloseSections(*this); }

// Start of the picture section, or null before CreatePreviewSections has created it or after
// CloseSections; PublishPreview uses the null to skip frames.
std::uint8_t* CPreviewFrame::SectionView() const {
  return section_ ? static_cast<std::uint8_t*>(section_->Data()) : nullptr;
}
// Start of the compressed section, or null while that section does not exist.
std::uint8_t* CPreviewFrame::CompressedView() const {
  return compressed_ ? static_cast<std::uint8_t*>(compressed_->Data()) : nullptr;
}

CLargePreviewFrame::CLargePreviewFrame(int bufferNumber) : BufferNumber(bufferNumber) {}
CLargePreviewFrame::~CLargePreviewFrame() { CloseSections(*this); }

std::uint8_t* CLargePreviewFrame::SectionView() const {
  return section_ ? static_cast<std::uint8_t*>(section_->Data()) : nullptr;
}

// Returns kSectionOk, or the code of the first section that could not be created; mapped_ turns
// true only when both sections exist.
int CreatePreviewSections(int bufferNumber, CPreviewFrame& object, std::string_view name) {
  (void)bufferNumber;  // the object carries its number; the argument names the pair in logs
  // Any earlier pair is released first, so calling this again with a new name replaces the mapping
  // instead of keeping a second one open.
  CloseSections(object);
  object.name_ = std::string(name);
  object.section_ = platform::SharedMemorySection::Create(std::string(kGlobal) + std::string(name),
                                                          object.SectionSize);
  if (!object.section_) return kSectionNotCreated;
  object.compressed_ = platform::SharedMemorySection::Create(
      std::string(kGlobal) + "Compressed_" + std::string(name), object.SectionSize);
  // If only the compressed section fails, the picture section stays open but mapped_ stays false.
  if (!object.compressed_) return kCompressedNotCreated;
  object.mapped_ = true;
  return kSectionOk;
}

// The large preview has a single section and no compressed copy; it returns the same codes as the
// pair above.
int CreateLargePreviewSection(int bufferNumber, std::string_view name, CLargePreviewFrame& object) {
  (void)bufferNumber;
  CloseSections(object);
  object.section_ = platform::SharedMemorySection::Create(std::string(kGlobal) + std::string(name),
                                                          object.SectionSize);
  if (!object.section_) return kSectionNotCreated;
  object.mapped_ = true;
  return kSectionOk;
}

// Calling this on a frame that is already closed changes nothing.
void CloseSections(CPreviewFrame& object) {
  object.mapped_ = false;
  object.section_.reset();
  object.compressed_.reset();
}

void CloseSections(CLargePreviewFrame& object) {
  object.mapped_ = false;
  object.section_.reset();
}

// Returns false only when the picture itself was not written; a skipped, failed or disabled
// compressed copy still returns true.
bool PublishPreview(const std::uint8_t* picture, const std::uint8_t* autoCrop,
                    CPreviewFrame& object, std::size_t pictureSize, int width, int height,
                    const CompressionOptions& compression) {
  std::uint8_t* view = object.SectionView();
  if (view == nullptr) {
    VLOG(Driver, Debug) << "preview section " << object.Kind << "/" << object.BufferNumber
                        << " not created; frame skipped";
    return false;
  }
  // The picture must end at or before kAutoCropOffset, so it cannot reach the auto-crop block
  // written near the section's end.
  if (picture == nullptr || pictureSize > kAutoCropOffset) {
    VLOG(Driver, Warning) << "preview picture of " << pictureSize
                          << " bytes does not fit its section; frame skipped";
    return false;
  }
  // Only what the picture leaves is cleared: a whole-section clear first doubles the writes.
  std::memcpy(view, picture, pictureSize);
  std::memset(view + pictureSize, 0, object.SectionSize - pictureSize);
  if (autoCrop != nullptr) {
    // The block lands kAutoCropBlockSize + 1 bytes before the section's end, over the zeros just
    // written; without autoCrop those bytes stay zero.
    std::memcpy(view + object.SectionSize - kAutoCropBlockSize - 1, autoCrop, kAutoCropBlockSize);
  }
  object.Width = width;
  object.Height = height;

  // Without compression the compressed section is not touched, so it keeps whatever an earlier
  // frame wrote there.
  if (!compression.enabled || !compression.encoder) return true;
  std::uint8_t* packed = object.CompressedView();
  if (packed == nullptr) return true;
  // Every kind is stored with three channels; the mark says which way round it lies.
  PictureView source;
  source.data = picture;
  // Landscape puts the long side across: width kPreviewLongSide and height kPreviewShortSide;
  // otherwise the two swap.
  source.width = object.Landscape ? kPreviewLongSide : kPreviewShortSide;
  source.height = object.Landscape ? kPreviewShortSide : kPreviewLongSide;
  source.channels = 3;
  source.stride = PaddedStride(source.width, 3);
  // Padded rows times height must fit in the bytes supplied, or the encoder would read past the
  // picture; a mismatch publishes length 0 instead.
  if (source.stride * static_cast<std::size_t>(source.height) > pictureSize) {
    VLOG(Driver, Warning) << "preview picture smaller than its orientation says; not compressed";
    PutLength(packed, 0);
    return true;
  }
  const std::vector<std::uint8_t> encoded =
      compression.encoder(source, object.Kind, object.CompressionQuality);
  if (encoded.empty() || encoded.size() + 4 > object.SectionSize) {
    // A length of 0 tells the reader that this frame has no compressed copy.
    VLOG(Driver, Warning) << "compressed preview of kind " << object.Kind << " not written ("
                          << encoded.size() << " bytes)";
    PutLength(packed, 0);
    return true;
  }
  // The compressed section holds a four-byte little-endian length, then that many encoded bytes
  // starting at offset 4.
  PutLength(packed, static_cast<std::int32_t>(encoded.size()));
  std::memcpy(packed + 4, encoded.data(), encoded.size());
  return true;
}

bool PublishLargePreview(CLargePreviewFrame& object, const std::uint8_t* source,
                         std::size_t sourceSize) {
  std::uint8_t* view = object.SectionView();
  if (view == nullptr || source == nullptr) {
    VLOG(Driver, Debug) << "large preview section " << object.BufferNumber
                        << " not created; frame skipped";
    return false;
  }
  // Longer sources are cut to the section size and shorter ones are zero-padded; for example, 100
  // bytes into a 150-byte section leave 50 zero bytes after them.
  const std::size_t n = std::min(sourceSize, object.SectionSize);
  std::memcpy(view, source, n);
  if (n < object.SectionSize) std::memset(view + n, 0, object.SectionSize - n);
  return true;
}

}  // namespace core
