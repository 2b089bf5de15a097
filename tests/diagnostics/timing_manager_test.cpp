// Tests of the timing heartbeat: active window, 2 s cache, garbage values, items, groups.
#include <atomic>
#include <regex>
#include <set>

#include "diag_test_support.h"
#include "diagnostics/clsTimingManager.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace diag::test {
namespace {

// Time is counted in ticks of 10,000,000 per second, so the 2 s cache is 20,000,000 ticks and the
// heartbeat window of 100,000,000 is 10 s.
constexpr std::int64_t kNow = 638'000'000'000'000'000LL;  // some day in 2022, in ticks

class TimingManagerTest : public RootFixture {
 protected:
  platform::RegistryPath Key(std::string_view path, const std::string& sid = "") const {
    // An empty sid selects the current-user hive; any other sid selects that sid's entry under the
    // users hive.
    if (sid.empty()) return {platform::Hive::kCurrentUser, "", std::string(path)};
    return {platform::Hive::kUsers, sid, std::string(path)};
  }
  void SetMonitor(std::string_view enabled, std::string_view heartbeat,
                  const std::string& sid = "") {
    ASSERT_EQ(platform::RegistrySetString(Key(kMonitorKey, sid), "TC_Enabled", enabled), 0);
    ASSERT_EQ(platform::RegistrySetString(Key(kMonitorKey, sid), "TC_Heartbeat", heartbeat), 0);
  }
  std::vector<std::pair<std::string, std::string>> Items(const std::string& sid = "") const {
    std::unique_ptr<platform::RegistryKey> key;
    // Returns an empty list if the items key cannot be opened.
    if (platform::RegistryKey::Open(Key(kItemsKey, sid), key) != 0) return {};
    return key->Values();
  }
  // A manager whose clock the test moves.
  clsTimingManager Manager() {
    // The injected clock reads now_, so a test moves time simply by changing now_.
    return clsTimingManager([this] { return now_.load(); });
  }
  std::atomic<std::int64_t> now_{kNow};
};

TEST_F(TimingManagerTest, HeartbeatWindow) {
  struct Case {
    const char* enabled;
    std::int64_t heartbeatAge;  // now - heartbeat
    bool active;
  };
  // Active only when TC_Enabled reads as 1 and the heartbeat age is between 0 and 99,999,999
  // ticks. A heartbeat in the future (age -1) is off. TC_Enabled is read leniently (a leading
  // space, a plus sign or trailing junk is fine), but an overflowing number or a non-ASCII digit
  // is off.
  const Case cases[] = {
      {"1", 0, true},
      {"1", 99'999'999, true},
      {"1", 100'000'000, false},
      {"1", -1, false},
      {"0", 0, false},
      {"2", 0, false},
      {"-1", 0, false},
      {" 1", 0, true},
      {"1abc", 0, true},
      {"+1", 0, true},
      {"abc", 0, false},
      {"99999999999999999999999", 0, false},
      {"\xC2\xB9", 0, false} /* superscript one */,
  };
  for (const auto& c : cases) {
    SetMonitor(c.enabled, std::to_string(kNow - c.heartbeatAge));
    // A fresh manager for each case, so no cached answer carries over.
    clsTimingManager manager = Manager();
    EXPECT_EQ(manager.IsTimingActive(), c.active)
        << "TC_Enabled '" << c.enabled << "' heartbeat age " << c.heartbeatAge;
  }
}

TEST_F(TimingManagerTest, MissingValuesKeepReportingOff) {
  clsTimingManager manager = Manager();
  EXPECT_FALSE(manager.IsTimingActive());
  // One tick past the 2 s cache, forcing a new evaluation. With no heartbeat stored, it reads as
  // 0, which is far outside the window.
  now_ += 20'000'001;
  ASSERT_EQ(platform::RegistrySetString(Key(kMonitorKey), "TC_Enabled", "1"), 0);
  EXPECT_FALSE(manager.IsTimingActive()) << "no heartbeat reads as 0";
}

TEST_F(TimingManagerTest, GarbageHeartbeatKeepsReportingOff) {
  const std::string garbage[] = {
      "",
      "abc",
      "-5",
      "12x",
      "0x10",
      "18446744073709551616",  // 2^64
      "99999999999999999999999999999999",
      std::to_string(kNow) + "\xFF",
      "\xD9\xA1\xD9\xA2",      // Arabic-Indic digits
      std::string(5000, '7'),  // longer than the read buffer
      std::string("\x01\x02\x03"),
  };
  for (const auto& text : garbage) {
    SetMonitor("1", text);
    clsTimingManager manager = Manager();
    EXPECT_FALSE(manager.IsTimingActive()) << "heartbeat '" << text.substr(0, 40) << "'";
    // While inactive, BeginEvent returns an empty id and writes no item.
    EXPECT_TRUE(manager.BeginEvent(950).empty());
  }
  EXPECT_TRUE(Items().empty());
  // White space around a valid number is accepted; a value with an embedded zero
  // counts up to the zero.
  SetMonitor("1", "  " + std::to_string(kNow - 5) + "\n");
  EXPECT_TRUE(Manager().IsTimingActive());
  // The 8-byte string keeps its embedded zero. Reading stops there, so the heartbeat is kNow - 5.
  SetMonitor("1", std::to_string(kNow - 5) + std::string("\0garbage", 8));
  EXPECT_TRUE(Manager().IsTimingActive());
}

TEST_F(TimingManagerTest, HeartbeatParsing) {
  // The full 64-bit range parses and surrounding white space is trimmed. A sign, empty or blank
  // text, and overflow are rejected.
  EXPECT_EQ(ParseHeartbeat("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseHeartbeat("0"), 0u);
  EXPECT_EQ(ParseHeartbeat(" 42 "), 42u);
  EXPECT_FALSE(ParseHeartbeat("18446744073709551616"));
  EXPECT_FALSE(ParseHeartbeat(""));
  EXPECT_FALSE(ParseHeartbeat(" "));
  EXPECT_FALSE(ParseHeartbeat("+1"));
  // ParseEnabled skips leading spaces, takes a sign, stops at the first non-digit, and gives 0 for
  // empty text.
  EXPECT_EQ(ParseEnabled("  -7z"), -7);
  EXPECT_EQ(ParseEnabled(""), 0);
}

TEST_F(TimingManagerTest, StateIsCachedForTwoSeconds) {
  SetMonitor("1", std::to_string(kNow));
  clsTimingManager manager = Manager();
  ASSERT_TRUE(manager.IsTimingActive());
  ASSERT_EQ(platform::RegistrySetString(Key(kMonitorKey), "TC_Enabled", "0"), 0);
  // The cached answer is kept while the time since the last evaluation is at most 20,000,000
  // ticks.
  now_ += 20'000'000;  // exactly 2 s: still the cached answer
  EXPECT_TRUE(manager.IsTimingActive());
  now_ += 1;
  EXPECT_FALSE(manager.IsTimingActive());
  // Switched on again: seen only at the next evaluation more than 2 s later.
  ASSERT_EQ(platform::RegistrySetString(Key(kMonitorKey), "TC_Enabled", "1"), 0);
  ASSERT_EQ(
      platform::RegistrySetString(Key(kMonitorKey), "TC_Heartbeat", std::to_string(now_.load())),
      0);
  // Only 10,000,000 ticks after the evaluation at kNow + 20,000,001, so the cached false still
  // holds.
  now_ += 10'000'000;
  EXPECT_FALSE(manager.IsTimingActive());
  // A clock that went backwards forces a new evaluation at once.
  now_ -= 10'000'001;
  EXPECT_FALSE(manager.IsTimingActive()) << "heartbeat now lies in the future";
  now_ += 10'000'001;
  EXPECT_FALSE(manager.IsTimingActive()) << "cached from the backwards evaluation";
  // Now 30,000,001 ticks after the heartbeat, inside the window and past the cache, so the answer
  // turns true.
  now_ += 20'000'001;
  EXPECT_TRUE(manager.IsTimingActive());
}

TEST_F(TimingManagerTest, HeartbeatAgesOutOfTheWindow) {
  // 77,999,999 + 22,000,000 = 99,999,999, still inside the window. Another 20,000,001 ticks make
  // it 120,000,000, which is outside.
  SetMonitor("1", std::to_string(kNow - 77'999'999));
  clsTimingManager manager = Manager();
  EXPECT_TRUE(manager.IsTimingActive());
  now_ += 22'000'000;  // past the cache: heartbeat now 99,999,999 ticks old
  EXPECT_TRUE(manager.IsTimingActive());
  now_ += 20'000'001;  // the monitor stopped rewriting it
  EXPECT_FALSE(manager.IsTimingActive());
}

TEST_F(TimingManagerTest, EventsWriteBeginAndEndItems) {
  clsTimingManager manager = Manager();
  // RegisterGroups creates the items key; without it the item writes below would have nowhere to
  // go.
  manager.RegisterGroups();  // creates the key chain
  SetMonitor("1", std::to_string(kNow));
  // The id has the layout of a lowercase UUID. The begin item is named "970;<id>;s" and holds the
  // current ticks.
  const std::string id = manager.BeginEvent(970);
  ASSERT_TRUE(std::regex_match(
      id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")))
      << id;
  now_ += 1234;
  manager.EndEvent(id, 970);
  const std::string second = manager.BeginEvent(970);
  EXPECT_NE(second, id);
  // An empty id writes nothing, so only three items exist: two starts and one end.
  manager.EndEvent("", 970);  // nothing

  std::map<std::string, std::string> items;
  for (auto& [name, value] : Items()) items[name] = value;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items["970;" + id + ";s"], std::to_string(kNow));
  EXPECT_EQ(items["970;" + id + ";e"], std::to_string(kNow + 1234));
  EXPECT_EQ(items["970;" + second + ";s"], std::to_string(kNow + 1234));
}

TEST_F(TimingManagerTest, NothingWrittenWhileOff) {
  clsTimingManager manager = Manager();
  manager.RegisterGroups();
  SetMonitor("0", std::to_string(kNow));
  const std::string id = manager.BeginEvent(950);
  EXPECT_TRUE(id.empty());
  SetMonitor("1", std::to_string(kNow));
  // Past the cache so the new "1" is seen. The empty id still writes nothing.
  now_ += 20'000'001;
  manager.EndEvent(id, 950);  // on now, but the id is empty
  EXPECT_TRUE(Items().empty());
  // Without the items key (removed by the monitor) writes fail silently.
  ASSERT_EQ(platform::RegistryKey::DeleteTree(Key(kItemsKey)), 0);
  // While active, an id is returned even when the items key is gone; only the write is lost.
  EXPECT_FALSE(manager.BeginEvent(950).empty());
  EXPECT_TRUE(Items().empty());
}

TEST_F(TimingManagerTest, GroupsAreWrittenOnce) {
  clsTimingManager manager = Manager();
  manager.RegisterGroups();
  std::unique_ptr<platform::RegistryKey> groups;
  ASSERT_EQ(platform::RegistryKey::Open(Key(kGroupsKey), groups), 0);
  const std::map<std::string, std::string> expected = {{"900", "VidoraService"},
                                                       {"940", "ResetAutoLaserOff"},
                                                       {"950", "DoGetRawFramePreview"},
                                                       {"960", "DoProcessRawFramePreview"},
                                                       {"970", "Freeze 1"},
                                                       {"980", "Freeze 2"},
                                                       {"990", "Freeze 3"},
                                                       {"991", "Boost brightness 50%"},
                                                       {"992", "CamRegister128"},
                                                       {"993", "FreeRotation"},
                                                       {"994", "Boost contrast"}};
  std::map<std::string, std::string> actual;
  for (auto& [name, value] : groups->Values()) actual[name] = value;
  EXPECT_EQ(actual, expected);
  // RegisterGroups also creates the heartbeat and items keys next to the groups key.
  for (const char* path : {"Software\\Orvanta\\vidora6\\vidora_monitor\\TC_HeartBeat",
                           "Software\\Orvanta\\vidora6\\vidora_monitor\\TC_Items"}) {
    std::unique_ptr<platform::RegistryKey> key;
    EXPECT_EQ(platform::RegistryKey::Open(Key(path), key), 0) << path;
  }
  // With "900" present nothing is rewritten, not even a missing value.
  ASSERT_EQ(groups->DeleteValue("940"), 0);
  ASSERT_EQ(groups->SetString("950", "changed by hand"), 0);
  manager.RegisterGroups();
  EXPECT_FALSE(groups->GetString("940"));
  EXPECT_EQ(groups->GetString("950"), "changed by hand");
}

TEST_F(TimingManagerTest, SidSelectsTheUsersHive) {
  const std::string sid = "4242";
  clsTimingManager manager = Manager();
  manager.SetUserSid(sid);
  // A nullopt leaves the sid as it was; an empty string resets it to the current user.
  manager.SetUserSid(std::nullopt);  // no text: unchanged
  EXPECT_EQ(manager.UserSid(), sid);
  manager.RegisterGroups();
  SetMonitor("1", std::to_string(kNow), sid);
  EXPECT_FALSE(manager.BeginEvent(994).empty());
  EXPECT_EQ(Items(sid).size(), 1u);
  EXPECT_TRUE(Items().empty()) << "nothing in the service's own hive";
  std::unique_ptr<platform::RegistryKey> key;
  // With a sid set, RegisterGroups writes under the users hive only, so the current-user groups
  // key was never created.
  EXPECT_NE(platform::RegistryKey::Open(Key(kGroupsKey), key), 0);

  manager.SetUserSid(std::string());  // back to HKCU, which has no monitor values
  EXPECT_EQ(manager.ReadRegistryString("TC_Enabled", "dflt", kMonitorKey), "dflt");
}

TEST_F(TimingManagerTest, ReadRegistryStringDefaults) {
  clsTimingManager manager = Manager();
  EXPECT_EQ(manager.ReadRegistryString("x", "d", "Software\\Nowhere"), "d");
  ASSERT_EQ(platform::RegistrySetString(Key("Software\\T"), "empty", ""), 0);
  ASSERT_EQ(platform::RegistrySetString(Key("Software\\T"), "huge", std::string(4096, 'h')), 0);
  ASSERT_EQ(platform::RegistrySetString(Key("Software\\T"), "fits", std::string(4095, 'f')), 0);
  ASSERT_EQ(platform::RegistrySetString(Key("Software\\T"), "nul", std::string("ab\0cd", 5)), 0);
  EXPECT_EQ(manager.ReadRegistryString("missing", "d", "Software\\T"), "d");
  // A missing key, a missing value, an empty value and a 4096-character value all give the
  // default. 4095 characters still fit, and an embedded zero cuts the text short, giving "ab".
  EXPECT_EQ(manager.ReadRegistryString("empty", "d", "Software\\T"), "d");
  EXPECT_EQ(manager.ReadRegistryString("huge", "d", "Software\\T"), "d");
  EXPECT_EQ(manager.ReadRegistryString("fits", "d", "Software\\T"), std::string(4095, 'f'));
  EXPECT_EQ(manager.ReadRegistryString("nul", "d", "Software\\T"), "ab");
  // Writing never creates the key.
  manager.WriteRegistryString("v", "x", "Software\\Absent");
  std::unique_ptr<platform::RegistryKey> key;
  EXPECT_NE(platform::RegistryKey::Open(Key("Software\\Absent"), key), 0);
}

TEST(LocalTicks, AreLocalFileTimePlusTheYearOneOffset) {
  const std::int64_t ticks = LocalTicksNow();
  // 2020-01-01 is 637,134,336,000,000,000 ticks after 0001-01-01.
  EXPECT_GT(ticks, 637'134'336'000'000'000LL);
  // The file time plus kTicksToFileTimeEpoch gives UTC ticks counted from year one. Local ticks
  // may differ from these only by a time-zone offset, below 15 hours.
  const auto utcTicks = static_cast<std::int64_t>(platform::FileTimeNow()) + kTicksToFileTimeEpoch;
  EXPECT_LT(std::llabs(ticks - utcTicks), 15LL * 3600 * 10'000'000);  // within a time-zone offset
}

TEST(ItemIds, AreFreshEachTime) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.insert(NewItemId());
  // All 100 ids must be distinct.
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace diag::test
