// A mutex, its scoped locker and a condition variable that the compiler's thread-safety
// analysis understands (std::mutex carries no annotations in libstdc++).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

// Thread-safe.
class VIDORA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VIDORA_ACQUIRE() { mutex_.lock(); }
  void unlock() VIDORA_RELEASE() { mutex_.unlock(); }
  bool try_lock() VIDORA_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLocker;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction; may let go and take it again in between
// (a condition wait does so). Thread-bound: used by the thread that made it.
class VIDORA_SCOPED_CAPABILITY MutexLocker {
 public:
  explicit MutexLocker(Mutex& mutex) VIDORA_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLocker() VIDORA_RELEASE() = default;
  MutexLocker(const MutexLocker&) = delete;
  MutexLocker& operator=(const MutexLocker&) = delete;

  void lock() VIDORA_ACQUIRE() { lock_.lock(); }
  void unlock() VIDORA_RELEASE() { lock_.unlock(); }

 private:
  friend class ConditionVariable;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable that waits on a MutexLocker. Thread-safe.
class ConditionVariable {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  template <class Rep, class Period>
  std::cv_status wait_for(MutexLocker& locker, const std::chrono::duration<Rep, Period>& duration) {
    return cv_.wait_for(locker.lock_, duration);
  }
  template <class Predicate>
  void wait(MutexLocker& locker, Predicate predicate) {
    cv_.wait(locker.lock_, predicate);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexLocker& locker, const std::chrono::duration<Rep, Period>& duration,
                Predicate predicate) {
    return cv_.wait_for(locker.lock_, duration, predicate);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexLocker& locker, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate predicate) {
    return cv_.wait_until(locker.lock_, deadline, predicate);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace platform
