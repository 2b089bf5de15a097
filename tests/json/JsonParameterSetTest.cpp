// Parsing, reading and writing members of a JSON parameter set (no files involved).
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/JsonParameterSet.h"

namespace config {
namespace {

using ::testing::ElementsAre;
using Members = std::map<std::string, std::string>;

// Tests JsonParameterSet, which parses narrow or UTF-16 text into a flat set of scalar members and
// string arrays, reads them back through typed getters, changes them through setters and writes
// them out with Serialize. ScalarsOf, the helper declared here, builds a sorted map of every
// scalar member by pairing ListKeys with GetString, and adds "cmd" on its own because ListKeys
// leaves that key out. The parameterized ParseTable compares that map and the state code against
// each case. Parsing is lenient: a cut-off or broken object keeps the members completed before the
// break, and a set is never dirty right after parsing. The remaining tests cover integer
// conversion, low-byte narrowing of wide text, serialization order, command matching, the metadata
// stamp and use from several threads.
Members ScalarsOf(const JsonParameterSet& set) {
  std::vector<std::string> keys;
  set.ListKeys(keys);
  Members out;
  // out[k] creates an empty entry that GetString then fills; the return code is ignored because
  // every key came from ListKeys and so exists.
  for (const auto& k : keys) set.GetString(k, out[k]);
  std::string cmd;
  // "cmd" is added only when present, so cases without it still equal maps that have no "cmd"
  // entry.
  if (set.GetString("cmd", cmd) == kJsonOk) out["cmd"] = cmd;
  return out;
}

// Scalars hold what ScalarsOf yields: numbers in their printed form, literals as words, nested
// objects as "object", and no entries for arrays.
struct ParseCase {
  const char* name;
  std::string text;
  int32_t state;
  Members scalars;
};

// Makes gtest print only the case name for a failing parameter instead of dumping its raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, StateAndMembers) {
  const ParseCase& c = GetParam();
  JsonParameterSet set(c.text);
  EXPECT_EQ(set.GetStateCode(), c.state);
  // IsValid is true exactly for kJsonOk; "{}" gives kJsonNoMembers, so it is not valid even though
  // it is an object.
  EXPECT_EQ(set.IsValid(), c.state == kJsonOk);
  EXPECT_EQ(ScalarsOf(set), c.scalars);
  // Parsing never counts as a change, whatever state it ends in.
  EXPECT_FALSE(set.IsDirty());
}

// Empty text gives kJsonEmpty, any non-object including whitespace gives kJsonNotObject, and an
// object with no completed member gives kJsonNoMembers. Once one member completes, later damage
// still yields kJsonOk. Numbers keep 17 significant digits, so 0.1 reads back as
// 0.10000000000000001. 3.0e2 prints as 300, 1e20 as 1e+20, and an overflowing 1e400 as null. The
// name generator turns each case name into the test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTable,
    ::testing::Values(
        ParseCase{"Empty", "", kJsonEmpty, {}}, ParseCase{"EmptyObject", "{}", kJsonNoMembers, {}},
        ParseCase{"Array", "[1,2]", kJsonNotObject, {}},
        ParseCase{"Number", "123", kJsonNotObject, {}},
        ParseCase{"String", "\"a\"", kJsonNotObject, {}},
        ParseCase{"NotJson", "hello", kJsonNotObject, {}},
        ParseCase{"WhiteSpaceOnly", "  \n", kJsonNotObject, {}},
        ParseCase{"Simple", "{\"a\":\"1\"}", kJsonOk, {{"a", "1"}}},
        ParseCase{"CutAfterComma", "{\"a\":\"1\",", kJsonOk, {{"a", "1"}}},
        ParseCase{"CutAfterValue", "{\"a\":\"1\"", kJsonOk, {{"a", "1"}}},
        ParseCase{"BrokenKey", "{x", kJsonNoMembers, {}},
        ParseCase{"KeyWithoutColon", "{\"a\"", kJsonNoMembers, {}},
        ParseCase{"KeyWithoutColonAfterMember", "{\"a\":\"1\",\"b\" 2}", kJsonOk, {{"a", "1"}}},
        // The member being read is kept with what was completed of it.
        ParseCase{"CutAfterColon", "{\"a\":\"1\",\"b\":", kJsonOk, {{"a", "1"}, {"b", "null"}}},
        ParseCase{"CutInsideString", "{\"a\":\"300", kJsonOk, {{"a", "null"}}},
        // The parser's message names the place of the error and quotes the text
        // read; neither may decide what is kept.
        ParseCase{"CutInsideStringNamingTheSeparator",
                  "{\"a\" : \"object separator",
                  kJsonOk,
                  {{"a", "null"}}},
        ParseCase{"BadLiteralAfterColon",
                  "{\"a\":\"1\",\"b\": \n tru",
                  kJsonOk,
                  {{"a", "1"}, {"b", "null"}}},
        ParseCase{"BadLiteralInsteadOfColon", "{\"a\":\"1\",\"b\" tru", kJsonOk, {{"a", "1"}}},
        ParseCase{
            "ObjectEndAfterColon", "{\"a\":\"1\",\"b\": }", kJsonOk, {{"a", "1"}, {"b", "null"}}},
        ParseCase{"ColonInsideAnEarlierString", "{\"a\":\"x:y\",\"b\" 1", kJsonOk, {{"a", "x:y"}}},
        ParseCase{"GarbageAfterNumber", "{\"a\":12x}", kJsonOk, {{"a", "12"}}},
        ParseCase{"CutInsideNestedObject", "{\"a\":{\"b\":1", kJsonOk, {{"a", "object"}}},
        ParseCase{"TrailingComma", "{\"a\":\"1\",}", kJsonOk, {{"a", "1"}}},
        ParseCase{"TrailingGarbage", "{\"a\":\"1\"} xyz", kJsonOk, {{"a", "1"}}},
        ParseCase{"TwoObjects", "{\"a\":\"1\"}{\"b\":\"2\"}", kJsonOk, {{"a", "1"}}},
        ParseCase{"DuplicateKeyLastWins", "{\"a\":\"1\",\"a\":\"2\"}", kJsonOk, {{"a", "2"}}},
        ParseCase{"ByteOrderMark", "\xEF\xBB\xBF{\"a\":\"1\"}", kJsonOk, {{"a", "1"}}},
        ParseCase{"Integral", "{\"a\":5}", kJsonOk, {{"a", "5"}}},
        ParseCase{"NegativeIntegral", "{\"a\":-12}", kJsonOk, {{"a", "-12"}}},
        ParseCase{"Fraction", "{\"a\":5.5}", kJsonOk, {{"a", "5.5"}}},
        ParseCase{"IntegralWritenAsFloat", "{\"a\":3.0e2}", kJsonOk, {{"a", "300"}}},
        ParseCase{"SeventeenDigits", "{\"a\":0.1}", kJsonOk, {{"a", "0.10000000000000001"}}},
        ParseCase{"TwoPow53", "{\"a\":9007199254740992}", kJsonOk, {{"a", "9007199254740992"}}},
        ParseCase{"Huge", "{\"a\":1e20}", kJsonOk, {{"a", "1e+20"}}},
        ParseCase{"Overflow", "{\"a\":1e400}", kJsonOk, {{"a", "null"}}},
        ParseCase{"Literals",
                  "{\"t\":true,\"f\":false,\"n\":null}",
                  kJsonOk,
                  {{"t", "true"}, {"f", "false"}, {"n", "null"}}},
        ParseCase{
            "Nested", "{\"a\":{\"b\":1},\"c\":\"2\"}", kJsonOk, {{"a", "object"}, {"c", "2"}}},
        ParseCase{"Escapes", R"({"a":"x\"y\\z\/\n\u0041"})", kJsonOk, {{"a", "x\"y\\z/\nA"}}},
        ParseCase{
            "CaseSensitiveKeys", "{\"A\":\"1\",\"a\":\"2\"}", kJsonOk, {{"A", "1"}, {"a", "2"}}},
        ParseCase{"ArrayNotScalar", "{\"a\":[\"x\"],\"b\":\"1\"}", kJsonOk, {{"b", "1"}}},
        ParseCase{"OnlyBadArray", "{\"a\":[1]}", kJsonOk, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// GetStringArray succeeds only when every element is a string. Mixed or object arrays read as
// absent through both the array and the scalar getter, and a scalar read as an array is absent
// too.
TEST(JsonParameterSet, ArrayMembersHoldStringsOnly) {
  // "c" breaks off inside its second string, so only "x" completed.
  JsonParameterSet set(R"({"s":["a","b"],"n":["1",2],"o":[{}],"e":[],"x":"1","c":["x","y)");
  std::vector<std::string> items;
  ASSERT_EQ(set.GetStringArray("s", items), kJsonOk);
  EXPECT_THAT(items, ElementsAre("a", "b"));
  EXPECT_EQ(set.GetStringArray("n", items), kJsonKeyAbsent);
  EXPECT_EQ(set.GetStringArray("o", items), kJsonKeyAbsent);
  std::string text;
  EXPECT_EQ(set.GetString("n", text), kJsonKeyAbsent);
  // An empty array is present and yields an empty vector.
  ASSERT_EQ(set.GetStringArray("e", items), kJsonOk);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(set.GetStringArray("x", items), kJsonKeyAbsent);
  // Broken off inside an array: the completed strings stay.
  ASSERT_EQ(set.GetStringArray("c", items), kJsonOk);
  EXPECT_THAT(items, ElementsAre("x"));

  std::vector<std::u16string> wide;
  // The wide variant returns the same strings widened to UTF-16.
  ASSERT_EQ(set.GetWStringArray("s", wide), kJsonOk);
  EXPECT_THAT(wide, ElementsAre(u"a", u"b"));
}

// Each element is converted the way GetInt converts a scalar, so " -2" gives -2 and "3x" gives 3.
// One element that fails makes the whole call fail and leaves the output vector untouched.
TEST(JsonParameterSet, IntArray) {
  JsonParameterSet set(R"({"a":["1"," -2","3x"],"b":["1","x"]})");
  // The seeded 99 shows that success replaces the contents instead of appending to them.
  std::vector<int32_t> values{99};
  ASSERT_EQ(set.GetIntArray("a", values), kJsonOk);
  EXPECT_THAT(values, ElementsAre(1, -2, 3));
  values = {99};
  EXPECT_EQ(set.GetIntArray("b", values), kJsonKeyAbsent);
  EXPECT_THAT(values, ElementsAre(99));
  EXPECT_EQ(set.GetIntArray("missing", values), kJsonKeyAbsent);
}

// Ok says whether GetInt should succeed, and value is what it should store then.
struct IntCase {
  const char* text;
  bool ok;
  int32_t value;
};

// Leading whitespace and a sign are accepted, and digits are read up to the first non-digit, so
// "1.5" and "1e+20" both give 1. Values outside int32 are rejected rather than clamped, and text
// without leading digits fails.
TEST(JsonParameterSet, IntegerReadingTable) {
  const IntCase cases[] = {
      {"5", true, 5},
      {"12abc", true, 12},
      {"  \t-7", true, -7},
      {"+8", true, 8},
      {"1.5", true, 1},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"4294967295", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"-", false, 0},
      {"- 5", false, 0},
      {"true", false, 0},
      {"1e+20", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // SetString stores the text verbatim, so this exercises GetInt's conversion and not the
    // parser's number handling.
    JsonParameterSet set("");
    set.SetString("k", c.text);
    // The 4242 sentinel shows that a failed GetInt leaves its output as it was.
    int32_t out = 4242;
    EXPECT_EQ(set.GetInt("k", out), c.ok ? kJsonOk : kJsonKeyAbsent);
    EXPECT_EQ(out, c.ok ? c.value : 4242);
    // GetIntOrDefault returns the default exactly when GetInt would fail.
    EXPECT_EQ(set.GetIntOrDefault("k", -77), c.ok ? c.value : -77);
  }
}

// On a missing key GetString clears its output while GetInt leaves its output alone. Removing an
// absent key is no change.
TEST(JsonParameterSet, MissingKeys) {
  JsonParameterSet set("{\"a\":5}");
  std::string text = "stale";
  EXPECT_EQ(set.GetString("b", text), kJsonKeyAbsent);
  EXPECT_EQ(text, "");
  int32_t value = 9;
  EXPECT_EQ(set.GetInt("b", value), kJsonKeyAbsent);
  EXPECT_EQ(value, 9);
  EXPECT_EQ(set.GetIntOrDefault("b", 33), 33);
  EXPECT_EQ(set.GetIntOrDefault("a", 33), 5);
  EXPECT_EQ(set.RemoveKey("b"), kJsonKeyAbsent);
  EXPECT_FALSE(set.IsDirty());
}

TEST(JsonParameterSet, SettersMarkDirty) {
  JsonParameterSet set("{\"a\":\"1\"}");
  EXPECT_FALSE(set.IsDirty());
  // Any successful set marks the set dirty, even one that stores the same value.
  EXPECT_EQ(set.SetString("a", "1"), kJsonOk);  // unchanged value still counts
  EXPECT_TRUE(set.IsDirty());
  // Parse on an existing set adds to its members ("a" survives) and clears the dirty flag.
  set.Parse("{\"b\":\"2\"}");
  EXPECT_FALSE(set.IsDirty());
  EXPECT_EQ(ScalarsOf(set), (Members{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(set.RemoveKey("a"), kJsonOk);
  EXPECT_TRUE(set.IsDirty());
  // SetInt stores decimal text; INT32_MIN gives "-2147483648" without overflow.
  set.SetInt("n", -12);
  std::string text;
  set.GetString("n", text);
  EXPECT_EQ(text, "-12");
  set.SetInt("n", INT32_MIN);
  set.GetString("n", text);
  EXPECT_EQ(text, "-2147483648");
}

// Each UTF-16 unit of a key or value is narrowed to its low byte on the way in, and wide getters
// widen byte by byte. So U+20AC comes back as U+00AC.
TEST(JsonParameterSet, WideTextIsNarrowedToLowByte) {
  JsonParameterSet set(u"{\"w\":\"x\"}");
  EXPECT_EQ(set.GetStateCode(), kJsonOk);
  // U+20AC keeps 0xAC, U+00E9 keeps 0xE9.
  set.SetWString(u"k\u20ac", u"v\u00e9\u20ac");
  std::string text;
  // The narrow key "k\xAC" finds the member set under the wide key, because both narrow to the
  // same bytes.
  ASSERT_EQ(set.GetString("k\xAC", text), kJsonOk);
  EXPECT_EQ(text, "v\xE9\xAC");
  std::u16string wide;
  ASSERT_EQ(set.GetWString(u"k\u20ac", wide), kJsonOk);
  EXPECT_EQ(wide, u"v\u00e9\u00ac");  // widened byte by byte
  set.SetInt(u"n", 7);
  EXPECT_EQ(set.GetIntOrDefault(u"n", 0), 7);
  EXPECT_EQ(set.GetIntOrDefault(u"m", 3), 3);

  std::u16string all;
  // Serialization widens each stored byte, and the keys come out in byte order.
  EXPECT_EQ(set.SerializeWide(all), kJsonOk);
  EXPECT_EQ(all, u"{\"k\u00ac\":\"v\u00e9\u00ac\",\"n\":\"7\",\"w\":\"x\"}");
}

TEST(JsonParameterSet, NonAsciiBytesSurviveAParseAndSerializeRoundTrip) {
  // Raw bytes (Latin-1 or UTF-8) are kept as they are; escapes are narrowed.
  const std::string text = "{\"l\":\"\xE9\",\"u\":\"\xC3\xA9\",\"e\":\"\\u00e9\\u20ac\"}";
  JsonParameterSet set(text);
  ASSERT_EQ(set.GetStateCode(), kJsonOk);
  EXPECT_EQ(ScalarsOf(set), (Members{{"l", "\xE9"}, {"u", "\xC3\xA9"}, {"e", "\xE9\xAC"}}));
  std::string out;
  set.Serialize(out);
  JsonParameterSet again(out);
  // Serializing and reparsing must give back the same members, non-ASCII bytes included.
  EXPECT_EQ(ScalarsOf(again), ScalarsOf(set));
}

TEST(JsonParameterSet, SerializeIsCompactSortedAndWithoutArrays) {
  JsonParameterSet set(R"({"b":2,"a":"x\"\\\n\u0001\t\u007f","arr":["1"],"#m":true,"Z":null})");
  std::string out;
  EXPECT_EQ(set.Serialize(out), kJsonOk);
  EXPECT_EQ(out, R"({"#m":"true","Z":"null","a":"x\"\\\n\u0001\t\u007f","b":"2"})");

  // A set with no scalar members writes "{}" and reports kJsonEmpty, even when it holds arrays.
  JsonParameterSet onlyArrays(R"({"arr":["1"]})");
  EXPECT_EQ(onlyArrays.Serialize(out), kJsonEmpty);
  EXPECT_EQ(out, "{}");
  JsonParameterSet empty("");
  EXPECT_EQ(empty.Serialize(out), kJsonEmpty);
  EXPECT_EQ(out, "{}");
}

// ListKeys replaces the vector's contents with sorted scalar keys. It leaves out only the exact
// key "cmd" and array members.
TEST(JsonParameterSet, ListKeysOmitsOnlyCmd) {
  JsonParameterSet set(R"({"cmd":"x","cmd2":"1","Cmd":"2","a":"3","arr":["z"]})");
  std::vector<std::string> keys{"stale"};
  set.ListKeys(keys);
  EXPECT_THAT(keys, ElementsAre("Cmd", "a", "cmd2"));
}

// IsCommand compares the whole "cmd" value ignoring case, but the key must be exactly "cmd".
TEST(JsonParameterSet, IsCommandIgnoresCase) {
  JsonParameterSet set(R"({"cmd":"setcurrentusersid"})");
  EXPECT_TRUE(set.IsCommand("SetCurrentUserSID"));
  EXPECT_TRUE(set.IsCommand(u"SETCURRENTUSERSID"));
  EXPECT_FALSE(set.IsCommand("SetCurrentUser"));
  JsonParameterSet other(R"({"Cmd":"setcurrentusersid"})");
  EXPECT_FALSE(other.IsCommand("SetCurrentUserSID"));
}

TEST(JsonParameterSet, ConstructionForms) {
  const char* narrow = "{\"a\":\"1\"}";
  const char16_t* wide = u"{\"a\":\"1\"}";
  EXPECT_EQ(JsonParameterSet(narrow).GetStateCode(), kJsonOk);
  EXPECT_EQ(JsonParameterSet(wide).GetStateCode(), kJsonOk);
  EXPECT_EQ(JsonParameterSet(std::string(narrow)).GetStateCode(), kJsonOk);
  EXPECT_EQ(JsonParameterSet(std::u16string(wide)).GetStateCode(), kJsonOk);
  // A null pointer of either width is treated like empty text.
  EXPECT_EQ(JsonParameterSet(static_cast<const char*>(nullptr)).GetStateCode(), kJsonEmpty);
  EXPECT_EQ(JsonParameterSet(static_cast<const char16_t*>(nullptr)).GetStateCode(), kJsonEmpty);
}

TEST(JsonParameterSet, MetadataStampFormat) {
  using namespace std::chrono;
  // 2024-03-05 07:08:09 UTC
  const sys_seconds base = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9};
  // The stamp is date and time, a comma, then milliseconds without zero padding: 5 ms gives ",5"
  // and 50 ms gives ",50". Finer parts are truncated, so 1999 µs gives ",1".
  EXPECT_EQ(FormatMetadataStamp(base + milliseconds{5}), "2024-03-05 07:08:09,5");
  EXPECT_EQ(FormatMetadataStamp(base + milliseconds{50}), "2024-03-05 07:08:09,50");
  EXPECT_EQ(FormatMetadataStamp(base + milliseconds{999}), "2024-03-05 07:08:09,999");
  EXPECT_EQ(FormatMetadataStamp(base), "2024-03-05 07:08:09,0");
  EXPECT_EQ(FormatMetadataStamp(base + microseconds{1999}), "2024-03-05 07:08:09,1");
}

// Four threads set, read, serialize and sometimes remove over overlapping keys. Afterwards the set
// must still serialize to text that reparses to the same scalars.
TEST(JsonParameterSet, ConcurrentReadersAndWriters) {
  JsonParameterSet set("");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&set, t] {
      for (int i = 0; i < 2000; ++i) {
        // (i + t) % 17 makes the threads hit the same keys at different times.
        const std::string key = "k" + std::to_string((i + t) % 17);
        set.SetInt(key, i);
        (void)set.GetIntOrDefault(key, -1);
        std::string text;
        set.Serialize(text);
        if (i % 5 == 0) set.RemoveKey(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string text;
  set.Serialize(text);
  JsonParameterSet again(text);
  EXPECT_EQ(ScalarsOf(again), ScalarsOf(set));
}

}  // namespace
}  // namespace config
