// Large pages for picture-sized buffers: the first touch of a fresh buffer costs one page fault
// per 2 MiB instead of one per 4 KiB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Buffers from this size on are advised (the service gives them pages of their own, so the
// advice covers nothing but the buffer).
inline constexpr std::size_t kLargePageBufferBytes = std::size_t{16} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with large pages,
// for buffers of at least kLargePageBufferBytes. Call it before the buffer is first written;
// where large pages are not to be had the buffer works as before. Returns whether advice was
// given.
bool AdviseLargePages(void* data, std::size_t bytes);

// Makes the whole pages inside [data, data + bytes) resident and writable in one call, before a
// fresh mapping (a shared-memory section) is filled: the kernel does in one pass what would
// otherwise be a page fault per 4 KiB. Returns whether it did; where it cannot, the first
// writes fault the pages in as before.
bool PopulateForWriting(void* data, std::size_t bytes);

// Pages of their own for one buffer, aligned to large pages and advised them whatever its size:
// for a picture-sized buffer below the heap's own-pages threshold that is made afresh for every
// snapshot, whose first touch would otherwise cost a fault per 4 KiB. Given back when
// destroyed. Empty (no data) when the memory cannot be mapped, and for 0 bytes.
class LargePageBuffer {
 public:
  LargePageBuffer() = default;
  explicit LargePageBuffer(std::size_t bytes);
  ~LargePageBuffer();
  LargePageBuffer(LargePageBuffer&& other) noexcept;
  LargePageBuffer& operator=(LargePageBuffer&& other) noexcept;
  LargePageBuffer(const LargePageBuffer&) = delete;
  LargePageBuffer& operator=(const LargePageBuffer&) = delete;

  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return data_ != nullptr ? bytes_ : 0; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t mapped_ = 0;  // whole large pages from data_
};

}  // namespace platform
