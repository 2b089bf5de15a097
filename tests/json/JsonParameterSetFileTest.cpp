// Loading and saving parameter sets: file format, background saver, failures and damaged files.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TempDir.h"
#include "json/JsonParameterSet.h"

namespace config {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;
namespace fs = std::filesystem;

// Names are sorted so that comparisons do not depend on the order in which the directory iterator
// returns entries.
std::vector<std::string> FolderEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// "YYYY-MM-DD hh:mm:ss,m" with 1 to 3 millisecond digits, not zero-padded.
bool IsStamp(const std::string& s) {
  // Each 'd' stands for one digit; every other character must match exactly, and 1 to 3
  // millisecond digits follow the comma.
  const std::string shape = "dddd-dd-dd dd:dd:dd,";
  // With the 20-character shape, only lengths 21 to 23 can pass, so ",1000" is refused here by
  // length alone.
  if (s.size() < shape.size() + 1 || s.size() > shape.size() + 3) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char want = i < shape.size() ? shape[i] : 'd';
    if (want == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != want) return false;
  }
  // A single millisecond digit may be '0', but a longer field must not start with '0', so ",0"
  // passes and ",005" fails.
  return s.size() == shape.size() + 1 || s[shape.size()] != '0';
}

TEST(MetadataStamp, ShapeCheckRejectsPadding) {
  EXPECT_TRUE(IsStamp("2024-03-05 07:08:09,5"));
  EXPECT_TRUE(IsStamp("2024-03-05 07:08:09,0"));
  EXPECT_TRUE(IsStamp("2024-03-05 07:08:09,999"));
  EXPECT_FALSE(IsStamp("2024-03-05 07:08:09,005"));
  EXPECT_FALSE(IsStamp("2024-03-05 07:08:09,1000"));
  EXPECT_FALSE(IsStamp("2024-3-05 07:08:09,5"));
}

// file_ is declared after dir_ and therefore initialized after it, which it needs because it is
// built from dir_.Path().
class JsonParameterSetFile : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path file_ = dir_.Path() / "ServiceConfiguration.txt";
};

TEST_F(JsonParameterSetFile, SavedFileIsCompactSortedWithMetadataFirst) {
  // The array member "list" is expected to be left out of the saved file, and the integer 1 is
  // written as the string "1".
  JsonParameterSet set(R"({"WriteLog":1,"list":["a"]})");
  // The stamps taken before and after the save bound the one written into the file.
  const std::string before = FormatMetadataStamp(std::chrono::system_clock::now());
  ASSERT_EQ(set.SaveToFile(file_), kJsonOk);
  const std::string after = FormatMetadataStamp(std::chrono::system_clock::now());
  EXPECT_FALSE(set.IsDirty());

  const std::string content = ReadFile(file_);
  const std::string head = R"({"#METADATA_TIMESTAMP_UTC#":")";
  const std::string tail = R"(","#METADATA_VERSION#":"1","WriteLog":"1"})";
  ASSERT_GT(content.size(), head.size() + tail.size()) << content;
  ASSERT_EQ(content.substr(0, head.size()), head) << content;
  ASSERT_EQ(content.substr(content.size() - tail.size()), tail) << content;
  const std::string stamp = content.substr(head.size(), content.size() - head.size() - tail.size());
  EXPECT_TRUE(IsStamp(stamp)) << stamp;
  // Only the first 19 characters, up to the seconds, are compared, since unpadded milliseconds do
  // not order as strings: ",5" would sort after ",10".
  EXPECT_GE(stamp.substr(0, 19), before.substr(0, 19));
  EXPECT_LE(stamp.substr(0, 19), after.substr(0, 19));

  // The metadata stays in the set; the file reads back to the same members.
  std::string version;
  EXPECT_EQ(set.GetString("#METADATA_VERSION#", version), kJsonOk);
  EXPECT_EQ(version, "1");
  // Loading into a set created from empty text must reproduce the file byte for byte, stamp
  // included, because the metadata members are read back like any other.
  JsonParameterSet loaded("");
  EXPECT_EQ(loaded.LoadFromFile(file_), kJsonOk);
  std::string again;
  loaded.Serialize(again);
  EXPECT_EQ(again, content);
  // Only the file itself is left in the folder.
  EXPECT_EQ(FolderEntries(dir_.Path()), std::vector<std::string>{file_.filename().string()});
}

// The save must carry the mode of an existing file over to the new content; masking with
// perms::all ignores any special bits.
TEST_F(JsonParameterSetFile, SaveKeepsPermissionsOfExistingFile) {
  WriteFile(file_, "{}");
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  JsonParameterSet set(R"({"a":"1"})");
  ASSERT_EQ(set.SaveToFile(file_), kJsonOk);
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(JsonParameterSetFile, LoadFromFile) {
  JsonParameterSet set(R"({"old":"1","arr":["x"]})");
  // A missing file and a folder both fail to open, and the failure is also kept as the set's state
  // code.
  EXPECT_EQ(set.LoadFromFile(dir_.Path() / "missing.txt"), kJsonFileNotOpened);
  EXPECT_EQ(set.GetStateCode(), kJsonFileNotOpened);
  EXPECT_EQ(set.LoadFromFile(dir_.Path()), kJsonFileNotOpened);

  WriteFile(file_, "");
  // An empty file reports kJsonEmpty and leaves the earlier members in place.
  EXPECT_EQ(set.LoadFromFile(file_), kJsonEmpty);
  EXPECT_EQ(set.GetIntOrDefault("old", 0), 1);  // an empty file changes nothing

  WriteFile(file_, R"({"new":"2"})");
  // The pending change makes the following check show that a successful load clears the dirty
  // flag.
  set.SetString("dirty", "x");
  EXPECT_EQ(set.LoadFromFile(file_), kJsonOk);
  EXPECT_FALSE(set.IsDirty());
  EXPECT_EQ(set.GetIntOrDefault("old", 0), 0);  // scalar members are replaced
  EXPECT_EQ(set.GetIntOrDefault("new", 0), 2);
  std::vector<std::string> arr;
  EXPECT_EQ(set.GetStringArray("arr", arr), kJsonOk);  // array members are not

  // A file that is valid JSON but not an object fails with kJsonNotObject and still drops the
  // scalar members loaded before.
  WriteFile(file_, "[1,2]");
  EXPECT_EQ(set.LoadFromFile(file_), kJsonNotObject);
  EXPECT_EQ(set.GetIntOrDefault("new", 0), 0);
}

// With a bound path and autosave on, a change reaches the file without any explicit save; WaitFor
// polls until the condition holds or gives up.
TEST_F(JsonParameterSetFile, AutosaveWritesAChangeSoon) {
  JsonParameterSet set("");
  set.SetFilePath(file_);
  set.EnableAutosave();
  set.SetInt("WriteLog", 1);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(file_); }));
  EXPECT_TRUE(WaitFor([&] { return !set.IsDirty(); }));
  JsonParameterSet loaded("");
  loaded.LoadFromFile(file_);
  EXPECT_EQ(loaded.GetIntOrDefault("WriteLog", 0), 1);

  // Setting the same value again still counts as a change and rewrites the file.
  fs::remove(file_);
  set.SetInt("WriteLog", 1);
  EXPECT_TRUE(WaitFor([&] { return fs::exists(file_); }));
}

// A bound set without autosave writes nothing on its own and stays dirty; only its destruction at
// the end of the scope saves.
TEST_F(JsonParameterSetFile, NoSaveWhileAutosaveIsOff) {
  {
    JsonParameterSet set("");
    set.SetFilePath(file_);
    set.SetInt("a", 1);
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_TRUE(set.IsDirty());
  }
  // Destruction of a bound set saves once more.
  JsonParameterSet loaded("");
  EXPECT_EQ(loaded.LoadFromFile(file_), kJsonOk);
  EXPECT_EQ(loaded.GetIntOrDefault("a", 0), 1);
}

// A hand-edited file with arrays and nested objects: the save cannot keep
// them, so the file as it was is kept once, beside it, before the first save.
TEST_F(JsonParameterSetFile, SaveThatDropsMembersKeepsTheOriginalOnce) {
  // The arrays and the nested object are what a flat save drops, which is what triggers the
  // backup.
  const std::string original = R"({"Keep":"1","List":["a","b"],"Numbers":[1,2],"Nested":{"x":1}})";
  WriteFile(file_, original);
  {
    JsonParameterSet set("");
    ASSERT_EQ(set.LoadFromFile(file_), kJsonOk);
    ASSERT_EQ(set.SaveToFile(file_), kJsonOk);
    // The backup name is the full file name with ".bak" appended, and it holds the bytes as they
    // were before the save.
    EXPECT_EQ(ReadFile(fs::path(file_.string() + ".bak")), original);
    EXPECT_EQ(ReadFile(file_).find("List"), std::string::npos);
    set.SetInt("Keep", 2);
    ASSERT_EQ(set.SaveToFile(file_), kJsonOk);  // nothing more to lose: no second backup
  }
  // After two saves there is still exactly one backup beside the file.
  EXPECT_EQ(FolderEntries(dir_.Path()),
            (std::vector<std::string>{"ServiceConfiguration.txt", "ServiceConfiguration.txt.bak"}));
  // A later hand edit gets a backup of its own; the first one stays.
  WriteFile(file_, original);
  JsonParameterSet again("");
  ASSERT_EQ(again.LoadFromFile(file_), kJsonOk);
  ASSERT_EQ(again.SaveToFile(file_), kJsonOk);
  // With ".bak" already present, the next backup of a dropping save goes to ".bak2", and the first
  // backup is left as it was.
  EXPECT_EQ(ReadFile(fs::path(file_.string() + ".bak2")), original);
}

TEST_F(JsonParameterSetFile, FlatFileIsSavedWithoutBackup) {
  // Only strings and a plain number, so the save loses nothing and no backup is made.
  WriteFile(file_, R"({"Keep":"1","n":5})");
  JsonParameterSet set("");
  ASSERT_EQ(set.LoadFromFile(file_), kJsonOk);
  ASSERT_EQ(set.SaveToFile(file_), kJsonOk);
  EXPECT_EQ(FolderEntries(dir_.Path()), std::vector<std::string>{"ServiceConfiguration.txt"});
}

// Destruction of a bound set saves even when nothing changed: the file is removed first and must
// be written again by reset().
TEST_F(JsonParameterSetFile, DestructionSavesEvenWhenUnchangedAndStopsQuickly) {
  WriteFile(file_, R"({"a":"1"})");
  auto set = std::make_unique<JsonParameterSet>("");
  set->LoadFromFile(file_);
  set->SetFilePath(file_);
  set->EnableAutosave();
  std::this_thread::sleep_for(100ms);
  fs::remove(file_);
  // The set is not dirty here, so the new file can only come from the save made on destruction.
  EXPECT_FALSE(set->IsDirty());
  const auto start = std::chrono::steady_clock::now();
  set.reset();
  // The saver is woken, not waited out; allow plenty for slow builds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(fs::exists(file_));
  EXPECT_NE(ReadFile(file_).find(R"("a":"1")"), std::string::npos);

  // An unbound set never writes anything.
  { JsonParameterSet unbound(R"({"a":"2"})"); }
  EXPECT_EQ(FolderEntries(dir_.Path()), std::vector<std::string>{file_.filename().string()});
}

TEST_F(JsonParameterSetFile, UnwritableFolderKeepsValuesAndRetries) {
  const fs::path sub = dir_.Path() / "later";
  const fs::path target = sub / "conf.txt";
  JsonParameterSet set("");
  set.SetInt("a", 5);
  // The folder does not exist yet, so the save fails, the set stays dirty and keeps its value.
  EXPECT_EQ(set.SaveToFile(target), kJsonFileNotOpened);
  EXPECT_TRUE(set.IsDirty());
  EXPECT_EQ(set.GetIntOrDefault("a", 0), 5);

  set.SetFilePath(target);
  set.EnableAutosave();
  std::this_thread::sleep_for(700ms);  // at least one failed cycle
  EXPECT_TRUE(set.IsDirty());
  // Once the folder exists, the background saver's next retry must succeed without any new change.
  fs::create_directory(sub);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(target); }));
  EXPECT_TRUE(WaitFor([&] { return !set.IsDirty(); }));
  EXPECT_NE(ReadFile(target).find(R"("a":"5")"), std::string::npos);
}

TEST_F(JsonParameterSetFile, FailedSaveLeavesOldFileAndNoTemporaryFile) {
  // The target is a folder, so the final rename fails after the data was written.
  const fs::path target = dir_.Path() / "occupied";
  fs::create_directory(target);
  WriteFile(target / "inside", "x");
  JsonParameterSet set(R"({"a":"1"})");
  EXPECT_EQ(set.SaveToFile(target), kJsonFileNotOpened);
  // Neither the data nor a temporary file is left beside the folder after the failed rename.
  EXPECT_EQ(FolderEntries(dir_.Path()), std::vector<std::string>{"occupied"});
  EXPECT_EQ(ReadFile(target / "inside"), "x");
}

// About 3000 members of 40 bytes make each save long enough for readers to catch it in progress if
// the file were written in place.
TEST_F(JsonParameterSetFile, ReadersNeverSeeAPartialFile) {
  JsonParameterSet set("");
  for (int i = 0; i < 3000; ++i) set.SetString("key" + std::to_string(i), std::string(40, 'v'));
  ASSERT_EQ(set.SaveToFile(file_), kJsonOk);
  std::atomic<bool> stop{false};
  // The writer saves in a loop while this thread loads the file 60 times with a fresh set each
  // time.
  std::thread writer([&] {
    while (!stop) set.SaveToFile(file_);
  });
  int damaged = 0;
  for (int i = 0; i < 60; ++i) {
    JsonParameterSet reader("");
    std::vector<std::string> keys;
    std::string last;
    if (reader.LoadFromFile(file_) != kJsonOk) ++damaged;
    reader.ListKeys(keys);
    // 3002 keys are the 3000 written plus the two metadata members the save adds; any other count
    // or a short value counts as a damaged read.
    if (keys.size() != 3002 || reader.GetString("key999", last) != kJsonOk || last.size() != 40) {
      ++damaged;
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(damaged, 0);
}

// Damaged or hostile files must load without crashing or hanging.
struct GarbageCase {
  const char* name;
  std::string (*content)();
  int32_t state;
};

// gtest prints the case by its name instead of dumping the struct's bytes.
void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kLarge = 20u * 1024 * 1024;

// The fixed seed gives the same bytes on every run, so a failing case can be reproduced.
std::string RandomBytes(std::size_t n) {
  // A 64 KiB random block repeated: random enough, cheap under sanitizers.
  std::mt19937 rng(1234);
  std::string block(64 * 1024, '\0');
  for (auto& c : block) c = static_cast<char>(rng() & 0xFF);
  std::string s;
  s.reserve(n);
  while (s.size() < n) s.append(block, 0, std::min(block.size(), n - s.size()));
  return s;
}

class GarbageFiles : public ::testing::TestWithParam<GarbageCase> {
 protected:
  TempDir dir_;
};

// Beyond the expected load result, the loaded set must serialize to text that parses back to the
// same list of keys.
TEST_P(GarbageFiles, LoadWithoutCrashOrHang) {
  const fs::path file = dir_.Path() / "conf.txt";
  WriteFile(file, GetParam().content());
  JsonParameterSet set("");
  EXPECT_EQ(set.LoadFromFile(file), GetParam().state);
  std::string out;
  set.Serialize(out);
  std::vector<std::string> keys;
  set.ListKeys(keys);
  // Reading every key as an integer exercises the conversion on whatever values the damaged file
  // produced.
  for (const auto& k : keys) (void)set.GetIntOrDefault(k, 0);
  JsonParameterSet again(out);
  std::vector<std::string> keysAgain;
  again.ListKeys(keysAgain);
  EXPECT_EQ(keysAgain, keys);
}

INSTANTIATE_TEST_SUITE_P(
    Files, GarbageFiles,
    ::testing::Values(
        GarbageCase{"Empty", [] { return std::string(); }, kJsonEmpty},
        GarbageCase{"Truncated",
                    [] {
                      // Cut off inside a key, this text still loads as kJsonOk, unlike
                      // CheckCommandText, which refuses cut-off text.
                      return std::string(R"({"#METADATA_TIMESTAMP_UTC#":"2024-01-01 00:00:00,5",)"
                                         R"("#METADATA_VERSION#":"1","Wri)");
                    },
                    kJsonOk},
        GarbageCase{"Binary", [] { return RandomBytes(64 * 1024); }, kJsonNotObject},
        GarbageCase{"Binary20MB", [] { return "{" + RandomBytes(kLarge); }, kJsonNoMembers},
        GarbageCase{"Object20MB",
                    [] {
                      // Members of about 1 KiB are added until the text reaches kLarge bytes; the
                      // trailing comma is then turned into the closing brace.
                      std::string s = "{";
                      const std::string value(1000, 'x');
                      for (int i = 0; s.size() < kLarge; ++i) {
                        s += "\"k" + std::to_string(i) + "\":\"" + value + "\",";
                      }
                      s.back() = '}';
                      return s;
                    },
                    kJsonOk},
        GarbageCase{"OneHugeValue", [] { return "{\"a\":\"" + std::string(kLarge, 'y') + "\"}"; },
                    kJsonOk},
        GarbageCase{"DeepArrays", [] { return std::string(1'000'000, '['); }, kJsonNotObject},
        GarbageCase{"DeepObjects",
                    [] {
                      // 200000 object openings with no closings at all are still expected to load
                      // as kJsonOk.
                      std::string s;
                      for (int i = 0; i < 200'000; ++i) s += "{\"a\":";
                      return s;
                    },
                    kJsonOk},
        GarbageCase{"Utf16WithBom",
                    [] { return std::string("\xFF\xFE{\0\"\0a\0\"\0:\0\"\0\x31\0\"\0}\0", 20); },
                    kJsonNotObject},
        GarbageCase{"Latin1", [] { return std::string("{\"na\xEFve\":\"caf\xE9\"}"); }, kJsonOk},
        GarbageCase{"NulBytes", [] { return std::string("{\"a\":\"1\"\0,\"b\":\"2\"}", 18); },
                    kJsonOk}),
    [](const auto& info) { return std::string(info.param.name); });

// Latin-1 bytes in keys and values are neither rejected nor converted: they read back and are
// saved as the same single bytes.
TEST_F(JsonParameterSetFile, Latin1FileKeepsItsBytes) {
  WriteFile(file_, "{\"na\xEFve\":\"caf\xE9\"}");
  JsonParameterSet set("");
  ASSERT_EQ(set.LoadFromFile(file_), kJsonOk);
  std::string v;
  EXPECT_EQ(set.GetString("na\xEFve", v), kJsonOk);
  EXPECT_EQ(v, "caf\xE9");
  ASSERT_EQ(set.SaveToFile(file_), kJsonOk);
  EXPECT_NE(ReadFile(file_).find("\"na\xEFve\":\"caf\xE9\""), std::string::npos);
}

}  // namespace
}  // namespace config
