// Consistent copies of the published preview pictures.
#include "service/PreviewReader.h"

#include <cstring>

#include "platform/shared_memory.h"
#include "service/VidoraClient.h"

namespace service {

namespace {

constexpr int kMaxAttempts = 50;
constexpr std::size_t kPreviewPictureLimit = 2'011'126;  // the auto-crop block follows

// Bytes per row at three bytes per pixel, rounded up to a multiple of four. A width of 687 gives
// 2061, padded to 2064; a width of 916 gives 2748, which is already aligned.
std::size_t PaddedStride(int width) { return (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4; }

bool LandscapeSensorType(std::int32_t type) { return type >= 7755 && type <= 7758; }

}  // namespace

// The compressed prefix applies only to the small preview. For example, colour, buffer 2, small,
// compressed gives Compressed_vidora_PreviewColor2, while a large name ignores compressed.
std::string PreviewSectionName(PreviewKind kind, int bufferNumber, bool large, bool compressed) {
  const char* kindName = kind == PreviewKind::kColour ? "Color"
                         : kind == PreviewKind::kGray ? "Gray"
                                                      : "BW";
  std::string name = large ? "vidora_LargePreview" : "vidora_Preview";
  name += kindName + std::to_string(bufferNumber);
  if (compressed && !large) name = "Compressed_" + name;
  return name;
}

// An uncompressed section is copied whole. For a compressed one, only the payload behind its
// 4-byte length prefix is copied. On failure lastError_ explains why and bytes is left untouched.
HRESULT PreviewReader::CopySection(const std::string& name, bool compressed,
                                   std::vector<std::uint8_t>& bytes) {
  auto section =
      platform::SharedMemorySection::Open(name, platform::SharedMemorySection::Mode::kReadOnly);
  if (!section) {
    lastError_ = "cannot open shared memory " + platform::SharedMemoryName(name) + ": " +
                 std::strerror(errno);
    return E_FAIL;
  }
  const auto* data = static_cast<const std::uint8_t*>(section->Data());
  if (!compressed) {
    bytes.assign(data, data + section->Size());
    return S_OK;
  }
  if (section->Size() < 4) {
    lastError_ = "compressed section " + name + " is too short";
    return E_FAIL;
  }
  std::int32_t length = 0;
  std::memcpy(&length, data, 4);  // little-endian, as the machines this runs on
  // The length must fit in the bytes after the prefix: a 100-byte section allows at most 96.
  if (length < 0 || static_cast<std::size_t>(length) > section->Size() - 4) {
    lastError_ =
        "compressed section " + name + " holds an impossible length " + std::to_string(length);
    return E_FAIL;
  }
  bytes.assign(data + 4, data + 4 + length);
  return S_OK;
}

// Copies the front preview buffer and then checks that it was still the front one, retrying up to
// kMaxAttempts times. S_FALSE means there was no frame, or the frame changed on every attempt. Any
// failed call to the service is returned unchanged.
HRESULT PreviewReader::CopyFront(PreviewKind kind, bool large, bool compressed, PreviewCopy* out) {
  if (out == nullptr) return E_POINTER;
  lastError_.clear();
  // The sensor type is asked once and cached in landscape_ (-1 unknown, else 0 or 1). If the query
  // fails, nothing is cached and it is asked again on the next call.
  if (landscape_ < 0) {
    std::int32_t type = -1;
    const HRESULT hr = client_.GetCamType(&type);
    if (hr != S_OK) return hr;
    landscape_ = LandscapeSensorType(type) ? 1 : 0;
  }
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    std::int32_t id = -1, buffer = -1, available = 0;
    HRESULT hr = client_.GetPreviewFrameExt(&id, &buffer, &available, nullptr, nullptr, nullptr);
    if (hr != S_OK) return hr;
    // Only buffers 1 and 2 exist as sections; any other value counts as no frame.
    if (available != 1 || (buffer != 1 && buffer != 2)) {
      lastError_ = "no preview frame available (is the stream running?)";
      return S_FALSE;
    }
    const std::string name = PreviewSectionName(kind, buffer, large, compressed);
    hr = CopySection(name, compressed, out->bytes);
    if (hr != S_OK) return hr;

    std::int32_t after = -1, afterBuffer = -1;
    hr = client_.GetPreviewFrameExt(&after, &afterBuffer, nullptr, nullptr, nullptr, nullptr);
    if (hr != S_OK) return hr;
    // The service writes only the back buffer; as long as no new frame became the front one,
    // nothing was written into the buffer just copied.
    if (after != id || afterBuffer != buffer) continue;

    out->frameId = id;
    out->bufferNumber = buffer;
    out->sectionName = name;
    out->attempts = attempt;
    out->width = out->height = 0;
    out->stride = 0;
    // Compressed copies keep their payload as it is and report width, height and stride as zero.
    if (!compressed) {
      const bool landscape = landscape_ == 1;
      const int longSide = large ? 1832 : 916;
      const int shortSide = large ? 1374 : 687;
      // Small portrait example: 687 wide, stride 2064, 916 high, giving 1,890,624 bytes, under
      // kPreviewPictureLimit. Section bytes beyond that size are cut off by the resize.
      out->width = landscape ? longSide : shortSide;
      out->height = landscape ? shortSide : longSide;
      out->stride = PaddedStride(out->width);
      const std::size_t size = out->stride * static_cast<std::size_t>(out->height);
      if (size > out->bytes.size() || (!large && size > kPreviewPictureLimit)) {
        lastError_ = "section " + name + " is smaller than its picture";
        return E_FAIL;
      }
      out->bytes.resize(size);
    }
    return S_OK;
  }
  // Here out->bytes holds the last copy, but the frame fields of out are not filled in.
  lastError_ = "the front frame changed during every copy";
  return S_FALSE;
}

}  // namespace service
