// The call workers: a finished task is released without the queue's lock.
#include "service/CallWorkers.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace service {
namespace {

using namespace std::chrono_literals;

// Stands in for a reply object: its release takes a lock that the posting
// thread (the bus thread) holds while it posts.
struct Reply {
  Reply(std::mutex& lock, std::atomic<bool>& started, std::atomic<bool>& inTime)
      : busLock(lock), releasing(started), releasedInTime(inTime) {}
  std::mutex& busLock;
  std::atomic<bool>& releasing;
  std::atomic<bool>& releasedInTime;
  ~Reply() {
    releasing = true;
    std::this_thread::sleep_for(50ms);  // let the bus thread reach Post
    // Polled with try_lock: the thread sanitizer does not follow timed locks.
    for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(1ms)) {
      if (busLock.try_lock()) {
        releasedInTime = true;
        busLock.unlock();
        break;
      }
    }
  }
};

TEST(CallWorkersTest, ReleasingATaskNeverWaitsUnderTheQueueLock) {
  std::mutex busLock;
  std::atomic<bool> releasing{false}, releasedInTime{false}, secondRan{false};
  CallWorkers workers(1);
  {
    std::lock_guard bus(busLock);
    auto reply = std::make_shared<Reply>(busLock, releasing, releasedInTime);
    ASSERT_TRUE(workers.Post([reply = std::move(reply)] {}));
    while (!releasing) std::this_thread::sleep_for(1ms);
    // The bus thread posts the next call while it still holds its lock.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(workers.Post([&] { secondRan = true; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  workers.Shutdown();
  EXPECT_TRUE(releasedInTime);
  EXPECT_TRUE(secondRan);
}

}  // namespace
}  // namespace service
