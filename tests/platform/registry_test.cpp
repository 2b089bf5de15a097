// Registry store semantics: names, hives, fixed buffers, deletion, damaged files, processes.
#include "platform/registry.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/paths.h"
#include "test_root.h"

namespace platform {
namespace {

using RegistryTest = testing::TestRoot;

// Builds a current-user path with an empty sid, the form the current-user hive takes here.
RegistryPath Hkcu(std::string path) { return {Hive::kCurrentUser, "", std::move(path)}; }

// The status is checked with EXPECT, so a failure is recorded and a null key is returned. Callers
// that go on to use the key check it themselves.
std::unique_ptr<RegistryKey> MustCreate(const RegistryPath& path) {
  std::unique_ptr<RegistryKey> key;
  EXPECT_EQ(RegistryKey::Create(path, key), kRegSuccess);
  return key;
}

TEST_F(RegistryTest, KeyAndValueNamesIgnoreCaseAndKeepFirstSpelling) {
  auto key = MustCreate(Hkcu("SOFTWARE\\Orvanta\\vidora6"));
  ASSERT_TRUE(key);
  ASSERT_EQ(key->SetString("ServiceLog", "1"), kRegSuccess);

  // Every spelling differs from the created one by case, a trailing backslash, a leading backslash
  // or a doubled backslash, yet all must find the same key. Value names ignore case as well.
  const char* spellings[] = {"Software\\Orvanta\\vidora6", "software\\ORVANTA\\Vidora6\\",
                             "SOFTWARE\\Orvanta\\vidora6\\", "\\Software\\\\Orvanta\\vidora6"};
  for (const char* spelling : spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(RegistryGetString(Hkcu(spelling), "servicelog"), "1");
    EXPECT_EQ(RegistryGetString(Hkcu(spelling), "SERVICELOG"), "1");
  }

  // A write through another spelling updates the one value and keeps the first names.
  ASSERT_EQ(RegistrySetString(Hkcu("software\\orvanta\\VIDORA6\\"), "SERVICELOG", "0"),
            kRegSuccess);
  // Opening the parent shows the subkey still listed as "vidora6" and the value as "ServiceLog",
  // the spellings first used, despite the write through other spellings.
  std::unique_ptr<RegistryKey> parent;
  ASSERT_EQ(RegistryKey::Open(Hkcu("Software\\Orvanta"), parent), kRegSuccess);
  EXPECT_EQ(parent->SubkeyNames(), std::vector<std::string>{"vidora6"});
  EXPECT_EQ(key->ValueNames(), std::vector<std::string>{"ServiceLog"});
  EXPECT_EQ(key->GetString("ServiceLog"), "0");
}

TEST_F(RegistryTest, OpenFailsOnMissingKeyAndCreateMakesParents) {
  std::unique_ptr<RegistryKey> key;
  // Open never creates a key, and on failure the out pointer stays empty.
  EXPECT_EQ(RegistryKey::Open(Hkcu("Software\\Orvanta\\vidora6"), key), kRegFileNotFound);
  EXPECT_FALSE(key);

  // Create makes every missing parent along the path; each is then opened on its own.
  ASSERT_EQ(RegistryKey::Create(Hkcu("Software\\Orvanta\\vidora6\\vidora_ocx\\AutoCrop"), key),
            kRegSuccess);
  for (const char* path :
       {"Software", "Software\\Orvanta", "Software\\Orvanta\\vidora6\\vidora_ocx"}) {
    std::unique_ptr<RegistryKey> opened;
    EXPECT_EQ(RegistryKey::Open(Hkcu(path), opened), kRegSuccess) << path;
  }
  // A sibling that was never created is still not found.
  EXPECT_EQ(RegistryKey::Open(Hkcu("Software\\Orvanta\\vidora7"), key), kRegFileNotFound);
}

TEST_F(RegistryTest, MissingValuesAreReportedAsNotFound) {
  auto key = MustCreate(Hkcu("Software\\Orvanta\\vidora6"));
  char buffer[255] = "unchanged";
  // A missing value reports kRegFileNotFound from the narrow and wide reads and from DeleteValue
  // alike. GetString returns empty, and so does a read through a key that does not exist.
  EXPECT_EQ(key->QueryString("VidoraDemo", buffer, sizeof buffer), kRegFileNotFound);
  char16_t wide[127] = {};
  EXPECT_EQ(key->QueryWString("VidoraDemo", wide, sizeof wide), kRegFileNotFound);
  EXPECT_FALSE(key->GetString("VidoraDemo"));
  EXPECT_EQ(key->DeleteValue("VidoraDemo"), kRegFileNotFound);
  EXPECT_FALSE(RegistryGetString(Hkcu("Software\\Nowhere"), "x"));
}

TEST_F(RegistryTest, FixedBufferReads) {
  auto key = MustCreate(Hkcu("Software\\Orvanta\\vidora6\\vidora_service"));
  struct Case {
    std::string value;
    std::size_t bufferSize;
    long expected;
  };
  // The buffer size counts the terminating NUL, so n characters need n + 1. For example, "abc"
  // into 3 gives kRegMoreData and into 4 succeeds; 254 characters fit in 255 but 255 do not. A
  // size of 0 never fits, not even the empty string.
  const Case cases[] = {
      {"abc", 3, kRegMoreData},
      {"abc", 4, kRegSuccess},
      {"", 1, kRegSuccess},
      {"", 0, kRegMoreData},
      {std::string(254, 'x'), 255, kRegSuccess},
      {std::string(255, 'x'), 255, kRegMoreData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value.size()) + " chars into " + std::to_string(c.bufferSize));
    ASSERT_EQ(key->SetString("CutOffsetLeft", c.value), kRegSuccess);
    // One '#' byte past the stated size acts as a guard, which the last check requires to stay
    // untouched.
    std::vector<char> buffer(c.bufferSize + 1, '#');
    std::size_t needed = 0;
    EXPECT_EQ(key->QueryString("CutOffsetLeft", buffer.data(), c.bufferSize, &needed), c.expected);
    // `needed` is set to the length plus one whether or not the value fit.
    EXPECT_EQ(needed, c.value.size() + 1);
    if (c.expected == kRegSuccess) {
      EXPECT_EQ(std::string(buffer.data()), c.value);
    } else if (c.bufferSize > 0) {
      EXPECT_EQ(buffer[0], '\0');
    }
    EXPECT_EQ(buffer[c.bufferSize], '#') << "wrote past the buffer";
  }
}

TEST_F(RegistryTest, WideReadsCountBytesAndWidenLatin1) {
  auto key = MustCreate(Hkcu("Software\\Orvanta\\vidora6\\vidora_service"));
  ASSERT_EQ(key->SetString("VidoraDemo", "1"), kRegSuccess);
  char16_t wide[255 / 2] = {};
  // The wide read's size is in bytes, not in char16_t units.
  ASSERT_EQ(key->QueryWString("VidoraDemo", wide, 255), kRegSuccess);
  EXPECT_EQ(std::u16string(wide), u"1");

  ASSERT_EQ(key->SetString("Name", std::string("caf\xE9", 4)), kRegSuccess);
  // Each stored byte becomes one UTF-16 unit of the same value, so the single byte 0xE9 reads back
  // as U+00E9.
  ASSERT_EQ(key->QueryWString("Name", wide, 255), kRegSuccess);
  EXPECT_EQ(std::u16string(wide), u"caf\u00E9");

  // "café" needs 5 units = 10 bytes; 9 bytes hold only 4 units.
  char16_t small[5] = {u'#', u'#', u'#', u'#', u'#'};
  // On failure the first unit is set to NUL. Ten bytes, exactly five units, are enough.
  EXPECT_EQ(key->QueryWString("Name", small, 9), kRegMoreData);
  EXPECT_EQ(small[0], u'\0');
  EXPECT_EQ(key->QueryWString("Name", small, 10), kRegSuccess);
}

TEST_F(RegistryTest, HivesAreSeparate) {
  // Three hives and two users of the users hive each get their own value under the same path, and
  // none overwrites another. A sid never written to finds nothing.
  const RegistryPath paths[] = {
      {Hive::kCurrentUser, "", "Software\\Orvanta"},
      {Hive::kLocalMachine, "", "Software\\Orvanta"},
      {Hive::kClassesRoot, "", "Software\\Orvanta"},
      {Hive::kUsers, "424242", "Software\\Orvanta"},
      {Hive::kUsers, "S-1-5-21-1-2-3-1001", "Software\\Orvanta"},
  };
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    ASSERT_EQ(RegistrySetString(paths[i], "Which", std::to_string(i)), kRegSuccess);
  }
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    EXPECT_EQ(RegistryGetString(paths[i], "Which"), std::to_string(i)) << i;
  }
  EXPECT_FALSE(RegistryGetString({Hive::kUsers, "424243", "Software\\Orvanta"}, "Which"));
}

TEST_F(RegistryTest, CurrentUserIsTheUsersHiveOfTheOwnUid) {
  ASSERT_EQ(
      RegistrySetString(Hkcu("Software\\Orvanta\\vidora6\\vidora_monitor"), "TC_Enabled", "1"),
      kRegSuccess);
  // CurrentUserSid is the effective uid in decimal, and current-user paths resolve to that sid in
  // the users hive.
  std::string uid = std::to_string(geteuid());
  EXPECT_EQ(CurrentUserSid(), uid);
  EXPECT_EQ(RegistryGetString({Hive::kUsers, uid, "Software\\Orvanta\\vidora6\\vidora_monitor"},
                              "TC_Enabled"),
            "1");
  // A user name stands for its uid.
  passwd* self = getpwuid(geteuid());
  ASSERT_NE(self, nullptr);
  // A user name given as the sid resolves to the same uid's data. Key and value names still ignore
  // case there.
  EXPECT_EQ(
      RegistryGetString({Hive::kUsers, self->pw_name, "software\\orvanta\\vidora6\\vidora_monitor"},
                        "tc_enabled"),
      "1");
  // And the other way round.
  ASSERT_EQ(RegistrySetString({Hive::kUsers, uid, "Software\\X"}, "v", "from HKU"), kRegSuccess);
  EXPECT_EQ(RegistryGetString(Hkcu("Software\\X"), "v"), "from HKU");
}

TEST_F(RegistryTest, UsersHiveWithoutSidIsRejected) {
  std::unique_ptr<RegistryKey> key;
  // The users hive needs a sid, and a sid containing a backslash is rejected as an invalid
  // parameter rather than taken as a path.
  EXPECT_EQ(RegistryKey::Create({Hive::kUsers, "", "Software"}, key), kRegInvalidParameter);
  EXPECT_EQ(RegistryKey::Create({Hive::kUsers, "a\\b", "Software"}, key), kRegInvalidParameter);
}

TEST_F(RegistryTest, DeleteTreeRemovesTheKeyAndEverythingBelowOnly) {
  ASSERT_EQ(RegistrySetString(Hkcu("Software\\Orvanta\\vidora6\\vidora_monitor\\TC_Items"),
                              "950;x;s", "1"),
            kRegSuccess);
  ASSERT_EQ(
      RegistrySetString(Hkcu("Software\\Orvanta\\vidora6\\vidora_monitor"), "TC_Enabled", "1"),
      kRegSuccess);
  ASSERT_EQ(
      RegistrySetString(Hkcu("Software\\Orvanta\\vidora6\\vidora_service"), "CutOffsetTop", "3"),
      kRegSuccess);
  ASSERT_EQ(RegistrySetString(Hkcu("Software\\Orvanta\\vidora6"), "ServiceLog", "1"), kRegSuccess);

  // The target is given in other case and with a trailing backslash, yet it must still match. Only
  // that key and its subtree go; the sibling vidora_service and the parent's value survive.
  EXPECT_EQ(RegistryKey::DeleteTree(Hkcu("SOFTWARE\\ORVANTA\\VIDORA6\\VIDORA_MONITOR\\")),
            kRegSuccess);
  std::unique_ptr<RegistryKey> key;
  EXPECT_EQ(RegistryKey::Open(Hkcu("Software\\Orvanta\\vidora6\\vidora_monitor"), key),
            kRegFileNotFound);
  EXPECT_EQ(RegistryKey::Open(Hkcu("Software\\Orvanta\\vidora6\\vidora_monitor\\TC_Items"), key),
            kRegFileNotFound);
  EXPECT_EQ(RegistryGetString(Hkcu("Software\\Orvanta\\vidora6\\vidora_service"), "CutOffsetTop"),
            "3");
  EXPECT_EQ(RegistryGetString(Hkcu("Software\\Orvanta\\vidora6"), "ServiceLog"), "1");

  // Deleting a tree that is already gone reports not found.
  EXPECT_EQ(RegistryKey::DeleteTree(Hkcu("Software\\Orvanta\\vidora6\\vidora_monitor")),
            kRegFileNotFound);

  // A re-created key does not bring back old values.
  ASSERT_EQ(RegistryKey::Create(Hkcu("Software\\Orvanta\\vidora6\\vidora_monitor"), key),
            kRegSuccess);
  EXPECT_TRUE(key->ValueNames().empty());
  EXPECT_TRUE(key->SubkeyNames().empty());
}

TEST_F(RegistryTest, DeletingAHiveRootEmptiesIt) {
  ASSERT_EQ(RegistrySetString({Hive::kLocalMachine, "", "SOFTWARE\\Orvanta"}, "a", "1"),
            kRegSuccess);
  ASSERT_EQ(RegistrySetString({Hive::kClassesRoot, "", "AppID"}, "", "x"), kRegSuccess);
  // An empty path names the hive root. Deleting it removes everything below, yet the root can
  // still be opened, and another hive's data, including a value with an empty name, is untouched.
  EXPECT_EQ(RegistryKey::DeleteTree({Hive::kLocalMachine, "", ""}), kRegSuccess);
  std::unique_ptr<RegistryKey> root;
  ASSERT_EQ(RegistryKey::Open({Hive::kLocalMachine, "", ""}, root), kRegSuccess);
  EXPECT_TRUE(root->SubkeyNames().empty());
  EXPECT_EQ(RegistryGetString({Hive::kClassesRoot, "", "AppID"}, ""), "x");
}

TEST_F(RegistryTest, OperationsOnADeletedKeyFail) {
  auto key = MustCreate(Hkcu("Software\\Gone"));
  ASSERT_EQ(key->SetString("a", "1"), kRegSuccess);
  ASSERT_EQ(RegistryKey::DeleteTree(Hkcu("Software\\Gone")), kRegSuccess);
  // A key object held across DeleteTree does not bring the key back: writes through it fail with
  // not found and reads return empty.
  EXPECT_EQ(key->SetString("a", "2"), kRegFileNotFound);
  EXPECT_FALSE(key->GetString("a"));
  std::unique_ptr<RegistryKey> opened;
  EXPECT_EQ(RegistryKey::Open(Hkcu("Software\\Gone"), opened), kRegFileNotFound);
}

// Listings sort ignoring case, and an empty name sorts first. For example, "appid" comes before
// "ProgID", and "implemented Categories" before "LocalServer32".
TEST_F(RegistryTest, ListingsAreSortedIgnoringCase) {
  auto key = MustCreate({Hive::kClassesRoot, "", "CLSID\\{C3B7D2A1-6E58-4F09-9D34-1A8E5C7B0D62}"});
  for (const char* name : {"ProgID", "", "appid", "TypeLib", "VersionIndependentProgID"}) {
    ASSERT_EQ(key->SetString(name, std::string("v_") + name), kRegSuccess);
  }
  for (const char* sub : {"Programmable", "LocalServer32", "implemented Categories"}) {
    std::unique_ptr<RegistryKey> child;
    // The children are built from the key's own stored path plus a backslash and the child name.
    ASSERT_EQ(RegistryKey::Create(
                  {Hive::kClassesRoot, "", std::string(key->Path().path) + "\\" + sub}, child),
              kRegSuccess);
  }
  EXPECT_EQ(key->ValueNames(), (std::vector<std::string>{"", "appid", "ProgID", "TypeLib",
                                                         "VersionIndependentProgID"}));
  EXPECT_EQ(key->SubkeyNames(),
            (std::vector<std::string>{"implemented Categories", "LocalServer32", "Programmable"}));
  auto values = key->Values();
  ASSERT_EQ(values.size(), 5u);
  // Values() uses the same sorted order as ValueNames(), so index 2 is ProgID with its value.
  EXPECT_EQ(values[2], (std::pair<std::string, std::string>{"ProgID", "v_ProgID"}));
}

TEST_F(RegistryTest, ValuesAreBytesNotSql) {
  auto key = MustCreate(Hkcu("Software\\Quote's \"key\"; DROP TABLE keys;--"));
  // The string is built from pieces so the embedded NUL and the "tail" after it survive. A single
  // C literal would end at the NUL.
  const std::string tricky = std::string("a'b\"c\\d;%s\n", 11) + std::string(1, '\0') + "tail";
  ASSERT_EQ(key->SetString("x'); DELETE FROM vals; --", tricky), kRegSuccess);
  // Quotes, semicolons and SQL-like text in key names, value names and data come back byte for
  // byte. The value name lookup still ignores case.
  EXPECT_EQ(key->GetString("X'); delete from VALS; --"), tricky);
}

TEST_F(RegistryTest, StoreFollowsTheRootAndIsCreatedReadableNotWritableByOthers) {
  // Under umask 077 a file would normally get 0600. Expecting 0644 means the store sets read
  // access for others itself, while keeping write access to the owner.
  mode_t oldMask = umask(077);
  ASSERT_EQ(RegistrySetString(Hkcu("Software\\A"), "v", "root A"), kRegSuccess);
  umask(oldMask);
  struct stat info {};
  ASSERT_EQ(stat(RegistryFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(RegistryFile(), root_ / "var/lib/orvanta/registry.sqlite3");

  std::string rootA = root_.string();
  std::string rootB = rootA + "-other";
  // Pointing VIDORA_ROOT elsewhere switches to another store. A read there finds nothing and must
  // leave no file behind, and writes there do not touch the first root's value.
  setenv("VIDORA_ROOT", rootB.c_str(), 1);
  EXPECT_FALSE(RegistryGetString(Hkcu("Software\\A"), "v"));
  EXPECT_FALSE(std::filesystem::exists(RegistryFile())) << "a read must not create the store";
  ASSERT_EQ(RegistrySetString(Hkcu("Software\\A"), "v", "root B"), kRegSuccess);
  setenv("VIDORA_ROOT", rootA.c_str(), 1);
  EXPECT_EQ(RegistryGetString(Hkcu("Software\\A"), "v"), "root A");
  std::filesystem::remove_all(rootB);

  // A store removed and made anew at the same path is not confused with the cached one.
  std::filesystem::remove_all(root_ / "var");
  EXPECT_FALSE(RegistryGetString(Hkcu("Software\\A"), "v"));
  ASSERT_EQ(RegistrySetString(Hkcu("Software\\A"), "v", "again"), kRegSuccess);
  EXPECT_EQ(RegistryGetString(Hkcu("Software\\A"), "v"), "again");
}

TEST_F(RegistryTest, DamagedStoreGivesStoreError) {
  // Two damaged files are tried: plain text, and a file that begins with the SQLite header string
  // followed by filler bytes.
  const std::string contents[] = {
      "this is not a database at all\n",
      std::string("SQLite format 3\0", 16) + std::string(4000, '\x5A'),
  };
  for (const std::string& content : contents) {
    ASSERT_TRUE(EnsureDir(RegistryFile().parent_path()));
    // The old file is removed first, so the ofstream writes a new file holding only the damaged
    // content.
    std::filesystem::remove(RegistryFile());
    {
      std::ofstream file(RegistryFile(), std::ios::binary);
      file << content;
    }
    std::unique_ptr<RegistryKey> key;
    // Every operation on a damaged store returns kRegStoreError, and reads return empty; none may
    // treat the damage as a missing key.
    EXPECT_EQ(RegistryKey::Open(Hkcu("Software"), key), kRegStoreError);
    EXPECT_EQ(RegistryKey::Create(Hkcu("Software"), key), kRegStoreError);
    EXPECT_EQ(RegistryKey::DeleteTree(Hkcu("Software")), kRegStoreError);
    EXPECT_EQ(RegistrySetString(Hkcu("Software"), "a", "b"), kRegStoreError);
    EXPECT_FALSE(RegistryGetString(Hkcu("Software"), "a"));
  }
  // Once the damaged file is gone the store works again.
  std::filesystem::remove(RegistryFile());
  EXPECT_EQ(RegistrySetString(Hkcu("Software"), "a", "b"), kRegSuccess);
  EXPECT_EQ(RegistryGetString(Hkcu("Software"), "a"), "b");
}

TEST_F(RegistryTest, DamageToAStoreInUseGivesErrorsNotCrashes) {
  auto key = MustCreate(Hkcu("Software\\Orvanta"));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(key->SetString("v" + std::to_string(i), "x"), kRegSuccess);
  // Overwrite the file in place (same inode) while the connection is cached, and drop the
  // journal files.
  {
    // The first 8192 bytes are overwritten through the same file while the store is in use, and
    // its -wal file is removed. The calls below may fail in any way, but they must return;
    // reaching SUCCEED is the pass condition.
    std::fstream file(RegistryFile(), std::ios::in | std::ios::out | std::ios::binary);
    file << std::string(8192, '\x7F');
  }
  std::filesystem::remove(RegistryFile().string() + "-wal");
  for (int i = 0; i < 3; ++i) {
    (void)key->GetString("v1");
    (void)key->SetString("v1", "y");
    (void)key->ValueNames();
    (void)RegistryGetString(Hkcu("Software\\Orvanta"), "v1");
  }
  SUCCEED();
}

TEST_F(RegistryTest, ParseRegistryPath) {
  struct Case {
    const char* text;
    bool ok;
    Hive hive;
    const char* sid;
    const char* path;
  };
  // Short and long hive names are accepted in any case. The text after the hive is kept as given,
  // trailing backslash included. The users hive takes its first segment as the sid, so "HKU" and
  // "HKU\\" fail. An unknown or missing hive and empty text fail too. For failure rows, hive, sid
  // and path are never compared.
  const Case cases[] = {
      {"HKCU\\Software\\Orvanta", true, Hive::kCurrentUser, "", "Software\\Orvanta"},
      {"hkey_current_user\\Software", true, Hive::kCurrentUser, "", "Software"},
      {"HKCU", true, Hive::kCurrentUser, "", ""},
      {"HKU\\1000\\Software\\Orvanta\\", true, Hive::kUsers, "1000", "Software\\Orvanta\\"},
      {"HKEY_USERS\\alice", true, Hive::kUsers, "alice", ""},
      {"HKCR\\AppID", true, Hive::kClassesRoot, "", "AppID"},
      {"HKEY_CLASSES_ROOT\\CLSID", true, Hive::kClassesRoot, "", "CLSID"},
      {"HKLM\\SOFTWARE\\Orvanta\\VidoraService", true, Hive::kLocalMachine, "",
       "SOFTWARE\\Orvanta\\VidoraService"},
      {"HKEY_LOCAL_MACHINE", true, Hive::kLocalMachine, "", ""},
      {"HKU", false, Hive::kUsers, "", ""},
      {"HKU\\", false, Hive::kUsers, "", ""},
      {"HKXX\\Software", false, Hive::kUsers, "", ""},
      {"Software\\Orvanta", false, Hive::kUsers, "", ""},
      {"", false, Hive::kUsers, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseRegistryPath(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->hive, c.hive);
    EXPECT_EQ(parsed->sid, c.sid);
    EXPECT_EQ(parsed->path, c.path);
  }
}

TEST_F(RegistryTest, ThreadsWritingAtOnceLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kValues = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Four threads each write 150 distinct names, spread over three keys by i % 3. The three
    // listings must add up to exactly 600, so no concurrent write may be lost.
    threads.emplace_back([t] {
      for (int i = 0; i < kValues; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(
            RegistrySetString(Hkcu("Software\\Threads\\T" + std::to_string(i % 3)), name, name),
            kRegSuccess);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::size_t total = 0;
  for (int k = 0; k < 3; ++k) {
    std::unique_ptr<RegistryKey> key;
    ASSERT_EQ(RegistryKey::Open(Hkcu("Software\\Threads\\T" + std::to_string(k)), key),
              kRegSuccess);
    total += key->ValueNames().size();
  }
  EXPECT_EQ(total, std::size_t{kThreads * kValues});
}

TEST_F(RegistryTest, ForkedProcessesWritingAtOnceLoseNothing) {
  // The parent's connection is cached before the fork; children must not share it.
  ASSERT_EQ(RegistrySetString(Hkcu("Software\\Fork"), "parent", "1"), kRegSuccess);
  constexpr int kChildren = 2;
  constexpr int kValues = 300;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Each child writes 300 distinct names to the one key, counts failed writes and reports
    // through its exit status. _exit keeps the child from running the test framework's exit
    // handling.
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kValues; ++i) {
        std::string name = "c" + std::to_string(c) + "_" + std::to_string(i);
        if (RegistrySetString(Hkcu("Software\\Fork"), name, name) != kRegSuccess) ++failures;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(RegistryKey::Open(Hkcu("Software\\Fork"), key), kRegSuccess);
  auto values = key->Values();
  // Two children times 300 values plus the parent's one give 601. Each child value must equal its
  // own name, and the parent's value must be "1".
  EXPECT_EQ(values.size(), std::size_t{kChildren * kValues + 1});
  for (const auto& [name, value] : values) EXPECT_EQ(name == "parent" ? "1" : name, value);
}

}  // namespace
}  // namespace platform
