// Large-page advice for fresh picture-sized buffers.
#include "platform/large_pages.h"

#include <cstdint>

#include <sys/mman.h>

namespace platform {

bool AdviseLargePages(void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kLargePageBufferBytes) return false;
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kLarge - 1);
  if (last <= first) return false;
  return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) == 0;
}

}  // namespace platform
