// Registry of the library's objects behind opaque 32-bit handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "ovgraphic/ovgraphic.h"

namespace ovgraphic {

// Handles are unique across all object families, so a handle of one family is never mistaken
// for another family's object. Objects are shared so that a Free on one thread cannot destroy
// an object another thread is still using.
uint32_t NextHandle();

template <class T>
class HandleTable {
 public:
  uint32_t Add(std::shared_ptr<T> object) {
    const uint32_t handle = NextHandle();
    std::lock_guard lock(mutex_);
    objects_.emplace(handle, std::move(object));
    return handle;
  }

  std::shared_ptr<T> Get(uint32_t handle) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }

  bool Remove(uint32_t handle) {
    std::lock_guard lock(mutex_);
    return objects_.erase(handle) > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, std::shared_ptr<T>> objects_;
};

// Runs `body`, turning any exception into kOVGErrorInternal: nothing may escape the C interface.
template <class F>
int Guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    return kOVGErrorInternal;
  }
}

}  // namespace ovgraphic
