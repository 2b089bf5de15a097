// The threads that answer the interface's long-running methods.
#include "call_workers.h"

#include <pthread.h>

namespace service {

CallWorkers::CallWorkers(std::size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

CallWorkers::~CallWorkers() { Shutdown(); }

bool CallWorkers::Post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  if (idle_ < tasks_.size() && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { WorkerLoop(); });
  } else {
    wake_.notify_one();
  }
  return true;
}

void CallWorkers::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

void CallWorkers::WorkerLoop() {
  pthread_setname_np(pthread_self(), "vidora-call");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping and nothing left to answer
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();  // tasks never throw: each is a guarded reply
    lock.lock();
  }
}

}  // namespace service
