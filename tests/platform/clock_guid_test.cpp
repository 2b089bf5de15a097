// Clocks and GUIDs.
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <time.h>

#include "platform/clock.h"
#include "platform/guid.h"

namespace platform {
namespace {

// Brackets FileTimeNow between two time() readings. time() truncates to whole seconds, so the file
// time must be at least the epoch offset plus `before` seconds. It must also be below the offset
// plus `after + 1` seconds. Each second is 10,000,000 ticks of 100 ns.
TEST(ClockTest, FileTimeCountsHundredNanosecondsSince1601) {
  std::uint64_t before = static_cast<std::uint64_t>(time(nullptr));
  std::uint64_t fileTime = FileTimeNow();
  std::uint64_t after = static_cast<std::uint64_t>(time(nullptr));
  EXPECT_GE(fileTime, kFileTimeUnixEpoch + before * 10'000'000ULL);
  EXPECT_LT(fileTime, kFileTimeUnixEpoch + (after + 1) * 10'000'000ULL);
  // 1970-01-01 is 11644473600 s after 1601-01-01.
  EXPECT_EQ(kFileTimeUnixEpoch, 11'644'473'600ULL * 10'000'000ULL);
}

// Sleeping 30 ms between two readings of each clock checks that both move forward and roughly
// agree with each other.
TEST(ClockTest, CountersAdvanceTogether) {
  std::int64_t counter0 = PerformanceCounter();
  std::uint32_t tick0 = TickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The difference is treated as nanoseconds, which holds only because the last check requires
  // kPerformanceFrequency to be 1,000,000,000.
  std::int64_t elapsedNs = PerformanceCounter() - counter0;
  std::uint32_t elapsedMs = TickCount() - tick0;  // unsigned difference survives the wrap
  EXPECT_GE(elapsedNs, 30 * 1'000'000);
  // 29 instead of 30 allows for TickCount's coarser steps. The next check caps it at the counter's
  // whole milliseconds plus 2, so 31 ms measured by the counter allows at most 33.
  EXPECT_GE(elapsedMs, 29u);
  EXPECT_LE(elapsedMs, static_cast<std::uint32_t>(elapsedNs / 1'000'000 + 2));
  EXPECT_EQ(kPerformanceFrequency, 1'000'000'000);
}

// "{XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}" with upper-case hex X and Y one of 8, 9, A, B.
bool IsVersion4Text(const std::string& text) {
  // X accepts only upper-case hex, so lower-case output fails too. Y accepts only 8, 9, A or B,
  // and every other template character must match literally, braces and dashes included.
  const std::string pattern = "{XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}";
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (pattern[i] == 'X' && !hex) return false;
    if (pattern[i] == 'Y' && c != '8' && c != '9' && c != 'A' && c != 'B') return false;
    if (pattern[i] != 'X' && pattern[i] != 'Y' && c != pattern[i]) return false;
  }
  return true;
}

TEST(GuidTest, NewGuidsAreVersion4InUpperCaseBracedForm) {
  std::set<std::string> seen;
  // Each of the 500 texts must have the version-4 form, differ from every earlier one, and parse
  // back to a Guid equal to the one generated.
  for (int i = 0; i < 500; ++i) {
    Guid guid = NewGuid();
    std::string text = GuidToString(guid);
    ASSERT_TRUE(IsVersion4Text(text)) << text;
    EXPECT_TRUE(seen.insert(text).second) << "duplicate " << text;
    EXPECT_EQ(GuidFromString(text), guid);
  }
}

TEST(GuidTest, TextFormMapsFieldsInOrder) {
  // The 32-bit field fills the first group and the two 16-bit fields the next two. The eight bytes
  // then fill the last two groups, two bytes and six bytes.
  Guid guid{0x5A1C0E37, 0x2D94, 0x4B6F, {0xA8, 0xE1, 0x73, 0xC9, 0x0D, 0x2B, 0x6F, 0x15}};
  EXPECT_EQ(GuidToString(guid), "{5A1C0E37-2D94-4B6F-A8E1-73C90D2B6F15}");
  // Parsing accepts lower-case and mixed-case hex, and the form without braces.
  EXPECT_EQ(GuidFromString("5a1c0e37-2d94-4b6f-a8e1-73c90d2b6f15"), guid);
  EXPECT_EQ(GuidFromString("{5A1C0E37-2d94-4B6F-A8E1-73C90D2B6F15}"), guid);
}

TEST(GuidTest, MalformedTextIsRejected) {
  const char* bad[] = {
      "",
      "{5A1C0E37-2D94-4B6F-A8E1-73C90D2B6F15",
      "5A1C0E37-2D94-4B6F-A8E1-73C90D2B6F15}",
      "(5A1C0E37-2D94-4B6F-A8E1-73C90D2B6F15)",
      "{5A1C0E37-2D94-4B6F-A8E1-73C90D2B6F1}",
      "{5A1C0E37-2D94-4B6F-A8E1-73C90D2B6F155}",
      "{5A1C0E372-D94-4B6F-A8E1-73C90D2B6F15}",
      "{5A1C0E37-2D94-4B6F-A8E1-73C90D2B6G15}",
      "{5A1C0E37 2D94-4B6F-A8E1-73C90D2B6F15}",
      "5A1C0E372D944B6FA8E173C90D2B6F15",
  };
  // A failed parse must test false. The list covers empty text, a single brace, wrong brackets, a
  // short and a long last group, a dash moved, a non-hex digit, a space for a dash and no dashes
  // at all.
  for (const char* text : bad) EXPECT_FALSE(GuidFromString(text)) << text;
}

}  // namespace
}  // namespace platform
