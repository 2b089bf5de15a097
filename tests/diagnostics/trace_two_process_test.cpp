// Two real processes append to the same trace file at the same time: every line
// must come out whole.
#include <map>
#include <regex>

#include <spawn.h>
#include <sys/wait.h>

#include "diag_test_support.h"
#include "diagnostics/clsWriteLogFile.h"

extern char** environ;

namespace diag::test {
namespace {

class TraceTwoProcessTest : public RootFixture {};

pid_t Spawn(const std::string& exe, std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

TEST_F(TraceTwoProcessTest, LinesOfTwoProcessesNeverMix) {
  // The helper is built into the same folder as this test.
  const std::string child = (platform::ExecutableDir() / "trace_writer_child").string();
  ASSERT_TRUE(fs::exists(child)) << child;
  constexpr int kLines = 2000;
  constexpr int kLength = 1500;
  // The registry store is created by one process before both start writing to it.
  ASSERT_EQ(platform::EnsureDir(platform::RunDir()), true);
  const pid_t a = Spawn(child, {"a", std::to_string(kLines), std::to_string(kLength)});
  const pid_t b = Spawn(child, {"b", std::to_string(kLines), std::to_string(kLength)});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }

  const auto lines = ReadLines(clsWriteLogFile::TraceFile());
  ASSERT_EQ(lines.size(), 2u * kLines);
  const std::regex whole(R"(^\d{8}_\d{6},\d{3}: proc ([ab]) line (\d+) ([ab]+)$)");
  std::map<char, int> next{{'a', 0}, {'b', 0}};
  int switches = 0;
  char previous = 0;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 120);
    const char letter = m[1].str()[0];
    ASSERT_EQ(m[3].str(), std::string(kLength, letter)) << "payload mixed in line " << m[2];
    ASSERT_EQ(std::stoi(m[2]), next[letter]++) << "lines of one process stay in order";
    if (previous != 0 && previous != letter) ++switches;
    previous = letter;
  }
  // Not asserted: the scheduler decides how much the two processes overlapped.
  RecordProperty("batch_switches", switches);
}

}  // namespace
}  // namespace diag::test
