// The threads that answer the interface's long-running methods.
//
// The bus connection dispatches one call at a time, so a method that may wait
// for the camera (or for the driver to stop) is handed to a worker and
// answered from there; the bus thread is free for the next client at once.
// Workers are created on demand up to a limit, then calls queue.
//
// A task is destroyed before the queue's lock is taken again and never under
// it: a task holds a reply object, and releasing one needs the bus library's
// lock, which the bus thread holds while it posts.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace service {

class CallWorkers {
 public:
  // `name` names the threads (at most 15 characters; must outlive the object).
  explicit CallWorkers(std::size_t maxThreads = 16, const char* name = "vidora-call");
  ~CallWorkers();  // runs what is queued, then joins every worker
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  // False after Shutdown(): the task was not accepted.
  bool Post(std::function<void()> task);
  void Shutdown();

 private:
  void WorkerLoop();

  const std::size_t maxThreads_;
  const char* const name_;
  platform::Mutex mutex_;
  platform::ConditionVariable wake_;
  std::deque<std::function<void()>> tasks_ VIDORA_GUARDED_BY(mutex_);
  std::vector<std::thread> threads_ VIDORA_GUARDED_BY(mutex_);
  std::size_t idle_ VIDORA_GUARDED_BY(mutex_) = 0;
  bool stopping_ VIDORA_GUARDED_BY(mutex_) = false;
};

}  // namespace service
