// Debug channel, beeps, system log and log categories.
#include <chrono>

#include <gtest/gtest.h>

#include "platform/debug.h"
#include "platform/log.h"

namespace platform {
namespace {

class DebugLogTest : public ::testing::Test {
 protected:
  // Both variables are cleared and the system log is sent back away from stdout, so each test
  // starts from the defaults even if an earlier one failed midway.
  void TearDown() override {
    unsetenv("VIDORA_DEBUG");
    unsetenv("VIDORA_LOG");
    SetSystemLogToStdout(false);
  }
};

TEST_F(DebugLogTest, DebugOutputReachesStandardErrorOnlyWhenAsked) {
  ::testing::internal::CaptureStderr();
  // With VIDORA_DEBUG unset, DebugOutput writes nothing to stderr.
  DebugOutput("quiet line\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The variable is read at each call, so setting it between two calls changes what the second one
  // writes.
  setenv("VIDORA_DEBUG", "1", 1);
  ::testing::internal::CaptureStderr();
  DebugOutput("loud line\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "loud line\n");
}

TEST_F(DebugLogTest, BeepWritesItsLineAndTakesItsTime) {
  setenv("VIDORA_DEBUG", "1", 1);
  ::testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  // With debugging on, Beep writes one line with its frequency and duration and blocks at least
  // that long, 120 ms here.
  Beep(3000, 120);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "beep 3000 Hz 120 ms\n");
  EXPECT_GE(elapsed, std::chrono::milliseconds(120));
}

TEST_F(DebugLogTest, SystemLogGoesToStandardOutputInPlainProcessMode) {
  SetSystemLogToStdout(true);
  ::testing::internal::CaptureStdout();
  // Each message becomes exactly one line. A missing newline is added and an existing one is not
  // doubled, so the two calls give two lines.
  SystemLog(LogSeverity::kInformation, "Dienst gestartet");
  SystemLog(LogSeverity::kError, "zweite Zeile\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Dienst gestartet\nzweite Zeile\n");
  SetSystemLogToStdout(false);
  ::testing::internal::CaptureStdout();
  // With stdout mode off, nothing is written to stdout.
  SystemLog(LogSeverity::kInformation, "to the journal");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(DebugLogTest, LevelsPerCategoryFromEnvironment) {
  unsetenv("VIDORA_LOG");
  // With VIDORA_LOG unset, each category defaults to Info: Debug is off and Info is on.
  EXPECT_FALSE(LogEnabled(LogCategory::Driver, LogLevel::Debug));
  EXPECT_TRUE(LogEnabled(LogCategory::Driver, LogLevel::Info));

  // Category names match ignoring case, so "camera" sets Camera. Categories not named, such as
  // Json, keep the Info default.
  setenv("VIDORA_LOG", "Driver=debug,camera=error", 1);
  EXPECT_TRUE(LogEnabled(LogCategory::Driver, LogLevel::Debug));
  EXPECT_FALSE(LogEnabled(LogCategory::Camera, LogLevel::Warning));
  EXPECT_TRUE(LogEnabled(LogCategory::Camera, LogLevel::Error));
  EXPECT_TRUE(LogEnabled(LogCategory::Json, LogLevel::Info));

  // A bare level sets the default for every category. An unknown category or an unknown level is
  // skipped without spoiling the other entries. Sim therefore keeps the warning default and Info
  // stays off for it.
  setenv("VIDORA_LOG", "warning,Json=debug,Bogus=debug,Sim=loud", 1);
  EXPECT_FALSE(LogEnabled(LogCategory::Service, LogLevel::Info));
  EXPECT_TRUE(LogEnabled(LogCategory::Service, LogLevel::Warning));
  EXPECT_TRUE(LogEnabled(LogCategory::Json, LogLevel::Debug));
  EXPECT_FALSE(LogEnabled(LogCategory::Sim, LogLevel::Info));

  // "off" disables every level, Error included.
  setenv("VIDORA_LOG", "off", 1);
  EXPECT_FALSE(LogEnabled(LogCategory::Platform, LogLevel::Error));
}

TEST_F(DebugLogTest, WarningsReachStandardErrorAndDisabledLinesAreNotEvaluated) {
  setenv("VIDORA_LOG", "info", 1);
  int evaluated = 0;
  // The counter lets the test see whether the arguments of a disabled line are evaluated at all.
  auto count = [&] { return ++evaluated; };
  ::testing::internal::CaptureStderr();
  // The stream pieces are joined into one line, prefixed with the category name and a short level
  // tag.
  VLOG(Driver, Warning) << "worker "
                        << "refresh"
                        << " ignored its stop flag";
  // Debug is below the info level set above, so the whole statement, count() included, must be
  // skipped; the check on evaluated proves it.
  VLOG(Driver, Debug) << "never " << count();
  // Info is enabled here, yet it must not reach stderr; only the warning line may.
  VLOG(Camera, Info) << "not on stderr";
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Driver WARN: worker refresh ignored its stop flag\n");
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(LogCategoryName(LogCategory::Diagnostics), "Diagnostics");
}

}  // namespace
}  // namespace platform
