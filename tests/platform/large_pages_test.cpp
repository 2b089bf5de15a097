// Large-page advice: only whole large pages inside a big buffer, and the buffer really gets them
// where the kernel hands them out on request.
#include "platform/large_pages.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr std::size_t kLarge = std::size_t{2} << 20;

// Kilobytes of large pages the kernel reports for the mappings overlapping [begin, end) (advice
// on part of a mapping splits it).
long LargePageKb(std::uintptr_t begin, std::uintptr_t end) {
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  long total = 0;
  while (std::getline(maps, line)) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char dash = 0;
    std::istringstream header(line);
    if (header >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from < end && begin < to;
      continue;
    }
    if (inside && line.rfind("AnonHugePages:", 0) == 0) total += std::stol(line.substr(14));
  }
  return total;
}

bool KernelGivesLargePagesOnRequest() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(setting, text);
  return text.find("[madvise]") != std::string::npos || text.find("[always]") != std::string::npos;
}

TEST(LargePages, AdvisesOnlyBigBuffersAndTheirWholeLargePages) {
  EXPECT_FALSE(AdviseLargePages(nullptr, kLargePageBufferBytes));
  // An unaligned buffer of 16 MiB plus a little holds seven whole large pages at least.
  const std::size_t bytes = kLargePageBufferBytes + 4096;
  void* mapped =
      ::mmap(nullptr, bytes + kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* buffer = static_cast<std::uint8_t*>(mapped) + 4096 * 3;
  EXPECT_FALSE(AdviseLargePages(buffer, kLargePageBufferBytes - 1));
  EXPECT_TRUE(AdviseLargePages(buffer, bytes));
  std::memset(buffer, 7, bytes);
  // The advice leaves the pixels alone and the memory around the buffer usable.
  EXPECT_EQ(buffer[0], 7);
  EXPECT_EQ(buffer[bytes - 1], 7);
  static_cast<std::uint8_t*>(mapped)[0] = 1;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
  const long largeKb = LargePageKb(begin, begin + bytes);
  ::munmap(mapped, bytes + kLarge);
  if (!KernelGivesLargePagesOnRequest()) {
    GTEST_SKIP() << "the kernel's transparent large pages are off";
  }
  // Large pages are handed out when free ones are there; on a machine with memory to spare at
  // least one of the advised ones must be.
  EXPECT_GT(largeKb, 0);
  EXPECT_LE(largeKb, static_cast<long>(bytes / 1024));
}

// A buffer of its own: the size asked for, aligned, writable to its last byte, large pages
// where the kernel hands them out; moving hands the pages over, an empty one has none.
TEST(LargePages, BufferOfItsOwnIsAlignedAndBackedByLargePages) {
  EXPECT_EQ(LargePageBuffer(0).Data(), nullptr);
  const std::size_t bytes = 11 * 1024 * 1024 + 123;  // a bordered raw frame's size
  LargePageBuffer buffer(bytes);
  ASSERT_NE(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Size(), bytes);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.Data()) % kLarge, 0u);
  std::memset(buffer.Data(), 9, bytes);
  EXPECT_EQ(buffer.Data()[bytes - 1], 9);
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.Data());
  const long largeKb = LargePageKb(begin, begin + bytes);

  LargePageBuffer moved = std::move(buffer);
  EXPECT_EQ(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Size(), 0u);
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(moved.Data()), begin);
  EXPECT_EQ(moved.Data()[0], 9);
  moved = LargePageBuffer(4096);
  EXPECT_NE(moved.Data(), nullptr);
  EXPECT_EQ(moved.Size(), 4096u);
  if (!KernelGivesLargePagesOnRequest()) {
    GTEST_SKIP() << "the kernel's transparent large pages are off";
  }
  EXPECT_GT(largeKb, 0);
}

// Populating makes every whole page resident at once (as the kernel's residency map shows) and
// leaves what was written before.
TEST(LargePages, PopulatingMakesTheWholePagesResident) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = 64;
  void* mapped =
      ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<std::uint8_t*>(mapped);
  bytes[5 * page] = 42;
  const auto resident = [&] {
    std::vector<unsigned char> map(pages);
    ::mincore(mapped, pages * page, map.data());
    int count = 0;
    for (unsigned char m : map) count += m & 1;
    return count;
  };
  EXPECT_EQ(resident(), 1);
  EXPECT_FALSE(PopulateForWriting(nullptr, page));
  EXPECT_FALSE(PopulateForWriting(bytes + 1, page));  // no whole page inside
  if (!PopulateForWriting(bytes + 1, pages * page - 1)) {
    ::munmap(mapped, pages * page);
    GTEST_SKIP() << "the kernel cannot populate on request";
  }
  // The first page is only partly inside: it stays as it was.
  EXPECT_EQ(resident(), static_cast<int>(pages) - 1);
  EXPECT_EQ(bytes[5 * page], 42);
  ::munmap(mapped, pages * page);
}

}  // namespace
}  // namespace platform
