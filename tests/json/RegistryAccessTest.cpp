// Per-user registry values: integer reads with defaults and the "1" flags.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "json/CRegistryAccess.h"
#include "platform/registry.h"

namespace config {
namespace {

using testing::TempDir;

// Tests CRegistryAccess and ReadRegistryFlag against per-user registry values kept by the platform
// registry layer under a temporary root. The fixture points the root variable at a fresh directory
// and sets a per-process prefix, and Set writes string values directly with
// platform::RegistrySetString. CRegistryAccess finds nothing until Open succeeds. ReadInt parses
// stored text leniently and falls back to the caller's default when a value is missing, empty or
// too long. ReadRegistryFlag is true only for the exact text "1".
constexpr const char* kServiceKey = "SOFTWARE\\Orvanta\\vidora6\\vidora_service\\";
constexpr const char* kOcxKey = "SOFTWARE\\Orvanta\\vidora6\\vidora_ocx\\";

class RegistryAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VIDORA_ROOT", root_.Path().c_str(), 1);
    ::setenv("VIDORA_SHM_PREFIX", ("json-reg-test-" + std::to_string(::getpid())).c_str(), 1);
  }
  // Only the root variable is cleared; the prefix variable stays set for the process.
  void TearDown() override { ::unsetenv("VIDORA_ROOT"); }

  // A failing ASSERT_EQ inside this void helper returns only from the helper, so the calling test
  // keeps running.
  static void Set(const std::string& key, const std::string& name, const std::string& value) {
    ASSERT_EQ(platform::RegistrySetString({platform::Hive::kCurrentUser, {}, key}, name, value),
              platform::kRegSuccess);
  }

  TempDir root_;
};

TEST_F(RegistryAccessTest, OpenCreatesTheKeyChain) {
  CRegistryAccess access;
  // Before Open the key path names an unknown component, and ReadInt returns the default.
  EXPECT_EQ(access.KeyPath(), "SOFTWARE\\Orvanta\\vidora6\\unknown\\");
  EXPECT_EQ(access.ReadInt("", "CutOffsetLeft", 4), 4);  // nothing open yet
  // Open returns 0 on success and creates every key along the path. The check opens a parent under
  // different letter case, which must still match.
  ASSERT_EQ(access.Open(kVidoraBaseKey, kServiceKey), 0);
  EXPECT_EQ(access.KeyPath(), kServiceKey);
  std::unique_ptr<platform::RegistryKey> key;
  EXPECT_EQ(
      platform::RegistryKey::Open({platform::Hive::kCurrentUser, {}, "Software\\Orvanta"}, key),
      platform::kRegSuccess);
  EXPECT_EQ(platform::RegistryKey::Open({platform::Hive::kCurrentUser, {}, kServiceKey}, key),
            platform::kRegSuccess);
}

// Text is read as a leading integer. Letters give 0 rather than the default, which only empty,
// missing or over-long values get. Overflow clamps to INT32_MAX, and a 300-character value exceeds
// what ReadInt reads, while 254 characters plus terminator still fit.
TEST_F(RegistryAccessTest, ReadIntTable) {
  Set(kServiceKey, "Empty", "");
  Set(kServiceKey, "Letters", "abc");
  Set(kServiceKey, "Number", "2628");
  Set(kServiceKey, "Negative", " -4px");
  Set(kServiceKey, "Huge", "99999999999");
  Set(kServiceKey, "TooLong", std::string(300, '7'));
  Set(kServiceKey, "JustFits", "5" + std::string(253, ' '));  // 254 bytes + terminator
  CRegistryAccess access;
  ASSERT_EQ(access.Open(kVidoraBaseKey, kServiceKey), 0);
  struct Case {
    const char* name;
    int32_t expected;  // with default 11
  };
  const Case cases[] = {{"Empty", 11},   {"Letters", 0},      {"Number", 2628}, {"Negative", -4},
                        {"Missing", 11}, {"Huge", INT32_MAX}, {"TooLong", 11},  {"JustFits", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(access.ReadInt("", c.name, 11), c.expected);
  }
}

// ReadInt with a subkey only reads it: an absent subkey gives the default and stays absent. Once
// it exists, empty values still give the default.
TEST_F(RegistryAccessTest, ReadIntFromSubkeyNeverCreatesIt) {
  CRegistryAccess access;
  ASSERT_EQ(access.Open(kVidoraBaseKey, kOcxKey), 0);
  EXPECT_EQ(access.ReadInt("AutoCrop", "MaxCutOff", 8), 8);
  std::unique_ptr<platform::RegistryKey> key;
  EXPECT_NE(platform::RegistryKey::Open(
                {platform::Hive::kCurrentUser, {}, std::string(kOcxKey) + "AutoCrop"}, key),
            platform::kRegSuccess);

  Set(std::string(kOcxKey) + "AutoCrop", "MaxCutOff", "12");
  Set(std::string(kOcxKey) + "AutoCrop", "MinCutOff", "");
  EXPECT_EQ(access.ReadInt("AutoCrop", "MaxCutOff", 8), 12);
  EXPECT_EQ(access.ReadInt("AutoCrop", "MinCutOff", 2), 2);
  EXPECT_EQ(access.ReadInt("AutoCrop", "UseSecondDetection", 1), 1);
}

// Exactly "1" is true. Leading zeros, trailing spaces, words, empty text, a missing key or value,
// and an over-long run of ones are all false.
TEST_F(RegistryAccessTest, FlagIsTrueOnlyForExactlyOne) {
  const std::string key = "Software\\Orvanta\\vidora6";
  EXPECT_FALSE(ReadRegistryFlag(key, "ServiceLog"));  // key missing
  struct Case {
    const char* text;
    bool expected;
  };
  for (const Case& c : {Case{"1", true}, Case{"01", false}, Case{"1 ", false}, Case{"true", false},
                        Case{"", false}, Case{"0", false}}) {
    SCOPED_TRACE(c.text);
    Set(key, "ServiceLog", c.text);
    EXPECT_EQ(ReadRegistryFlag(key, "ServiceLog"), c.expected);
  }
  EXPECT_FALSE(ReadRegistryFlag(key, "VidoraDemo"));  // value missing
  Set(key, "Long", std::string(200, '1'));
  EXPECT_FALSE(ReadRegistryFlag(key, "Long"));
}

}  // namespace
}  // namespace config
