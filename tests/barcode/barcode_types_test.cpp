// The type table in both directions and the percent scan region.
#include "barcode/barcode_types.h"

#include <gtest/gtest.h>

namespace barcode {
namespace {

TEST(BarcodeTypesTest, EveryNameMapsToItsValueAndBack) {
  std::int32_t sum = 0;
  for (const TypeEntry& entry : kTypeTable) {
    SCOPED_TRACE(std::string(entry.name));
    EXPECT_EQ(TypeValue(entry.name), entry.value);
    EXPECT_EQ(TypeName(entry.value), entry.name);
    // One bit a type, so that a sum names each type once.
    EXPECT_EQ(entry.value & (entry.value - 1), 0);
    EXPECT_EQ(sum & entry.value, 0);
    sum |= entry.value;
  }
  EXPECT_EQ(TypeValue("QRCode").value() + TypeValue("EAN13").value(), 33280);
}

TEST(BarcodeTypesTest, NamesAreExactAndSumsOrStrangersHaveNoName) {
  EXPECT_FALSE(TypeValue("qrcode"));
  EXPECT_FALSE(TypeValue("QRCode "));
  EXPECT_FALSE(TypeValue(""));
  EXPECT_FALSE(TypeName(0));
  EXPECT_FALSE(TypeName(33280));  // QRCode + EAN13
  EXPECT_FALSE(TypeName(kAztec));
  EXPECT_FALSE(TypeName(-1));
}

TEST(BarcodeTypesTest, RegionInPixels) {
  struct Case {
    std::array<std::int32_t, 4> percent;
    int width, height;
    std::optional<PixelRect> expected;
  };
  const Case cases[] = {
      {{0, 50, 100, 100}, 4000, 3000, PixelRect{0, 1500, 4000, 3000}},
      {{0, 0, 100, 50}, 2481, 3507, PixelRect{0, 0, 2481, 1753}},     // truncated
      {{33, 33, 67, 67}, 100, 10, PixelRect{33, 3, 67, 6}},           // truncated each
      {{-20, 0, 150, 100}, 1000, 1000, PixelRect{0, 0, 1000, 1000}},  // limited to 0..100
      {{50, 0, 50, 100}, 1000, 1000, std::nullopt},                   // no width
      {{60, 0, 40, 100}, 1000, 1000, std::nullopt},                   // left of right
      {{0, 0, 1, 1}, 50, 50, std::nullopt},                           // under one pixel
      {{0, 0, 100, 100}, 0, 100, std::nullopt},
      {{0, 0, 100, 100}, 40000, 30000, PixelRect{0, 0, 40000, 30000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.percent[0] << "," << c.percent[1] << "," << c.percent[2] << ","
                 << c.percent[3] << " of " << c.width << "x" << c.height);
    EXPECT_EQ(RegionInPixels(c.percent, c.width, c.height), c.expected);
  }
}

}  // namespace
}  // namespace barcode
