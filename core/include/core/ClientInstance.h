// One client connection as the driver's client registry sees it.
#pragma once

#include <atomic>

namespace core {

// The service owns each instance and unregisters it before releasing it; the registry only
// borrows the pointer. PlayFlag is written by the instance's own calls and read by the
// registry's recount.
class ClientInstance {
 public:
  std::atomic<bool> PlayFlag{false};
};

}  // namespace core
