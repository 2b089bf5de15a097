// The barcode type table in both directions and the percent scan region.
#include "barcode/barcode_types.h"

#include <algorithm>

namespace barcode {

std::optional<std::int32_t> TypeValue(std::string_view name) {
  for (const TypeEntry& entry : kTypeTable) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> TypeName(std::int32_t value) {
  for (const TypeEntry& entry : kTypeTable) {
    if (entry.value == value) return entry.name;
  }
  return std::nullopt;
}

std::optional<PixelRect> RegionInPixels(const std::array<std::int32_t, 4>& percent, int width,
                                        int height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  // 64-bit products: a picture of 30000 pixels times 100 percent stays exact.
  auto scale = [](std::int32_t p, int size) {
    return static_cast<int>(static_cast<std::int64_t>(size) * std::clamp(p, 0, 100) / 100);
  };
  PixelRect r{scale(percent[0], width), scale(percent[1], height), scale(percent[2], width),
              scale(percent[3], height)};
  if (r.Width() <= 0 || r.Height() <= 0) return std::nullopt;
  return r;
}

}  // namespace barcode
