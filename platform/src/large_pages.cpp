// Large-page advice for fresh picture-sized buffers.
#include "platform/large_pages.h"

#include <cstdint>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

// Advises only the whole 2 MiB pages inside the buffer: first rounds the start up and last rounds
// the end down. For example, begin 0x100000 with 5 MiB gives first 0x200000 and last 0x600000,
// which is two pages. Buffers smaller than kLargePageBufferBytes are left alone.
bool AdviseLargePages(void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kLargePageBufferBytes) return false;
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kLarge - 1);
  if (last <= first) return false;
  return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) == 0;
}

// Faults in the buffer's whole pages as written, so later writes take no page faults. Returns
// false when the headers lack MADV_POPULATE_WRITE.
bool PopulateForWriting(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // The size check keeps begin + bytes from wrapping before it is rounded down.
  if (data == nullptr || page == 0 || bytes > UINTPTR_MAX - begin) return false;
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + bytes) & ~(page - 1);
  if (last <= first) return false;
  return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0;
#else
  (void)data;
  (void)bytes;
  return false;
#endif
}

LargePageBuffer::LargePageBuffer(std::size_t bytes) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  // The limit keeps the round-up and the extra large page below from overflowing size_t. A
  // zero-size request leaves the buffer empty, with a null data_.
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kLarge) return;
  const std::size_t whole = (bytes + kLarge - 1) & ~(kLarge - 1);
  // One large page more than needed, so that an aligned run of them lies inside; the rest is
  // given back at once.
  const std::size_t reserved = whole + kLarge;
  void* mapped =
      ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (begin + kLarge - 1) & ~(kLarge - 1);
  // Gives back the unaligned head and then the tail. For example, a 6 MiB reservation for 4 MiB at
  // an address 1 MiB past a 2 MiB boundary aligns 1 MiB higher, returning a 1 MiB head and a 1 MiB
  // tail.
  if (aligned > begin) ::munmap(mapped, aligned - begin);
  const std::uintptr_t end = begin + reserved;
  if (end > aligned + whole)
    ::munmap(reinterpret_cast<void*>(aligned + whole), end - aligned - whole);
  ::madvise(reinterpret_cast<void*>(aligned), whole, MADV_HUGEPAGE);
  data_ = reinterpret_cast<std::uint8_t*>(aligned);
  // bytes_ keeps the size asked for, while mapped_ keeps the rounded size that munmap must be
  // given.
  bytes_ = bytes;
  mapped_ = whole;
}

LargePageBuffer::~LargePageBuffer() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

LargePageBuffer::LargePageBuffer(LargePageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

// Unmaps its own buffer before taking over the other's; assigning an object to itself changes
// nothing.
LargePageBuffer& LargePageBuffer::operator=(LargePageBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

}  // namespace platform
