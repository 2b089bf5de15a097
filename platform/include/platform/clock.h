// Clocks: a monotonic performance counter, millisecond ticks, and file times.
#pragma once

#include <cstdint>

namespace platform {

// CLOCK_MONOTONIC in nanoseconds; frequency kPerformanceFrequency.
std::int64_t PerformanceCounter();
inline constexpr std::int64_t kPerformanceFrequency = 1'000'000'000;

// Milliseconds of CLOCK_MONOTONIC, truncated to 32 bits (wraps like the
// original platform's tick count; compare with unsigned subtraction).
std::uint32_t TickCount();

// Current UTC time as a file time: 100 ns units since 1601-01-01.
std::uint64_t FileTimeNow();
// File-time <-> Unix time helpers (100 ns units).
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

}  // namespace platform
