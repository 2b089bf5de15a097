// The barcode type values clients name in the barcode configuration and read back in results,
// in both directions, and the scan region given in percent of the picture.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace barcode {

struct TypeEntry {
  std::string_view name;
  std::int32_t value;
};

// Every type a client may configure, in the order of their values.
inline constexpr std::array<TypeEntry, 23> kTypeTable{{
    {"Code11", 1},
    {"Code39", 2},
    {"Code93", 4},
    {"Code128", 8},
    {"Codabar", 16},
    {"Inter2of5", 32},
    {"Patchcode", 64},
    {"EAN8", 128},
    {"UPCE", 256},
    {"EAN13", 512},
    {"UPCA", 1024},
    {"Plus2", 2048},
    {"Plus5", 4096},
    {"PDF417", 8192},
    {"DataMatrix", 16384},
    {"QRCode", 32768},
    {"Postnet", 65536},
    {"Planet", 131072},
    {"RM4SCC", 262144},
    {"AustraliaPost", 524288},
    {"IntelligentMail", 1048576},
    {"Code39Extended", 2097152},
    {"MicroQRCode", 4194304},
}};

inline constexpr std::int32_t kMicroQrCode = 4194304;

// Codes the reader may find with its own default types that no configuration can name; they
// are reported with these values, which have no name.
inline constexpr std::int32_t kAztec = 1 << 23;
inline constexpr std::int32_t kDataBar = 1 << 24;
inline constexpr std::int32_t kDataBarExpanded = 1 << 25;
inline constexpr std::int32_t kMaxiCode = 1 << 26;

// Name to value (exact, case-sensitive, as the configuration writes it).
std::optional<std::int32_t> TypeValue(std::string_view name);
// Value to name; nothing for a value outside the table (also for sums of several types).
std::optional<std::string_view> TypeName(std::int32_t value);

struct PixelRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const PixelRect&) const = default;
};

// The scan region of a `width` x `height` picture from left, top, right, bottom in percent,
// each truncated. Percentages are limited to 0..100; a region left without area is nothing.
std::optional<PixelRect> RegionInPixels(const std::array<std::int32_t, 4>& percent, int width,
                                        int height);

}  // namespace barcode
