// Named mutexes: exclusion within and across processes, release on the holder's death.
#include "platform/named_mutex.h"

#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/paths.h"
#include "test_root.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using NamedMutexTest = testing::TestRoot;

// Objects of the same name exclude each other even inside one process, while an object of another
// name is unaffected.
TEST_F(NamedMutexTest, TwoObjectsOfOneNameExcludeEachOther) {
  NamedMutex first("Global\\vidora/camera");
  NamedMutex second("Global\\vidora/camera");
  NamedMutex other("vidora_other");
  ASSERT_TRUE(first.Lock());
  // Backslash and slash in the name both become underscores in the lock file's name, placed in
  // LockDir.
  EXPECT_TRUE(std::filesystem::exists(LockDir() / "Global_vidora_camera.lock"));
  // The name is held by `first`, so the timed try gives up and returns false.
  EXPECT_FALSE(second.TryLockFor(50ms));
  EXPECT_TRUE(other.TryLockFor(0ms));
  other.Unlock();
  first.Unlock();
  // After `first` unlocks, `second` gets the lock within the wait.
  EXPECT_TRUE(second.TryLockFor(1000ms));
  second.Unlock();
}

TEST_F(NamedMutexTest, SharedObjectSerialisesThreads) {
  NamedMutex mutex("counter");
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread alternates between the shared object and its own object of the same name. The
    // read, yield, write on counter loses increments unless both kinds of object exclude across
    // threads, so only a total of 1200 passes.
    threads.emplace_back([&] {
      NamedMutex own("counter");  // a second object of the same name in the same process
      for (int i = 0; i < 300; ++i) {
        NamedMutex& m = (i % 2 == 0) ? mutex : own;
        std::lock_guard guard(m);
        long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 4 * 300);
}

TEST_F(NamedMutexTest, HeldByAnotherProcessAndReleasedWhenItDies) {
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  // The child takes the lock and sends 'L', or 'F' on failure, through one pipe. It then waits on
  // the other pipe until the parent has tried to lock.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    NamedMutex mutex("vidora_process_lock");
    char c = mutex.Lock() ? 'L' : 'F';
    (void)!write(toParent[1], &c, 1);
    (void)!read(toChild[0], &c, 1);  // wait until the parent has tried
    // _exit runs no destructors, so Unlock is never called and only the process ending can free
    // the lock.
    _exit(0);                        // dies holding the lock
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  NamedMutex mutex("vidora_process_lock");
  // While the child is alive and holds the lock, the parent's try fails.
  EXPECT_FALSE(mutex.TryLockFor(100ms));
  // This byte lets the child exit. The 10 s wait below only bounds how long its death may take to
  // release the lock.
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  EXPECT_TRUE(mutex.TryLockFor(10s)) << "the kernel releases the lock of a dead holder";
  int status = 0;
  waitpid(pid, &status, 0);
  mutex.Unlock();
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

// A plain file named orvanta sits where the run directory should be made. Lock and TryLockFor must
// then both report failure rather than block.
TEST_F(NamedMutexTest, LockFailsWhenTheRunDirectoryCannotBeMade) {
  // A plain file where the run directory should be.
  ASSERT_TRUE(EnsureDir(root_ / "run"));
  {
    std::FILE* f = std::fopen((root_ / "run" / "orvanta").c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  NamedMutex mutex("x");
  EXPECT_FALSE(mutex.Lock());
  EXPECT_FALSE(mutex.TryLockFor(10ms));
}

}  // namespace
}  // namespace platform
