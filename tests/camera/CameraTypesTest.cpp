// Model codes, generations and type groups.
#include <gtest/gtest.h>

#include "camera/CameraTypes.h"

namespace camera {
namespace {

// Pairs a serial string with the camera type the test expects to be derived from it.
struct SerialCase {
  const char* serial;
  std::int32_t type;
};

// Each serial goes through IsNewerGenerationSerial first, and that answer is passed to
// CameraTypeFromSerial. The expected type therefore depends on both the model code and the
// generation digits. For example, "OV_72G_1409" expects 7752 while "OV_72G_1475" expects 7758. The
// rows "OV_70X_0000" and "OV_70Q_1475" both expect 7750, and "OV_71X_1469" expects 7750 because 69
// falls just below the newer mark.
TEST(CameraTypes, EveryModelCodeInBothGenerations) {
  // Characters 9 and 10 decide the generation: "08" older, "75" newer.
  const SerialCase cases[] = {
      {"OV_71X_1408_0001", 7750}, {"OV_72X_1408_0001", 7750}, {"OV_73X_1408_0001", 7750},
      {"OV_71X_1475_0001", 7756}, {"OV_72X_1470_0001", 7756}, {"OV_73X_1499_0001", 7756},
      {"OV_71S_1408_0001", 7751}, {"OV_72S_1408_0001", 7751}, {"OV_73S_1480_0001", 7751},
      {"OV_71G_1409_0001", 7752}, {"OV_72G_1409_0001", 7752}, {"OV_72G_1475_0001", 7758},
      {"OV_73G_1470_0001", 7758}, {"OV_71R_1408_0001", 7753}, {"OV_72R_1408_0001", 7753},
      {"OV_73R_1471_0001", 7755}, {"OV_71M_1408_0001", 7754}, {"OV_72M_1408_0001", 7754},
      {"OV_73M_1490_0001", 7757}, {"OV_70X_0000_0000", 7750}, {"OV_70Q_1475_0001", 7750},
      {"OV_71X_1469_0001", 7750},
  };
  for (const SerialCase& c : cases) {
    const auto type = CameraTypeFromSerial(c.serial, IsNewerGenerationSerial(c.serial));
    // ASSERT ends the test at the first serial without a type, so the next line never dereferences
    // an empty optional.
    ASSERT_TRUE(type.has_value()) << c.serial;
    EXPECT_EQ(*type, c.type) << c.serial;
  }
}

// Both generation flags are tried, so an unknown code must give nothing on either branch. The
// cases cover an unknown letter, model digits 61, a truncated serial, an empty one and a wrong
// prefix.
TEST(CameraTypes, UnknownCodesGiveNoType) {
  for (const char* serial :
       {"OV_71Q_1408_0001", "OV_61X_1408_0001", "OV_7", "", "XX_71X_1408_0001"}) {
    EXPECT_FALSE(CameraTypeFromSerial(serial, false).has_value()) << serial;
    EXPECT_FALSE(CameraTypeFromSerial(serial, true).has_value()) << serial;
  }
}

// The two characters must both be digits and form a number of at least 70. So 70 passes, while 69,
// a non-digit and a string too short to reach them all fail.
TEST(CameraTypes, NewerGenerationMarkNeedsTwoDigitsOfAtLeast70) {
  EXPECT_TRUE(IsNewerGenerationSerial("OV_72G_1470_0123"));
  EXPECT_FALSE(IsNewerGenerationSerial("OV_72G_1469_0123"));
  EXPECT_FALSE(IsNewerGenerationSerial("OV_72G_14x9_0123"));
  EXPECT_FALSE(IsNewerGenerationSerial("OV_72G_14"));
}

// The expectation joins the four digits before and after the last underscore as first * 10000 +
// second. For example, "1408_0089" gives 14080089, and a string shorter than nine characters gives
// 0.
TEST(CameraTypes, NumericSerialFromTheLastNineCharacters) {
  EXPECT_EQ(NumericSerial("OV_73X_1408_0089"), 1408 * 10000 + 89);
  EXPECT_EQ(NumericSerial("OV_72G_1509_0123"), 1509 * 10000 + 123);
  EXPECT_EQ(NumericSerial("short"), 0);
}

// Over types 7750 to 7758, landscape is expected from 7755 up, blur for 7752, 7754, 7757 and 7758,
// and S only for 7751. Each query returns an int, with -1 for a type it does not know.
TEST(CameraTypes, GroupsAnswerMinusOneForUnknownType) {
  for (std::int32_t type = 7750; type <= 7758; ++type) {
    const bool landscape = type >= 7755;
    const bool blur = type == 7752 || type == 7754 || type == 7757 || type == 7758;
    EXPECT_EQ(IsLandscapeSensorModel(type), landscape ? 1 : 0) << type;
    EXPECT_EQ(IsBlurModel(type), blur ? 1 : 0) << type;
    EXPECT_EQ(IsSModel(type), type == 7751 ? 1 : 0) << type;
  }
  EXPECT_EQ(IsLandscapeSensorModel(-1), -1);
  EXPECT_EQ(IsBlurModel(-1), -1);
  EXPECT_EQ(IsSModel(-1), -1);
}

}  // namespace
}  // namespace camera
