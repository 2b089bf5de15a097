// Clocks: monotonic counter, wrapping millisecond ticks and file times.
#include "platform/clock.h"

#include <time.h>

namespace platform {

namespace {

std::int64_t Nanoseconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::int64_t PerformanceCounter() { return Nanoseconds(CLOCK_MONOTONIC); }

std::uint32_t TickCount() {
  // Truncation to 32 bits is the point: callers compare with unsigned subtraction.
  return static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(Nanoseconds(CLOCK_MONOTONIC) / 1'000'000));
}

std::uint64_t FileTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Seconds before 1970 cannot occur on a sane clock; clamp instead of wrapping.
  if (ts.tv_sec < 0) return kFileTimeUnixEpoch;
  return kFileTimeUnixEpoch + static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

}  // namespace platform
