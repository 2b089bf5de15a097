// Globally unique identifiers and their text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

// A random (version 4) GUID.
Guid NewGuid();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex, with braces.
std::string GuidToString(const Guid& guid);
// Accepts the form above with or without braces, any case.
std::optional<Guid> GuidFromString(std::string_view text);

}  // namespace platform
