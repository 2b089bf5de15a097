// Tests of the logging library: entry layout, pause, rotation, stopwatches.
#include "ovlogfile/ov_logfile.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using namespace OV::Logfile;

// A file that cannot be opened gives an empty vector.
std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogfileTest : public ::testing::Test {
 protected:
  // The log sits in a "sub" folder that does not yet exist, so each Open also checks that the log
  // creates missing folders.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ovlogfile.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "sub" / "test.log";
  }
  // FreeLogData is also called on a null handle here; the error_code overload keeps remove_all
  // from throwing.
  void TearDown() override {
    FreeLogData(log_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Open(std::uint64_t limit = 10'000'000, int backups = 50, bool overwrite = false,
            const char* sep = ";") {
    ASSERT_EQ(CreateLogData(log_, path_.c_str(), overwrite, backups, 0, 0, sep, limit), kLogOk);
    ASSERT_NE(log_, nullptr);
  }
  fs::path dir_;
  fs::path path_;
  LogHandle log_ = nullptr;
};

TEST_F(LogfileTest, EntriesAreTimeStampedLinesWithSeparator) {
  Open();
  WriteLogfile(log_, "StartDriver 1");
  // The number is appended straight after the text, giving "r1 = -42".
  WriteLogfile(log_, "r1 = ", 0, -42);
  // Each line-break character becomes a space, so "\r\n" becomes two.
  WriteLogfile(log_, "two\nlines\r\nin one");
  auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 3u);
  // Date, time with milliseconds, separator, a number, separator, then the message.
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3};\d+;(.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, stamp)) << lines[0];
  EXPECT_EQ(m[1], "StartDriver 1");
  ASSERT_TRUE(std::regex_match(lines[1], m, stamp)) << lines[1];
  EXPECT_EQ(m[1], "r1 = -42");
  ASSERT_TRUE(std::regex_match(lines[2], m, stamp)) << lines[2];
  EXPECT_EQ(m[1], "two lines  in one");
}

TEST_F(LogfileTest, SeparatorIsTakenLiterally) {
  Open(10'000'000, 1, false, "%|");
  WriteLogfile(log_, "x");
  auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 1u);
  // "%|" must appear as is, with no formatting applied.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^\S+ \S+%\|\d+%\|x$)"))) << lines[0];
}

TEST_F(LogfileTest, AppendsOrOverwritesExistingFile) {
  Open();
  WriteLogfile(log_, "first");
  // Freeing resets the caller's handle to null.
  FreeLogData(log_);
  EXPECT_EQ(log_, nullptr);
  Open();
  WriteLogfile(log_, "second");
  FreeLogData(log_);
  // Reopening without overwrite appends.
  EXPECT_EQ(ReadLines(path_).size(), 2u);
  // Overwrite truncates, leaving only the new entry.
  Open(10'000'000, 50, /*overwrite=*/true);
  WriteLogfile(log_, "third");
  auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("third"), std::string::npos);
}

TEST_F(LogfileTest, PausedLogDropsEntriesUntilResumed) {
  Open();
  WriteLogfile(log_, "before");
  PauseLogging(log_);
  EXPECT_TRUE(IsLoggingPaused(log_));
  WriteLogfile(log_, "dropped");
  WriteLogfile(log_, "dropped value ", 0, 1);
  // Stopwatch output is dropped while paused as well.
  TM_Start(log_, "w");
  TM_WriteToLog(log_, "w", "dropped watch");
  ResumeLogging(log_);
  EXPECT_FALSE(IsLoggingPaused(log_));
  WriteLogfile(log_, "after");
  auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("before"), std::string::npos);
  EXPECT_NE(lines[1].find("after"), std::string::npos);
}

TEST_F(LogfileTest, RotationKeepsEveryFileBelowTheLimit) {
  // With a 2000-byte limit and two backups, 200 entries force several rotations.
  constexpr std::uint64_t kLimit = 2000;
  Open(kLimit, 2);
  for (int i = 0; i < 200; ++i) {
    WriteLogfile(log_, "entry number ", 0, i);
    ASSERT_LE(fs::file_size(path_), kLimit) << "after entry " << i;
  }
  const fs::path backup1 = dir_ / "sub" / "test.1.log";
  const fs::path backup2 = dir_ / "sub" / "test.2.log";
  ASSERT_TRUE(fs::exists(backup1));
  ASSERT_TRUE(fs::exists(backup2));
  // Backups are numbered before the extension, and none beyond the allowed count is kept.
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "test.3.log"));
  EXPECT_LE(fs::file_size(backup1), kLimit);
  EXPECT_LE(fs::file_size(backup2), kLimit);
  // Newest entries in the current file, continuing exactly where the backup ends.
  auto current = ReadLines(path_);
  auto older = ReadLines(backup1);
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(older.empty());
  EXPECT_NE(current.back().find("entry number 199"), std::string::npos);
  // The entry number is the text after the last space.
  const int lastOlder = std::stoi(older.back().substr(older.back().rfind(' ') + 1));
  const int firstCurrent = std::stoi(current.front().substr(current.front().rfind(' ') + 1));
  // No entry is lost or duplicated where rotation split the files.
  EXPECT_EQ(firstCurrent, lastOlder + 1);
}

TEST_F(LogfileTest, RotationWithoutBackupsEmptiesTheFile) {
  constexpr std::uint64_t kLimit = 1000;
  // With no backups the file is emptied and restarted instead of renamed.
  Open(kLimit, 0);
  for (int i = 0; i < 100; ++i) WriteLogfile(log_, "entry ", 0, i);
  EXPECT_LE(fs::file_size(path_), kLimit);
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "test.1.log"));
  EXPECT_NE(ReadLines(path_).back().find("entry 99"), std::string::npos);
}

TEST_F(LogfileTest, OversizedEntryIsCutToTheLimit) {
  constexpr std::uint64_t kLimit = 500;
  Open(kLimit, 1);
  // A single 5000-character entry must be cut to fit the 500-byte limit and stay one line.
  WriteLogfile(log_, std::string(5000, 'x').c_str());
  EXPECT_LE(fs::file_size(path_), kLimit);
  EXPECT_EQ(ReadLines(path_).size(), 1u);
}

TEST_F(LogfileTest, StopwatchesMeasureAndReport) {
  Open();
  // An unknown stopwatch reports -1.
  EXPECT_EQ(TM_GetDuration(log_, "TM_Freeze_01"), -1);
  TM_Start(log_, "TM_Freeze_01");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  TM_Stop(log_, "TM_Freeze_01");
  const long span = TM_GetDuration(log_, "TM_Freeze_01");
  // Durations are in milliseconds.
  EXPECT_GE(span, 30);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(TM_GetDuration(log_, "TM_Freeze_01"), span) << "a stopped watch keeps its span";
  TM_WriteToLog(log_, "TM_Freeze_01", "7750::FreezeFullFrame Bild gemacht");
  // A never-started watch writes nothing, so only one line exists.
  TM_WriteToLog(log_, "never started", "not written");
  auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 1u);
  // The line ends with separator, message, separator and the duration.
  EXPECT_TRUE(lines[0].ends_with(";7750::FreezeFullFrame Bild gemacht;" + std::to_string(span)))
      << lines[0];
  // Restarting begins a new span.
  TM_Start(log_, "TM_Freeze_01");
  TM_Stop(log_, "TM_Freeze_01");
  // Restarting resets the span, so an immediate stop is shorter than 30 ms.
  EXPECT_LT(TM_GetDuration(log_, "TM_Freeze_01"), span);
}

TEST_F(LogfileTest, ConcurrentWritersProduceWholeLines) {
  Open();
  constexpr int kThreads = 4, kEntries = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEntries; ++i)
        WriteLogfile(log_, ("thread " + std::to_string(t) + " entry ").c_str(), 0, i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = ReadLines(path_);
  // 4 x 500 = 2000 lines, each of which must be a complete entry with no interleaving.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
  const std::regex whole(R"(^\S+ \S+;\d+;thread \d entry \d+$)");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

// Every call on a null handle is a no-op, and the duration query returns -1.
TEST_F(LogfileTest, NullHandleAndBadPathAreHarmless) {
  LogHandle none = nullptr;
  WriteLogfile(none, "x");
  WriteLogfile(none, "x", 0, 1);
  PauseLogging(none);
  ResumeLogging(none);
  TM_Start(none, "a");
  TM_Stop(none, "a");
  TM_WriteToLog(none, "a", "b");
  EXPECT_EQ(TM_GetDuration(none, "a"), -1);
  FreeLogData(none);

  // Preset to non-null to show that a failed create resets the handle to null.
  LogHandle bad = reinterpret_cast<LogHandle>(1);
  EXPECT_EQ(CreateLogData(bad, "", false, 50, 0, 0, ";", 1000), kLogInvalidArgument);
  EXPECT_EQ(bad, nullptr);
  bad = reinterpret_cast<LogHandle>(1);
  EXPECT_EQ(CreateLogData(bad, nullptr, false, 50, 0, 0, ";", 1000), kLogInvalidArgument);
  EXPECT_EQ(bad, nullptr);
  // A regular file where a folder should be.
  std::ofstream(dir_ / "blocker") << "x";
  const fs::path inside = dir_ / "blocker" / "x.log";
  EXPECT_EQ(CreateLogData(bad, inside.c_str(), false, 50, 0, 0, ";", 1000), kLogCannotOpen);
  EXPECT_EQ(bad, nullptr);
}

TEST(LogfileTempFolder, UsesTheProcessTempFolder) {
  // The environment value is saved and restored so other tests see the old TMPDIR.
  const char* old = getenv("TMPDIR");
  std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", "/some/where", 1);
  // The result is TMPDIR joined to the file name with a slash.
  EXPECT_EQ(GetTempFolderAndFilename("OV_Vidora_Service_MultiDetectThread.log"),
            "/some/where/OV_Vidora_Service_MultiDetectThread.log");
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
