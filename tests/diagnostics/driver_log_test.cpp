// Tests of the driver log helpers, time stamps and time measurement.
#include "diagnostics/driver_log.h"

#include <climits>
#include <regex>
#include <thread>

#include "diag_test_support.h"
#include "diagnostics/FreezeTimeMeasurement.h"
#include "diagnostics/OVGlobalTimeMeasurement.h"
#include "diagnostics/RunLog.h"
#include "diagnostics/time_stamps.h"

namespace diag::test {
namespace {

TEST(TimeStamps, FixedLayoutsAreZeroPadded) {
  // Fields run year, month, day, hour, minute, second, millisecond, as the expected strings show.
  const LocalTime t{2015, 3, 2, 4, 5, 9, 7};
  EXPECT_EQ(FormatTraceStamp(t), "20150302_040509,007");
  EXPECT_EQ(FormatRunLogStamp(t), "02.03.2015 04:05:09.007");
  EXPECT_EQ(FormatSettingsStamp(t), "2015-03-02 04:05:09,007");
  const LocalTime late{2026, 12, 31, 23, 59, 59, 999};
  EXPECT_EQ(FormatTraceStamp(late), "20261231_235959,999");
  EXPECT_EQ(FormatRunLogStamp(late), "31.12.2026 23:59:59.999");
  // Each \n and each \r becomes a space, so "\r\n" turns into two spaces.
  EXPECT_EQ(OneLine("a\nb\r\nc"), "a b  c");
}

class DriverLogTest : public RootFixture {
 protected:
  void TearDown() override {
    // The driver log is closed before the root folder is removed.
    CloseDriverLog();
    RootFixture::TearDown();
  }
  fs::path LogPath() const { return platform::ServiceLogDir() / kDriverLogName; }
  // The text part of each entry (after time stamp and thread id).
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& line : ReadLines(LogPath())) {
      std::smatch m;
      // Matches date, time, ';', a numeric thread id, ';' and captures the rest as the entry text.
      EXPECT_TRUE(std::regex_match(line, m, std::regex(R"(^\S+ \S+;\d+;(.*)$)"))) << line;
      texts.push_back(m[1]);
    }
    return texts;
  }
};

// With the log never opened, every helper does nothing: the timer reports -1 and no file is
// created.
TEST_F(DriverLogTest, HelpersDoNothingWhileClosed) {
  EXPECT_EQ(DriverLog(), nullptr);
  LogText("lost");
  LogTextValue(1, "lost ");
  SetDriverLogging(1);
  DriverLogTimerStart("x");
  EXPECT_EQ(DriverLogTimerDuration("x"), -1);
  EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(DriverLogTest, WritesPausesAndResumes) {
  ASSERT_TRUE(OpenDriverLog());
  // A second open reports success and keeps the log that is already open.
  ASSERT_TRUE(OpenDriverLog()) << "opening twice keeps the open log";
  LogText("StartDriver 1");
  LogTextValue(7750, "AcquireThread loop PID=");
  SetDriverLogging(0);
  LogText("dropped while paused");
  SetDriverLogging(1);
  LogText("after resume");
  // Only the value 1 resumes logging; -1 pauses just as 0 does.
  SetDriverLogging(-1);  // anything but 1 pauses
  LogText("dropped again");
  SetDriverLogging(1);
  CloseDriverLog();
  LogText("closed");
  // Paused entries and entries written after closing are dropped. LogTextValue puts the value
  // after the text, giving "AcquireThread loop PID=7750".
  EXPECT_EQ(Texts(), (std::vector<std::string>{"StartDriver 1", "AcquireThread loop PID=7750",
                                               "after resume"}));
  // The next start appends to the same file.
  ASSERT_TRUE(OpenDriverLog());
  LogText("StartDriver 1");
  // Three old lines plus the new one: reopening appends to the file instead of truncating it.
  EXPECT_EQ(Texts().size(), 4u);
}

TEST_F(DriverLogTest, ClosingWhileOtherThreadsWriteIsSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // Three writers keep logging while the main thread opens and closes the log 50 times.
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&stop] {
      while (!stop.load()) {
        LogText("busy line");
        LogTextValue(5, "value ");
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(OpenDriverLog());
    CloseDriverLog();
  }
  stop = true;
  for (auto& w : writers) w.join();
  // Each line must be one of the two written texts in full, so no entry is torn or mixed with
  // another.
  for (const auto& text : Texts()) EXPECT_TRUE(text == "busy line" || text == "value 5") << text;
}

TEST_F(DriverLogTest, MultiDetectLogIsPausedInTempFolder) {
  // TMPDIR points the multi-detect log into the test root. It is unset right after opening so
  // later tests are not affected.
  setenv("TMPDIR", root_.c_str(), 1);
  auto log = OpenMultiDetectLog();
  unsetenv("TMPDIR");
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->Paused());
  log->Write("never written");
  const fs::path path = root_ / kMultiDetectLogName;
  ASSERT_TRUE(fs::exists(path));
  // The file is created but stays empty, because a paused log discards Write.
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(DriverLogTest, FreezeDurationsOnlyWhenTimeMeasurementIsOne) {
  // Only the value 1 enables the measurement. For 0, 2 and -1, storing writes nothing.
  for (int setting : {0, 2, -1}) {
    FakeSettings settings;
    settings.ints["TimeMeasurement"] = setting;
    FreezeTimeMeasurement freeze(settings);
    EXPECT_FALSE(freeze.Enabled());
    freeze.StorePhaseDurations();
    EXPECT_TRUE(settings.writes.empty()) << "TimeMeasurement " << setting;
  }
  FakeSettings absent;
  // With no TimeMeasurement setting the default applies, and storing writes nothing.
  FreezeTimeMeasurement(absent).StorePhaseDurations();
  EXPECT_TRUE(absent.writes.empty());

  FakeSettings settings;
  settings.ints["TimeMeasurement"] = 1;
  FreezeTimeMeasurement freeze(settings);
  ASSERT_TRUE(freeze.Enabled());
  // Enabling writes -1 for all three phases straight away, in the constructor.
  EXPECT_EQ(settings.texts["TM_Freeze_01"], "-1");
  EXPECT_EQ(settings.texts["TM_Freeze_02"], "-1");
  EXPECT_EQ(settings.texts["TM_Freeze_03"], "-1");

  ASSERT_TRUE(OpenDriverLog());
  // StartPhase and StopPhase are static, so they are not tied to the freeze object that stores the
  // durations.
  FreezeTimeMeasurement::StartPhase(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  FreezeTimeMeasurement::StopPhase(1);
  FreezeTimeMeasurement::StartPhase(2);
  FreezeTimeMeasurement::StopPhase(2);
  freeze.StorePhaseDurations();
  // Phase 1 slept 25 ms, so its duration is at least 25. Phase 2 was empty and stays below 25.
  // Phase 3 never started and keeps its -1.
  EXPECT_GE(std::stoi(settings.texts["TM_Freeze_01"]), 25);
  EXPECT_GE(std::stoi(settings.texts["TM_Freeze_02"]), 0);
  EXPECT_LT(std::stoi(settings.texts["TM_Freeze_02"]), 25);
  EXPECT_EQ(settings.texts["TM_Freeze_03"], "-1") << "phase 3 never ran";
}

TEST(GlobalTimeMeasurement, FlushWritesStepsInOrderThenTimestamp) {
  FakeSettings settings;
  OVGlobalTimeMeasurement tm(settings);
  // The key is the step number padded to four digits, and the value is "text!duration".
  tm.AddStep(1, "DPI_300_Colormode_0_width_2480_height_3508", 0);
  tm.AddStep(500, "FreezeFullFrame_InitDevice", 12);
  tm.AddStep(670, "", 0);
  // A repeated step number replaces the earlier entry.
  tm.AddStep(500, "FreezeFullFrame_InitDevice", 15);  // the last one wins
  // Numbers wider than four digits keep all their digits (12345), and negative durations are
  // stored as given.
  tm.AddStep(12345, "wide", -3);
  tm.FlushSteps();
  EXPECT_EQ(settings.texts["GlobalTimeMeasurement_0001"],
            "DPI_300_Colormode_0_width_2480_height_3508!0");
  EXPECT_EQ(settings.texts["GlobalTimeMeasurement_0500"], "FreezeFullFrame_InitDevice!15");
  EXPECT_EQ(settings.texts["GlobalTimeMeasurement_0670"], "!0");
  EXPECT_EQ(settings.texts["GlobalTimeMeasurement_12345"], "wide!-3");
  ASSERT_FALSE(settings.writes.empty());
  // The timestamp is written after all the steps.
  EXPECT_EQ(settings.writes.back(), "GlobalTimeMeasurementTimestamp");
  EXPECT_TRUE(std::regex_match(settings.texts["GlobalTimeMeasurementTimestamp"],
                               std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}$)")));

  tm.ClearSteps();
  EXPECT_TRUE(tm.Steps().empty());
  settings.writes.clear();
  tm.FlushSteps();
  // After ClearSteps, a flush writes only the timestamp.
  EXPECT_EQ(settings.writes, std::vector<std::string>{"GlobalTimeMeasurementTimestamp"});
}

class RunLogTest : public RootFixture {};

TEST_F(RunLogTest, MarksAreWrittenAtStopInTheirFormats) {
  {
    RunLog log;
    // Marks are buffered and written by a background writer. Leaving the scope below runs a final
    // flush.
    EXPECT_EQ(log.Path(), platform::TraceDir() / "RunLogService.csv");
    log.MarkTime("01 AcquireThread_GetPreviewImage start");
    log.MarkDuration(42, "01 AcquireThread_GetPreviewImage end");
    log.MarkValues("10.03.06 Target width, height, imageSize", 2480, 3508, 26099520);
    log.MarkValues("all four", 1, -2, 3, INT_MAX - 1);
    // An INT_MAX value is left out and INT_MAX - 1 is kept, so "none left" appears with no values
    // at all.
    log.MarkValues("none left", INT_MAX, INT_MAX, INT_MAX, INT_MAX);
    // The newline inside the text is written as a space.
    log.MarkTime("line\nbreak");
  }  // the writer's first cycle may not have come yet: the final flush must write all
  const auto lines = ReadLines(platform::TraceDir() / "RunLogService.csv");
  ASSERT_EQ(lines.size(), 6u);
  const std::string stamp = R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{3};)";
  const std::vector<std::string> texts = {
      "01 AcquireThread_GetPreviewImage start",
      "01 AcquireThread_GetPreviewImage end;42",
      "10.03.06 Target width, height, imageSize;2480;3508;26099520",
      "all four;1;-2;3;2147483646",
      "none left",
      "line break",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(std::regex_match(lines[i], std::regex("^" + stamp + ".*$"))) << lines[i];
    // The stamp "dd.mm.yyyy hh:mm:ss.mmm;" is 10 + 1 + 12 + 1 = 24 characters, so the text starts
    // at offset 24.
    EXPECT_EQ(lines[i].substr(24), texts[i]);
  }
}

TEST_F(RunLogTest, WriterAppendsWhileRunningFromManyThreads) {
  RunLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&log, t] {
      // Three threads with 200 marks each give the 600 lines expected below.
      for (int i = 0; i < 200; ++i) log.MarkDuration(i, "thread " + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  // The writer runs about every 2.9 s; wait (tolerantly) for it, not for the destructor.
  const fs::path path = log.Path();
  // Polls up to 200 × 50 ms = 10 s, well beyond one writer cycle, and stops early once all 600
  // lines are there.
  for (int i = 0; i < 200 && ReadLines(path).size() < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 600u);
  for (const auto& line : lines)
    ASSERT_TRUE(std::regex_match(line, std::regex(R"(^\S+ \S+;thread \d;\d+$)"))) << line;
}

TEST_F(RunLogTest, NothingWrittenWithoutTraceFolder) {
  fs::remove_all(platform::TraceDir());
  {
    RunLog log;
    log.MarkTime("x");
  }
  // A RunLog whose trace folder is missing does not create it.
  EXPECT_FALSE(fs::exists(platform::TraceDir()));
}

// Durations use 10,000 units per millisecond (420,000 gives 42 ms). Only the low 32 bits of the
// difference count, read as a signed number; the absolute value is divided with truncation. In the
// carry case, end - start = 10,001, giving 1 ms. In the last case, 2^32 + 10,000 keeps only
// 10,000, also 1 ms.
TEST(RunLogDuration, LowThirtyTwoBitsSignedAbsolute) {
  struct Case {
    std::uint64_t start, end;
    int ms;
  };
  const std::uint64_t base = 0x01DB'0000'F000'0000ULL;
  const Case cases[] = {
      {base, base + 420'000, 42},
      {base + 420'000, base, 42},                             // reversed order: absolute value
      {base, base + 9'999, 0},                                // truncated
      {0xFFFF'FFFFULL - 5'000, 0x1'0000'0000ULL + 5'000, 1},  // carry across the low word
      {base, base + 2'147'483'647ULL, 214748},                // largest exact span
      {base, base + 2'147'483'648ULL, 214748},                // wraps to -2^31
      {base, base + 4'294'967'296ULL + 10'000, 1},            // longer spans are reported wrapped
  };
  for (const auto& c : cases)
    EXPECT_EQ(RunLog::DurationMs(c.start, c.end), c.ms) << c.start << " " << c.end;
}

}  // namespace
}  // namespace diag::test
