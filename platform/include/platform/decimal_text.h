// The one reader of decimal numbers in text: white space, an optional sign, digits up to
// the first non-digit, the way the C library's strtol and atoi read them. Callers apply
// their own range and trailing-text rules to what it found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// White space of the C locale: space, \t, \n, \v, \f, \r.
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct DecimalText {
  bool negative = false;
  // The digits' value; UINT64_MAX once they exceed 64 bits (then `overflow` is set).
  std::uint64_t magnitude = 0;
  bool overflow = false;
  std::size_t digits = 0;
  // Index of the first character after the digits (after the space and sign when there are
  // none).
  std::size_t end = 0;
};

// Reads from the start of `text`; with `acceptSign` false a sign counts as a non-digit.
DecimalText ReadDecimal(std::string_view text, bool acceptSign = true);

}  // namespace platform
