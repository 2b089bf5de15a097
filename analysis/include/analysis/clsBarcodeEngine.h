// The barcode engine: reads the codes of one picture through the barcode worker, configured
// either by a client's barcode configuration or for the four pass-holder markers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "barcode/barcode_types.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace analysis {

class BarcodeWorker;

// One code found.
struct BarcodeReading {
  std::int32_t left = 0;  // box in the picture's pixels (width = right - left)
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::u16string text;
  std::int32_t type = 0;  // value of the type table
  float figure = 0.0F;    // the code's orientation in degrees as the reader gives it
  std::string rawBase64;  // the code's raw bytes, Base64 with padding
  bool operator==(const BarcodeReading&) const = default;
};

// Where the engine's debug lines go; the debug channel when empty.
using BarcodeDebugSink = std::function<void(std::string_view line)>;

// What a barcode configuration text asks for.
struct BarcodeConfiguration {
  std::optional<std::int32_t> types;  // sum of the named types; nothing: the reader's defaults
  std::vector<std::string> unknownTypes;
  std::optional<std::array<std::int32_t, 4>> regionPercent;  // left, top, right, bottom
  std::string regionProblem;  // why a "Region" member was not used, else empty
};
BarcodeConfiguration ParseBarcodeConfiguration(std::string_view text);

// Standard Base64 with "=" padding.
std::string EncodeBase64(std::span<const std::uint8_t> bytes);

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string DecodeUtf8(std::string_view text);

// The "BarcodeResult" text of the readings: a compact JSON object, members in byte order of
// their keys ("Barcode01"... then "BarcodeCount"); texts narrowed to 8 bits a character (a
// character beyond Latin-1 becomes "?"). Empty for no readings.
std::string BarcodeResultText(const std::vector<BarcodeReading>& readings);

// Used for one picture: built, ReadBarcodes once, destroyed. Thread-safe.
class clsBarcodeEngine {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{20000};

  // Configured for a client's barcode configuration on a picture of `width` x `height`.
  clsBarcodeEngine(std::shared_ptr<BarcodeWorker> worker, std::string_view configuration, int width,
                   int height, BarcodeDebugSink debug = {});
  // Configured for the pass-holder markers (Micro QR codes) over the whole picture.
  explicit clsBarcodeEngine(std::shared_ptr<BarcodeWorker> worker, BarcodeDebugSink debug = {});

  void SetTimeLimit(std::chrono::milliseconds limit) { limit_ = limit; }
  // The type sum handed to the reader (0: its own defaults) and the scan region.
  std::int32_t Types() const { return types_; }
  const std::optional<barcode::PixelRect>& Region() const { return region_; }

  // Reads `picture` (8-bit, 1, 3 or 4 channels). Returns the number of codes, or -1 when the
  // picture could not be read (no worker, the worker died or ran out of time, bad picture).
  int ReadBarcodes(const cv::Mat& picture, std::vector<BarcodeReading>& out);
  // Reads `earlier`, an 8-bit grey picture of the same scene from before a processing that
  // may have cost codes their reading, for the configured kinds not in `foundTypes` (a sum of
  // type values). `toPicture` maps its pixel coordinates into those of the picture of
  // `pictureSize` the configuration was made for; a code whose box does not lie inside that
  // picture and its scan region is dropped. Boxes come back in that picture's pixels. Returns
  // the number of codes, or -1 as ReadBarcodes.
  int ReadEarlierPicture(const cv::Mat& earlier, std::int32_t foundTypes,
                         const std::function<cv::Point2d(cv::Point2d)>& toPicture,
                         cv::Size pictureSize, std::vector<BarcodeReading>& out);

 private:
  void Debug(std::string_view line) const;
  // Reads the `scan` part of an 8-bit grey, BGR or BGRA picture; boxes in the picture's pixels.
  int ReadPart(const cv::Mat& picture, cv::Rect scan, std::int32_t types,
               std::vector<BarcodeReading>& out) VIDORA_REQUIRES(lock_);

  std::shared_ptr<BarcodeWorker> worker_;
  BarcodeDebugSink debug_;
  std::int32_t types_ = 0;
  std::optional<barcode::PixelRect> region_;
  bool readNothing_ = false;  // the configuration names no type the reader could look for
  std::chrono::milliseconds limit_ = kDefaultTimeLimit;
  platform::Mutex lock_;
};

}  // namespace analysis
