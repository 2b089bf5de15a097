// The single-instance lock.
#include "service/InstanceLock.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_root.h"

namespace service {
namespace {

namespace fs = std::filesystem;

using InstanceLockTest = TempRoot;

// Each lock object holds the root only while it lives. While first exists, a second object in the
// same root reports kOtherInstance. After first leaves the inner scope, a fresh object gets kHeld
// again.
TEST_F(InstanceLockTest, OneHolderPerRootAndFreeAgainWhenItEnds) {
  {
    InstanceLock first;
    ASSERT_EQ(first.GetState(), InstanceLock::State::kHeld) << first.Error();
    InstanceLock second;
    EXPECT_EQ(second.GetState(), InstanceLock::State::kOtherInstance);
    struct stat info {};
    ASSERT_EQ(stat(InstanceLock::DefaultFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  InstanceLock again;
  EXPECT_EQ(again.GetState(), InstanceLock::State::kHeld);
}

TEST_F(InstanceLockTest, OpenToOthersFileIsMadePrivateAndALinkIsRefused) {
  const fs::path file = InstanceLock::DefaultFile();
  fs::create_directories(file.parent_path());
  {
    // The file is created open to everyone (0666), so the checks below show that taking the lock
    // narrows it to owner read and write.
    std::ofstream(file) << "";
    chmod(file.c_str(), 0666);
    InstanceLock lock;
    ASSERT_EQ(lock.GetState(), InstanceLock::State::kHeld) << lock.Error();
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  fs::remove(file);
  // The link points at a path that does not exist. The lock must fail rather than follow it, and
  // must not create the target.
  fs::create_symlink(root_ / "elsewhere", file);
  InstanceLock linked;
  EXPECT_EQ(linked.GetState(), InstanceLock::State::kFailed);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

}  // namespace
}  // namespace service
