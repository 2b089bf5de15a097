// The command text check, the serial-number camera types and the text conversions at the bus.
#include <string>

#include <gtest/gtest.h>

#include "json/JsonParameterSet.h"
#include "json/json_command_processor.h"
#include "json/json_information_provider.h"

namespace config {
namespace {

// CheckCommandText only judges whether the text is well-formed JSON within the size and depth
// limits, so a top-level array passes and only the truly empty string gets kJsonEmpty, while white
// space alone counts as not an object.
TEST(JsonCommandTest, CheckRefusesEveryBrokenTextAndTakesWellFormedOnes) {
  struct Case {
    const char* what;
    std::string text;
    std::int32_t result;
  };
  // The prefix opens a string value, so appending kMaxCommandTextBytes 'x' bytes and the closing
  // quote and brace makes the whole text longer than the limit by exactly the length of this
  // prefix plus two.
  const std::string limit = R"({"cmd":"setting","a":")";
  const std::vector<Case> cases{
      {"command", R"({"cmd":"resume"})", kJsonOk},
      {"array and nesting within limits", R"({"cmd":"x","a":[["b"]],"o":{"p":{"q":1}}})", kJsonOk},
      {"largest unsigned 64-bit", R"({"a":18446744073709551615})", kJsonOk},
      {"fraction and exponent", R"({"a":1.5e300,"b":-2E-3})", kJsonOk},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", kJsonOk},
      {"Latin-1 byte", "{\"a\":\"\xE9\"}", kJsonOk},
      {"not an object still well formed", "[1]", kJsonOk},
      {"empty", "", kJsonEmpty},
      {"white space only", "  ", kJsonNotObject},
      {"cut off", R"({"cmd":"setting","a":"1",)", kJsonNotObject},
      {"bad escape", R"({"a":"\x41"})", kJsonNotObject},
      {"control character in a string", "{\"a\":\"\x01\"}", kJsonNotObject},
      {"beyond 64 bits", R"({"a":18446744073709551616})", kJsonNotObject},
      {"duplicate key", R"({"a":1,"a":1})", kJsonNotObject},
      {"duplicate key in a nested object is no ambiguity", R"({"a":{"b":1,"b":2}})", kJsonOk},
      {"trailing text", R"({"a":1}{})", kJsonNotObject},
      {"nested too deep", std::string(33, '[') + std::string(33, ']'), kJsonNotObject},
      {"nested to the limit", std::string(32, '[') + std::string(32, ']'), kJsonOk},
      {"longer than the limit", limit + std::string(kMaxCommandTextBytes, 'x') + "\"}",
       kJsonNotObject},
  };
  // The case label is streamed into the failure message so a broken expectation names its case
  // rather than a vector index.
  for (const Case& c : cases) {
    EXPECT_EQ(CheckCommandText(c.text), c.result) << c.what;
  }
}

// Judging by these cases, the type depends on the letter at index 5 (only uppercase S, R, X, G and
// M are known) and on whether index 9 is '7'; for S both digits give the same type.
TEST(JsonCommandTest, CamTypeFollowsTheModelLetterAndTheSeven) {
  struct Case {
    const char* serial;
    std::optional<std::int32_t> type;
  };
  // "OV_73X_147" already holds the '7' at index 9 yet yields no type, while the 11-character
  // "OV_73X_1478" does, so at least 11 characters are required.
  for (const Case& c :
       {Case{"OV_73S_1478_0089", 7751}, Case{"OV_73S_1408_0089", 7751},
        Case{"OV_73R_1478_0089", 7755}, Case{"OV_73R_1408_0089", 7753},
        Case{"OV_73X_1478_0089", 7756}, Case{"OV_73X_1408_0089", 7750},
        Case{"OV_73G_1478_0089", 7758}, Case{"OV_73G_1408_0089", 7752},
        Case{"OV_73M_1478_0089", 7757}, Case{"OV_73M_1408_0089", 7754},
        Case{"OV_73Q_1478_0089", std::nullopt}, Case{"OV_73x_1478_0089", std::nullopt},
        // Exactly 10 characters is not enough.
        Case{"OV_73X_147", std::nullopt}, Case{"OV_73X_1478", 7756}, Case{"", std::nullopt}}) {
    EXPECT_EQ(CamTypeFromSerialText(c.serial), c.type) << c.serial;
  }
}

// NarrowUtf8 keeps the low byte of each UTF-16 unit that the UTF-8 input encodes, and WidenToUtf8
// maps each byte to one code point, which makes the two inverse for single bytes.
TEST(JsonCommandTest, BusTextIsNarrowedPerUtf16UnitAndWidenedBack) {
  // é is one unit (0xE9); U+20AC keeps its low byte 0xAC; U+1F600 is two surrogates.
  EXPECT_EQ(NarrowUtf8("a\xC3\xA9"), "a\xE9");
  EXPECT_EQ(NarrowUtf8("\xE2\x82\xAC"), "\xAC");
  // The expected string is built with an explicit length of 2 so that its second byte, a zero from
  // the low surrogate, is kept rather than ending the literal.
  EXPECT_EQ(NarrowUtf8("\xF0\x9F\x98\x80"), std::string("\x3D\x00", 2));
  // A lead byte without its continuation is passed through as is, not dropped or replaced.
  EXPECT_EQ(NarrowUtf8("x\xC3"), "x\xC3") << "a cut sequence keeps its byte";
  EXPECT_EQ(WidenToUtf8("a\xE9"), "a\xC3\xA9");
  // Every byte value from 1 to 255 widened and narrowed again must come back unchanged; byte 0 is
  // not part of this round trip.
  const std::string all = [] {
    std::string bytes;
    for (int b = 1; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
  }();
  EXPECT_EQ(NarrowUtf8(WidenToUtf8(all)), all);
}

// Keys are confined when they end in "path" in any letter case: "LogPATH" and
// "writedebugimagespath" are refused for "/etc", while "Path2" and "WriteLog" are not.
TEST(JsonCommandTest, OnlyPathSettingsAreConfined) {
  EXPECT_TRUE(SettingValueAllowed("WriteLog", "/etc"));
  EXPECT_TRUE(SettingValueAllowed("Path2", "/etc")) << "the key must end in Path";
  EXPECT_FALSE(SettingValueAllowed("writedebugimagespath", "/etc"));
  EXPECT_FALSE(SettingValueAllowed("LogPATH", "/etc"));
  // An empty value is allowed even for a confined key.
  EXPECT_TRUE(SettingValueAllowed("WriteDebugImagesPath", ""));
  // The length 7 keeps the embedded NUL inside the value, which must be refused although the text
  // before it looks like a plain folder.
  EXPECT_FALSE(SettingValueAllowed("WriteDebugImagesPath", std::string("/tmp\0/x", 7)));
}

}  // namespace
}  // namespace config
