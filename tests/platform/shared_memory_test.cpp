// Shared-memory sections: names, modes, group, re-creation under a reader.
#include "platform/shared_memory.h"

#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/registry.h"
#include "test_root.h"

namespace platform {
namespace {

// Fixture for the shared-memory tests. TestRoot gives every test its own name prefix made of the
// process id and a counter, so the sections a test creates do not share names with those of other
// tests.
class SharedMemoryTest : public testing::TestRoot {
 protected:
  // The client group variable is cleared before the base TearDown, so a group set by one test
  // cannot reach the Create calls of the next.
  void TearDown() override {
    unsetenv("VIDORA_CLIENT_GROUP");
    TestRoot::TearDown();
  }

  // Opens a section by its full POSIX name (the one Name() returns, with slash and prefix) and
  // returns its fstat. If the open fails, the EXPECT records it and an all-zero stat is returned,
  // so the later mode and gid checks fail instead of crashing.
  static struct stat StatOf(const std::string& posixName) {
    struct stat info {};
    int fd = shm_open(posixName.c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0) << posixName;
    if (fd >= 0) {
      fstat(fd, &info);
      close(fd);
    }
    return info;
  }

  // Gives the name of the process's effective group, or an empty string when the group database
  // has no entry for it. A group that surely exists is needed as the client group.
  static std::string OwnGroupName() {
    group* own = getgrgid(getegid());
    return own != nullptr ? own->gr_name : "";
  }
};

TEST_F(SharedMemoryTest, NamesGetTheSlashAndThePrefix) {
  const std::string p = "/" + shmPrefix_;
  EXPECT_EQ(SharedMemoryName("Global\\vidora_PreviewColor1"), p + "vidora_PreviewColor1");
  EXPECT_EQ(SharedMemoryName("Global\\Compressed_vidora_PreviewColor1"),
            p + "Compressed_vidora_PreviewColor1");
  EXPECT_EQ(SharedMemoryName("vidora_FullImage"), p + "vidora_FullImage");
  EXPECT_EQ(SharedMemoryName("Local\\VIDORASERVICE_AUTOCROPINFO"),
            p + "VIDORASERVICE_AUTOCROPINFO");
  EXPECT_EQ(SharedMemoryName("odd/name\\x"), p + "odd_name_x");
  EXPECT_TRUE(IsGlobalSectionName("Global\\vidora_PreviewGray1"));
  EXPECT_FALSE(IsGlobalSectionName("vidora_FullImage"));
  // With the prefix variable unset, only the slash is added, for example /vidora_FullImage.
  unsetenv("VIDORA_SHM_PREFIX");
  EXPECT_EQ(SharedMemoryName("Global\\vidora_FullImage"), "/vidora_FullImage");
}

TEST_F(SharedMemoryTest, GlobalSectionsAreGroupReadableOthersPrivate) {
  std::string groupName = OwnGroupName();
  ASSERT_FALSE(groupName.empty());
  // The process's own group is used, so the group the global section should carry is known to be
  // getegid().
  setenv("VIDORA_CLIENT_GROUP", groupName.c_str(), 1);
  mode_t oldMask = umask(077);  // would cut 0640 to 0600 without the fchmod
  // The odd size 2076663 shows that the object is sized exactly as asked, as st_size checks below.
  auto global = SharedMemorySection::Create("Global\\vidora_PreviewColor1", 2076663);
  auto local = SharedMemorySection::Create("vidora_FullImage", 4096);
  // The mask is restored right after both Create calls, so it affects only these two sections.
  umask(oldMask);
  ASSERT_TRUE(global);
  ASSERT_TRUE(local);
  struct stat g = StatOf(global->Name());
  // A global section grants owner read-write and group read-only, and nothing to others. A local
  // section stays owner-only (0600).
  EXPECT_EQ(g.st_mode & 0777, 0640u);
  EXPECT_EQ(g.st_gid, getegid());
  EXPECT_EQ(g.st_size, 2076663);
  EXPECT_EQ(StatOf(local->Name()).st_mode & 0777, 0600u);
}

TEST_F(SharedMemoryTest, MissingGroupKeepsTheProcessGroup) {
  // The group named here does not exist. Create still succeeds, keeps the creator's group, and
  // still uses mode 0640.
  setenv("VIDORA_CLIENT_GROUP", "vidora-no-such-group", 1);
  auto global = SharedMemorySection::Create("Global\\vidora_PreviewBW1", 1024);
  ASSERT_TRUE(global);
  struct stat info = StatOf(global->Name());
  EXPECT_EQ(info.st_gid, getegid());
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// Precedence is checked step by step. With nothing set, the default is "scanner". A ClientGroup
// value in the local-machine hive overrides the default, and the environment variable overrides
// the registry.
TEST_F(SharedMemoryTest, ClientGroupComesFromEnvironmentRegistryOrDefault) {
  unsetenv("VIDORA_CLIENT_GROUP");
  EXPECT_EQ(ClientGroupName(), "scanner");
  ASSERT_EQ(RegistrySetString({Hive::kLocalMachine, "", "SOFTWARE\\Orvanta\\VidoraService"},
                              "ClientGroup", "camusers"),
            kRegSuccess);
  EXPECT_EQ(ClientGroupName(), "camusers");
  setenv("VIDORA_CLIENT_GROUP", "fromenv", 1);
  EXPECT_EQ(ClientGroupName(), "fromenv");
}

TEST_F(SharedMemoryTest, CreatedZeroFilledAndOpenedBySize) {
  auto section = SharedMemorySection::Create("vidora_CompressedImage", 10000);
  ASSERT_TRUE(section);
  const auto* bytes = static_cast<const unsigned char*>(section->Data());
  // Every byte of a new section reads zero, up to its full Size().
  for (std::size_t i = 0; i < section->Size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
  std::memcpy(section->Data(), "hello", 5);

  // Open takes no size. The reader learns 10000 from the object itself and sees the writer's bytes
  // through the shared mapping.
  auto reader =
      SharedMemorySection::Open("vidora_CompressedImage", SharedMemorySection::Mode::kReadOnly);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Size(), 10000u);
  EXPECT_EQ(std::memcmp(reader->Data(), "hello", 5), 0);
  // Opening a name that was never created fails, and Create refuses a size of zero.
  EXPECT_FALSE(SharedMemorySection::Open("vidora_Nothing", SharedMemorySection::Mode::kReadOnly));
  EXPECT_FALSE(SharedMemorySection::Create("vidora_Empty", 0));
}

TEST_F(SharedMemoryTest, RecreatingLeavesOldMappersTheirContent) {
  auto first = SharedMemorySection::Create("Global\\vidora_FullImage", 8192);
  ASSERT_TRUE(first);
  // Twelve bytes include the terminating NUL, so the reader's data can be compared as a C string
  // later.
  std::memcpy(first->Data(), "old picture", 12);
  auto reader =
      SharedMemorySection::Open("Global\\vidora_FullImage", SharedMemorySection::Mode::kReadOnly);
  ASSERT_TRUE(reader);

  // Smaller this time: the old object must not shrink under the reader (SIGBUS).
  auto second = SharedMemorySection::Create("Global\\vidora_FullImage", 4096);
  ASSERT_TRUE(second);
  first.reset();  // the old owner goes after the new one exists and must not unlink it

  // The reader keeps the old object's 8192 bytes and content. Create with an existing name must
  // make a new object, not truncate the one the reader maps.
  EXPECT_EQ(reader->Size(), 8192u);
  EXPECT_STREQ(static_cast<const char*>(reader->Data()), "old picture");
  EXPECT_EQ(static_cast<const char*>(reader->Data())[8191], 0);  // still mapped, no SIGBUS

  // A fresh Open now finds the new 4096-byte zeroed object. The name refers to the replacement
  // while the reader still holds the old one.
  auto fresh =
      SharedMemorySection::Open("Global\\vidora_FullImage", SharedMemorySection::Mode::kReadWrite);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Size(), 4096u);
  EXPECT_EQ(static_cast<const char*>(fresh->Data())[0], 0);
}

TEST_F(SharedMemoryTest, OwnerUnlinksOnDestructionUnlessReleased) {
  std::string name;
  {
    auto section = SharedMemorySection::Create("vidora_Temp", 64);
    ASSERT_TRUE(section);
    name = section->Name();
  }
  // Destroying the owning section unlinks its name, so a raw shm_open of that name fails
  // afterwards.
  EXPECT_LT(shm_open(name.c_str(), O_RDONLY, 0), 0);
  {
    auto section = SharedMemorySection::Create("vidora_Kept", 64);
    ASSERT_TRUE(section);
    // Release lets the object outlive its owner.
    section->Release();
  }
  EXPECT_TRUE(SharedMemorySection::Open("vidora_Kept", SharedMemorySection::Mode::kReadOnly));
  // Unlink removes the kept section by its short name. A second Unlink of the same name returns
  // false.
  EXPECT_TRUE(SharedMemorySection::Unlink("vidora_Kept"));
  EXPECT_FALSE(SharedMemorySection::Unlink("vidora_Kept"));
}

TEST_F(SharedMemoryTest, RemovingByPrefixTakesThatPrefixsSectionsOnly) {
  // Released sections stand for those of a service killed before it could unlink them.
  auto leave = [](const char* name) {
    auto section = SharedMemorySection::Create(name, 64);
    ASSERT_TRUE(section) << name;
    section->Release();
  };
  leave("Global\\vidora_PreviewColor1");
  leave("VIDORASERVICE_AUTOCROPINFO");
  // The second prefix starts with the test's own prefix, so the test's prefix would also match
  // sections made under the longer one.
  const std::string longer = shmPrefix_ + "x";
  setenv("VIDORA_SHM_PREFIX", longer.c_str(), 1);
  leave("vidora_PreviewColor1");

  EXPECT_EQ(RemoveSectionsWithPrefix(""), 0u);  // never every section on the machine
  // The order matters. The longer prefix takes only its own section (count 1) before the shorter
  // one is used. The test's prefix then finds 2 left instead of 3, and a second run finds none.
  EXPECT_EQ(RemoveSectionsWithPrefix(longer), 1u);
  EXPECT_EQ(RemoveSectionsWithPrefix(shmPrefix_), 2u);
  EXPECT_EQ(RemoveSectionsWithPrefix(shmPrefix_), 0u);
}

}  // namespace
}  // namespace platform
