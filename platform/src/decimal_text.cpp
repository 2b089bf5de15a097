// The one reader of decimal numbers in text.
#include "platform/decimal_text.h"

namespace platform {

// Skips leading spaces and takes one sign only when acceptSign is set. It then reads digits: end
// is the index just past the last digit, and digits counts all of them, even those read after an
// overflow.
DecimalText ReadDecimal(std::string_view text, bool acceptSign) {
  DecimalText out;
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (acceptSign && i < text.size() && (text[i] == '+' || text[i] == '-')) {
    out.negative = text[i] == '-';
    ++i;
  }
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++out.digits) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // The test against (UINT64_MAX - digit) / 10 keeps magnitude * 10 + digit within 64 bits; once
    // the limit is passed, magnitude stays at UINT64_MAX.
    if (out.overflow || out.magnitude > (UINT64_MAX - digit) / 10) {
      out.overflow = true;
      out.magnitude = UINT64_MAX;
    } else {
      out.magnitude = out.magnitude * 10 + digit;
    }
  }
  out.end = i;
  return out;
}

}  // namespace platform
