// Local wall-clock time with milliseconds, and the time-stamp texts of the trace
// file, the run log and the global time records.
#pragma once

#include <string>

namespace diag {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

LocalTime LocalTimeNow();

// "20150302_140509,087" (trace file).
std::string FormatTraceStamp(const LocalTime& time);
// "02.03.2015 14:05:09.087" (run log).
std::string FormatRunLogStamp(const LocalTime& time);
// "2015-03-02 14:05:09,087" (global time records).
std::string FormatSettingsStamp(const LocalTime& time);

// Replaces line breaks with spaces so that a message always stays one line.
std::string OneLine(std::string text);

}  // namespace diag
