// Large pages for picture-sized buffers: the first touch of a fresh buffer costs one page fault
// per 2 MiB instead of one per 4 KiB.
#pragma once

#include <cstddef>

namespace platform {

// Buffers from this size on are advised (the service gives them pages of their own, so the
// advice covers nothing but the buffer).
inline constexpr std::size_t kLargePageBufferBytes = std::size_t{16} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with large pages,
// for buffers of at least kLargePageBufferBytes. Call it before the buffer is first written;
// where large pages are not to be had the buffer works as before. Returns whether advice was
// given.
bool AdviseLargePages(void* data, std::size_t bytes);

}  // namespace platform
