// The decimal reader: what it finds where, and how it saturates.
#include "platform/decimal_text.h"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace platform {
namespace {

// One expectation row: the input text, whether a leading sign is read, then the expected sign,
// saturated magnitude, overflow flag, digit count and end offset.
struct Case {
  std::string_view text;
  bool acceptSign;
  bool negative;
  std::uint64_t magnitude;
  bool overflow;
  std::size_t digits;
  std::size_t end;
};

TEST(DecimalTextTest, ReadsSpaceSignAndDigitsUpToTheFirstNonDigit) {
  // Traces: in " \t\n\v\f\r-7z", six whitespace characters are skipped, '-' is read and one digit
  // follows, ending at 8 before 'z'. "  -" ends after the sign with no digits. 2^64 saturates at
  // UINT64_MAX and sets overflow. With signs off, "+5" stops at offset 0.
  const Case cases[] = {
      {"42", true, false, 42, false, 2, 2},
      {" \t\n\v\f\r-7z", true, true, 7, false, 1, 8},
      {"+0012 ", true, false, 12, false, 4, 5},
      {"+5", false, false, 0, false, 0, 0},  // a sign is text when signs are not read
      {"", true, false, 0, false, 0, 0},
      {"  -", true, true, 0, false, 0, 3},
      {"18446744073709551615", true, false, UINT64_MAX, false, 20, 20},
      {"18446744073709551616", true, false, UINT64_MAX, true, 20, 20},
      {"-99999999999999999999999x", true, true, UINT64_MAX, true, 23, 24},
  };
  for (const Case& c : cases) {
    const DecimalText got = ReadDecimal(c.text, c.acceptSign);
    EXPECT_EQ(got.negative, c.negative) << c.text;
    EXPECT_EQ(got.magnitude, c.magnitude) << c.text;
    EXPECT_EQ(got.overflow, c.overflow) << c.text;
    EXPECT_EQ(got.digits, c.digits) << c.text;
    EXPECT_EQ(got.end, c.end) << c.text;
  }
}

}  // namespace
}  // namespace platform
