// Messages between the barcode engine and its worker process over a stream socket: one request
// with the picture's pixels, then one answer for each reading pass with the codes that pass
// found, the last one marked. Every message is a 32-bit length followed by that many bytes, all
// numbers little-endian as the host writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace barcode {

inline constexpr std::uint32_t kRequestMagic = 0x31524256;  // "VBR1"
inline constexpr std::uint32_t kAnswerMagic = 0x31414256;   // "VBA1"
// Largest picture a request may carry (a 400 dpi A3 page in grey is about 31 MB).
inline constexpr std::uint32_t kMaxRequestBytes = 256u << 20;
inline constexpr std::uint32_t kMaxAnswerBytes = 16u << 20;
inline constexpr std::uint32_t kMaxCodes = 4096;
// No reader has more passes than this; a request never starts beyond it.
inline constexpr std::int32_t kMaxPasses = 16;

// Answer status values beside a count of codes (>= 0).
inline constexpr std::int32_t kStatusNoLibrary = -2;     // the reader library did not load
inline constexpr std::int32_t kStatusNoEntryPoint = -3;  // it lacks an entry point
inline constexpr std::int32_t kStatusBadPicture = -4;    // the reader refused the picture

struct WorkerRequest {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t types = 0;
  // The pass to begin with: a request repeated after a pass that crashed the worker goes on
  // after that pass.
  std::int32_t firstPass = 0;
  std::vector<std::uint8_t> pixels;  // width x height grey bytes, rows without padding
};

struct WorkerCode {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t type = 0;
  float figure = 0.0F;
  std::string text;  // UTF-8
  std::vector<std::uint8_t> raw;
  bool operator==(const WorkerCode&) const = default;
};

struct WorkerAnswer {
  std::int32_t status = 0;         // number of codes, or a kStatus value
  std::int32_t readableTypes = 0;  // what the loaded reader can read (0 when none loaded)
  std::int32_t pass = 0;           // the pass these codes come from
  std::int32_t more = 0;           // 1: another answer to the same request follows
  std::vector<WorkerCode> codes;
  bool operator==(const WorkerAnswer&) const = default;
};

// The message bodies, without the length in front.
std::vector<std::uint8_t> EncodeRequestHeader(std::int32_t width, std::int32_t height,
                                              std::int32_t types, std::int32_t firstPass = 0);
inline constexpr std::size_t kRequestHeaderBytes = 20;
// Checks a request header; the pixel count it announces, or nothing.
std::optional<std::size_t> ParseRequestHeader(std::span<const std::uint8_t> header,
                                              WorkerRequest& request);

std::vector<std::uint8_t> EncodeAnswer(const WorkerAnswer& answer);
// Nothing when the bytes are not a complete, consistent answer.
std::optional<WorkerAnswer> ParseAnswer(std::span<const std::uint8_t> bytes);

// Whether two boxes (left, top, right, bottom) touch once each is grown by 2 % of its larger
// side and 4 pixels. A linear code's position is the line it was read on, which another pass
// may find at another height of the bars, at their very end.
bool BoxesMeet(std::int32_t l1, std::int32_t t1, std::int32_t r1, std::int32_t b1, std::int32_t l2,
               std::int32_t t2, std::int32_t r2, std::int32_t b2);

// The same code found twice (by two passes, in overlapping parts or copies of a picture): same
// type and text, and boxes that meet.
bool SameCode(const WorkerCode& a, const WorkerCode& b);

}  // namespace barcode
