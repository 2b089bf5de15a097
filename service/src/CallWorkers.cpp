// The threads that answer the interface's long-running methods.
#include "service/CallWorkers.h"

#include <pthread.h>

#include "platform/mutex.h"

namespace service {

CallWorkers::CallWorkers(std::size_t maxThreads, const char* name)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), name_(name) {}

CallWorkers::~CallWorkers() { Shutdown(); }

bool CallWorkers::Post(std::function<void()> task) {
  platform::MutexLocker lock(mutex_);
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
    platform::MutexLocker lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

void CallWorkers::WorkerLoop() {
  pthread_setname_np(pthread_self(), name_);
  for (;;) {
    std::function<void()> task;
    {
      platform::MutexLocker lock(mutex_);
      ++idle_;
      wake_.wait(lock, [this]() VIDORA_REQUIRES(mutex_) { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // stopping and nothing left to answer
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();  // tasks never throw: each is a guarded reply
    // The task owns the call's reply object, whose release takes the bus
    // library's lock. The bus thread holds that lock while it posts the next
    // call here, so the task must be gone before mutex_ is taken again.
    task = nullptr;
  }
}

}  // namespace service
