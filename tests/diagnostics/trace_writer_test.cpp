// Tests of the service trace writer: per-call flag, line layout, final flush.
#include <regex>
#include <string>
#include <thread>

#include "diag_test_support.h"
#include "diagnostics/clsWriteLogFile.h"
#include "platform/registry.h"

namespace diag::test {
namespace {

// Per-user registry key that holds the ServiceLog value; SetFlag writes it, and
// FlagIsReadOnEveryCall deletes the whole tree to reach the missing-key case.
const platform::RegistryPath kFlagKey{platform::Hive::kCurrentUser, "",
                                      "Software\\Orvanta\\vidora6"};

class TraceWriterTest : public RootFixture {
 protected:
  void SetFlag(std::string_view value) {
    // A failed ASSERT here only returns from this helper, so the calling test carries on and a
    // failed write also shows up later as a wrong message list.
    ASSERT_EQ(platform::RegistrySetString(kFlagKey, "ServiceLog", value), platform::kRegSuccess);
  }
  // Returns the message text of each trace line in file order, with the timestamp prefix (8
  // digits, underscore, 6 digits, comma, 3 digits, colon, space) removed.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& line : ReadLines(clsWriteLogFile::TraceFile())) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, std::regex(R"(^\d{8}_\d{6},\d{3}: (.*)$)"))) << line;
      // If the pattern failed, EXPECT has already recorded it and m[1] is empty, so an empty
      // string is added and the list still lines up with the file.
      messages.push_back(m[1]);
    }
    return messages;
  }
};

// Five calls on one live writer: only the three made while the value is exactly "1" appear, so
// "flag off" and "key missing" are dropped, and the newline in the last call becomes a space so
// the message stays on one line.
TEST_F(TraceWriterTest, FlagIsReadOnEveryCall) {
  {
    clsWriteLogFile writer;
    SetFlag("1");
    TraceLog("start Thread RefreshStatusThread");
    SetFlag("0");
    TraceLog("flag off");
    SetFlag("1");
    writer.TraceLog("member form");
    ASSERT_EQ(platform::RegistryKey::DeleteTree(kFlagKey), platform::kRegSuccess);
    TraceLog("key missing");
    SetFlag("1");
    TraceLog("line\nwith break");
  }
  EXPECT_EQ(Messages(), (std::vector<std::string>{"start Thread RefreshStatusThread", "member form",
                                                  "line with break"}));
}

// Near misses such as padding, a leading zero, repeats, other characters and very long values must
// all count as off, so only "last" reaches the file.
TEST_F(TraceWriterTest, OnlyExactlyOneSwitchesTracingOn) {
  const std::string garbage[] = {"",
                                 "0",
                                 "01",
                                 "1 ",
                                 " 1",
                                 "true",
                                 "11",
                                 "\xEF\xBC\x91" /* fullwidth 1 */,
                                 "1\xFF",
                                 std::string(300, '1'),
                                 std::string(100000, 'x')};
  clsWriteLogFile writer;
  for (const auto& value : garbage) {
    SetFlag(value);
    TraceLog("must not appear");
  }
  SetFlag("1");
  TraceLog("last");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Let the writer pick up the line, tolerantly.
  for (int i = 0; i < 100 && Messages().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Messages(), std::vector<std::string>{"last"});
}

TEST_F(TraceWriterTest, QueuedLinesAreWrittenAtDestruction) {
  FakeSettings settings;
  // The fake settings key is kServiceLogKey and the value name joined by "|"; flagReads counts how
  // often the writer asks for it.
  settings.flags[std::string(kServiceLogKey) + "|ServiceLog"] = true;
  std::vector<std::string> expected;
  {
    clsWriteLogFile writer(settings);
    for (int i = 0; i < 500; ++i) {
      expected.push_back("line " + std::to_string(i));
      TraceLog(expected.back());
    }
  }  // no pause before destruction: nothing may be lost
  EXPECT_EQ(Messages(), expected);
  // Exactly one flag read per TraceLog call, and no extra reads by the writer itself.
  EXPECT_EQ(settings.flagReads, 500);
  // With no writer alive this call must do nothing and must not fail.
  TraceLog("no writer alive: ignored");
}

TEST_F(TraceWriterTest, NothingWrittenWithoutTraceFolder) {
  // With the trace folder removed, the writer must not create it, so the queued line is dropped
  // and the folder is still absent.
  fs::remove_all(platform::TraceDir());
  FakeSettings settings;
  settings.flags[std::string(kServiceLogKey) + "|ServiceLog"] = true;
  {
    clsWriteLogFile writer(settings);
    TraceLog("dropped");
  }
  EXPECT_FALSE(fs::exists(platform::TraceDir()));
}

TEST_F(TraceWriterTest, FlagOffCostsNoQueueing) {
  FakeSettings settings;  // flag absent
  {
    clsWriteLogFile writer(settings);
    for (int i = 0; i < 10; ++i) TraceLog("off");
  }
  // With the flag absent, each of the 10 calls still reads it once, but nothing is queued, so the
  // trace file is never created.
  EXPECT_EQ(settings.flagReads, 10);
  EXPECT_FALSE(fs::exists(clsWriteLogFile::TraceFile()));
}

}  // namespace
}  // namespace diag::test
