// Local time stamps in the fixed layouts of the diagnostic files.
#include "diagnostics/time_stamps.h"

#include <algorithm>
#include <cstdio>

#include <time.h>

namespace diag {

// Reads the clock once, so the seconds and the millisecond part come from the same instant.
// localtime_r converts in the local time zone, and tm's years since 1900 and zero-based month are
// shifted to calendar values.
LocalTime LocalTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  LocalTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  // Truncates rather than rounds: 999'999'999 ns gives 999, so the field always stays within three
  // digits.
  t.millisecond = static_cast<int>(now.tv_nsec / 1'000'000);
  return t;
}

// Every field is zero-padded to a fixed width, so stamps of equal layout sort as text in time
// order. The 48-byte buffer leaves room beyond the 19 characters a four-digit year produces.
std::string FormatTraceStamp(const LocalTime& t) {
  char text[48];
  std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d,%03d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond);
  return text;
}

std::string FormatRunLogStamp(const LocalTime& t) {
  char text[48];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d.%03d", t.day, t.month, t.year,
                t.hour, t.minute, t.second, t.millisecond);
  return text;
}

std::string FormatSettingsStamp(const LocalTime& t) {
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d,%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return text;
}

// Each newline and carriage return becomes a space, so the length is unchanged and "\r\n" turns
// into two spaces.
std::string OneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

}  // namespace diag
