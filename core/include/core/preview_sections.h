// The preview sections clients map: one CPreviewFrame per preview section pair (plain and
// compressed), one CLargePreviewFrame per large preview section, and the calls that create,
// close and fill them.
//
// Layout of a preview section: the picture (rows padded to 4 bytes) from offset 0, zeros up to
// kAutoCropOffset, the 65,536-byte auto-crop block there, one zero byte at the end. A compressed
// section holds a signed 32-bit little-endian length n and then n encoded bytes.
//
// Thread contexts: only the acquire thread writes sections and the per-frame values; client
// threads read the values of the front objects (they are atomic for that reason).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/picture_encoder.h"

namespace platform {
class SharedMemorySection;
}  // namespace platform

namespace core {

inline constexpr std::size_t kPreviewSectionSize = 2'076'663;
inline constexpr std::size_t kAutoCropBlockSize = 65'536;
inline constexpr std::size_t kAutoCropOffset = kPreviewSectionSize - kAutoCropBlockSize - 1;
static_assert(kAutoCropOffset == 2'011'126);
inline constexpr std::size_t kLargePreviewSectionSize = 7'555'168;
static_assert(kLargePreviewSectionSize == 1832 * 4124);

// Preview picture sizes: landscape 916 x 687, portrait 687 x 916.
inline constexpr int kPreviewLongSide = 916;
inline constexpr int kPreviewShortSide = 687;
static_assert(PaddedStride(kPreviewLongSide, 3) * kPreviewShortSide == 1'887'876);
static_assert(PaddedStride(kPreviewShortSide, 3) * kPreviewLongSide == 1'890'624);
static_assert(PaddedStride(kPreviewShortSide, 3) * kPreviewLongSide <= kAutoCropOffset);

// Results of the Create* calls.
inline constexpr int kSectionOk = 0;
inline constexpr int kSectionNotCreated = -2;
inline constexpr int kSectionNotMapped = -3;
inline constexpr int kCompressedNotCreated = -4;
inline constexpr int kCompressedNotMapped = -5;

class CPreviewFrame {
 public:
  CPreviewFrame(int bufferNumber, int kind);
  virtual ~CPreviewFrame();
  CPreviewFrame(const CPreviewFrame&) = delete;
  CPreviewFrame& operator=(const CPreviewFrame&) = delete;

  const int BufferNumber;  // 1 or 2
  std::atomic<std::int32_t> FrameStatus{0};
  std::atomic<std::int32_t> Height{0};
  std::atomic<std::int32_t> Width{0};
  const int Kind;  // 1 colour, 2 gray, 3 black and white
  std::atomic<std::int32_t> FrameID{0};
  std::atomic<std::int32_t> Brightness{0};
  std::atomic<std::int32_t> BrightnessStatus{0};
  std::atomic<std::int32_t> CompressionQuality{20};
  std::atomic<bool> Landscape{false};
  const std::size_t SectionSize = kPreviewSectionSize;

  // Both sections open.
  bool Mapped() const { return mapped_; }
  std::uint8_t* SectionView() const;
  std::uint8_t* CompressedView() const;
  // Base name of the plain section ("vidora_PreviewColor1"), empty before creation.
  const std::string& Name() const { return name_; }

 private:
  friend int CreatePreviewSections(int, CPreviewFrame&, std::string_view);
  friend void CloseSections(CPreviewFrame&);
  std::unique_ptr<platform::SharedMemorySection> section_;
  std::unique_ptr<platform::SharedMemorySection> compressed_;
  std::string name_;
  bool mapped_ = false;
};

class CLargePreviewFrame {
 public:
  explicit CLargePreviewFrame(int bufferNumber);
  virtual ~CLargePreviewFrame();
  CLargePreviewFrame(const CLargePreviewFrame&) = delete;
  CLargePreviewFrame& operator=(const CLargePreviewFrame&) = delete;

  const int BufferNumber;
  std::atomic<std::int32_t> FrameStatus{0};
  std::atomic<std::int32_t> FrameID{0};
  std::atomic<std::int32_t> Brightness{0};
  std::atomic<std::int32_t> BrightnessStatus{0};
  const std::size_t SectionSize = kLargePreviewSectionSize;

  bool Mapped() const { return mapped_; }
  std::uint8_t* SectionView() const;

 private:
  friend int CreateLargePreviewSection(int, std::string_view, CLargePreviewFrame&);
  friend void CloseSections(CLargePreviewFrame&);
  std::unique_ptr<platform::SharedMemorySection> section_;
  bool mapped_ = false;
};

// Creates "Global\<name>" and "Global\Compressed_<name>" with the object's section size and
// maps both. An existing section of the name is replaced (its readers keep their copy).
int CreatePreviewSections(int bufferNumber, CPreviewFrame& object, std::string_view name);
int CreateLargePreviewSection(int bufferNumber, std::string_view name, CLargePreviewFrame& object);
void CloseSections(CPreviewFrame& object);
void CloseSections(CLargePreviewFrame& object);

// How compressed copies are made: whether at all (the driver's PublishCompressed), and by what.
struct CompressionOptions {
  bool enabled = false;
  PictureEncoder encoder;
};

// Zeroes the section, copies `pictureSize` bytes of the picture and the auto-crop block (when
// given), stores width and height; with compression on, writes the encoded picture (orientation
// from the object's landscape mark) to the compressed section. A section that is not mapped is
// skipped with a log line; a picture larger than the picture area is refused the same way.
// Returns false when nothing was written.
bool PublishPreview(const std::uint8_t* picture, const std::uint8_t* autoCrop,
                    CPreviewFrame& object, std::size_t pictureSize, int width, int height,
                    const CompressionOptions& compression);

// Copies the large preview picture (at most the section size; a shorter source leaves the rest
// zero). Returns false when the section is not mapped.
bool PublishLargePreview(CLargePreviewFrame& object, const std::uint8_t* source,
                         std::size_t sourceSize);

}  // namespace core
