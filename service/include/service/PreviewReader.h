// Reads the pictures the service publishes in shared memory, the way a client must: it asks
// which buffer is the front one, copies it, and asks again; when the frame changed meanwhile,
// the copy may mix two frames and is made again.
//
// Not thread-safe: one reader per client (and per thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/hresult.h"

namespace service {

class VidoraClient;

enum class PreviewKind { kColour, kGray, kBlackWhite };

struct PreviewCopy {
  std::int32_t frameId = -1;
  std::int32_t bufferNumber = -1;
  // Uncompressed: the picture's rows (three channels, padded to 4 bytes), width and height from
  // the camera's orientation. Compressed: the encoded bytes; width and height 0.
  std::vector<std::uint8_t> bytes;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  std::string sectionName;
  int attempts = 0;  // copies made until one was consistent
};

// The section a kind, buffer and variant are published in, e.g. "vidora_PreviewColor2",
// "Compressed_vidora_PreviewBW1", "vidora_LargePreviewGray1".
std::string PreviewSectionName(PreviewKind kind, int bufferNumber, bool large, bool compressed);

class PreviewReader {
 public:
  explicit PreviewReader(VidoraClient& client) : client_(client) {}

  // Copies the front frame. S_OK with `out` filled; S_FALSE when no frame is available (stream
  // not running, driver stopped) or the copy never came out consistent; E_FAIL when the section
  // cannot be opened or holds an impossible length (LastError says why); the client's result
  // when a call failed.
  HRESULT CopyFront(PreviewKind kind, bool large, bool compressed, PreviewCopy* out);
  const std::string& LastError() const { return lastError_; }
  // Sets the picture orientation instead of asking the service for the camera type.
  void SetLandscape(bool landscape) { landscape_ = landscape ? 1 : 0; }

 private:
  HRESULT CopySection(const std::string& name, bool compressed, std::vector<std::uint8_t>& bytes);
  VidoraClient& client_;
  int landscape_ = -1;  // -1: not yet known
  std::string lastError_;
};

}  // namespace service
