// A mutex shared by name between processes: flock() on <run dir>/locks/<name>.lock.
// The kernel releases it when its holder dies, so a crashed process never
// leaves it locked. Within one process two objects of the same name exclude
// each other as well.
//
// Not recursive. Thread-safe: one object may be used from several threads.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

class NamedMutex {
 public:
  // Names may contain any characters; "/" and "\" are replaced in the file name.
  explicit NamedMutex(std::string name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // False when the lock file cannot be created (the lock is then not held).
  bool Lock();
  // Waits at most `timeout`; false when it was not acquired in time.
  bool TryLockFor(std::chrono::milliseconds timeout);
  void Unlock();

  // BasicLockable, so std::lock_guard / std::unique_lock work.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  const std::string& Name() const { return name_; }

 private:
  bool OpenFile();
  std::string name_;
  // Shared by all objects of this name in this process: serialises its threads, visibly
  // to the thread sanitizer; the flock() then serialises the processes.
  std::shared_ptr<std::mutex> local_;
  int fd_ = -1;
};

}  // namespace platform
