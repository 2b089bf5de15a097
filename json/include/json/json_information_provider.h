// The JSON information provider: composite replies built from the driver, the camera and the
// settings store, named by an information key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/JsonDriverAccess.h"

namespace config {

// What GetJsonInformation writes; an empty optional is an out-parameter left unwritten.
struct JsonInformation {
  std::optional<std::string> text;  // 8-bit text
  std::optional<std::int32_t> result;
};

// The four keys, compared exactly: "LastConnectionInformation", "ServiceSettings",
// "BarcodeResult", "BrightnessInformation".
JsonInformation GetJsonInformation(std::string_view key, JsonDriverAccess& driver);

// The camera type named by a serial number text (model letter at position 5, a "7" at
// position 9), or nothing when the text names none.
std::optional<std::int32_t> CamTypeFromSerialText(std::string_view serial);

}  // namespace config
