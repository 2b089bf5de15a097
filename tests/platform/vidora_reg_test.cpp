// vidora-reg as a program: commands, exit codes, messages, and two writers at once.
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/registry.h"
#include "test_root.h"

// Passed to posix_spawn, so children inherit VIDORA_ROOT and VIDORA_SHM_PREFIX as TestRoot set
// them.
extern char** environ;

namespace platform {
namespace {

struct Outcome {
  // Stays -1 when Wait finds no normal exit.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as raw bytes. A missing file yields an empty string, because the stream
// simply fails.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class VidoraRegTest : public testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    // Programs are built into one folder, this test's own.
    const char* binaryDir = getenv("VIDORA_BINARY_DIR");
    std::filesystem::path bin =
        binaryDir != nullptr ? std::filesystem::path(binaryDir) / "bin" : ExecutableDir();
    tool_ = bin / "vidora-reg";
    ASSERT_TRUE(std::filesystem::exists(tool_)) << tool_;
  }

  // Starts argv[0] by path (posix_spawn does no PATH search), with stdout and stderr going to the
  // given files, which are truncated each time. It returns the child's pid, or -1 after recording
  // a failure.
  pid_t Spawn(const std::vector<std::string>& args, const std::filesystem::path& out,
              const std::filesystem::path& err) {
    std::vector<char*> argv;
    // posix_spawn takes char* const[], hence the const_cast. The strings in args outlive the call.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  static int Wait(pid_t pid) {
    int status = 0;
    // Returns -1 when waitpid fails or the child ended by a signal, so a crash never looks like a
    // valid exit code.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // The arguments are taken by value so the tool path can be put first. Every Run rewrites the
  // same out.txt and err.txt, so runs must not overlap.
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), tool_.string());
    pid_t pid = Spawn(args, root_ / "out.txt", root_ / "err.txt");
    Outcome outcome;
    outcome.exitCode = Wait(pid);
    outcome.out = ReadAll(root_ / "out.txt");
    outcome.err = ReadAll(root_ / "err.txt");
    return outcome;
  }

  std::filesystem::path tool_;
};

TEST_F(VidoraRegTest, SetGetListDelete) {
  EXPECT_EQ(Run({"set", "HKCU\\SOFTWARE\\Orvanta\\vidora6", "ServiceLog", "1"}).exitCode, 0);
  // HKEY_CURRENT_USER and HKCU reach the same hive, and a trailing backslash on the key path is
  // accepted.
  EXPECT_EQ(Run({"set", "HKEY_CURRENT_USER\\Software\\Orvanta\\vidora6\\vidora_service\\",
                 "VidoraDemo", "1"})
                .exitCode,
            0);
  // An empty value name sets the key's default value, which list later shows as "=default text".
  EXPECT_EQ(Run({"set", "HKCU\\Software\\Orvanta\\vidora6", "", "default text"}).exitCode, 0);
  // One set may carry several name-value pairs. An empty value is listed as "c=".
  EXPECT_EQ(Run({"set", "HKCU\\Software\\Orvanta\\Pairs", "a", "1", "B", "2", "c", ""}).exitCode,
            0);
  EXPECT_EQ(Run({"list", "HKCU\\Software\\Orvanta\\Pairs"}).out, "a=1\nB=2\nc=\n");

  // Key paths and value names match regardless of case, and get prints the value with one newline.
  Outcome got = Run({"get", "hkcu\\software\\orvanta\\VIDORA6", "servicelog"});
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.out, "1\n");
  EXPECT_EQ(got.err, "");

  // The library sees what the tool wrote.
  EXPECT_EQ(
      RegistryGetString({Hive::kCurrentUser, "", "Software\\Orvanta\\vidora6\\vidora_service"},
                        "VidoraDemo"),
      "1");

  // HKU\<sid> with the current user's SID reaches the same key as HKCU. After the values, list
  // shows the subkey with a trailing backslash.
  Outcome list = Run({"list", "HKU\\" + CurrentUserSid() + "\\Software\\Orvanta\\vidora6"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_EQ(list.out, "=default text\nServiceLog=1\nvidora_service\\\n");

  EXPECT_EQ(Run({"delete", "HKCU\\Software\\Orvanta\\vidora6", "SERVICELOG"}).exitCode, 0);
  EXPECT_EQ(Run({"get", "HKCU\\Software\\Orvanta\\vidora6", "ServiceLog"}).exitCode, 1);
  // A delete without a value name removes the whole key with its subkeys. Listing that key then
  // exits 1, and its parent lists as empty.
  EXPECT_EQ(Run({"delete", "HKCU\\Software\\Orvanta"}).exitCode, 0);
  EXPECT_EQ(Run({"list", "HKCU\\Software\\Orvanta"}).exitCode, 1);
  EXPECT_EQ(Run({"list", "HKCU\\Software"}).out, "");
}

// The same path in HKLM and HKCU names two different keys, so a value set under HKLM is not found
// under HKCU.
TEST_F(VidoraRegTest, HivesAreDistinctThroughTheTool) {
  ASSERT_EQ(
      Run({"set", "HKLM\\SOFTWARE\\Orvanta\\VidoraService", "ClientGroup", "scanner"}).exitCode, 0);
  ASSERT_EQ(Run({"set", "HKCR\\AppID\\OV_vidora_service.EXE", "AppID",
                 "{5A1C0E37-2D94-4B6F-A8E1-73C90D2B6F15}"})
                .exitCode,
            0);
  EXPECT_EQ(Run({"get", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\VidoraService", "ClientGroup"}).out,
            "scanner\n");
  EXPECT_EQ(Run({"get", "HKCU\\SOFTWARE\\Orvanta\\VidoraService", "ClientGroup"}).exitCode, 1);
  EXPECT_EQ(Run({"get", "HKEY_CLASSES_ROOT\\AppID\\OV_vidora_service.exe", "appid"}).out,
            "{5A1C0E37-2D94-4B6F-A8E1-73C90D2B6F15}\n");
}

// Exit codes are tested as a table: 1 for a missing key or value, 2 for bad usage or an unknown
// hive (whose name appears in the message), and 0 for --help. Every failing run prints nothing on
// stdout.
TEST_F(VidoraRegTest, ExitCodesAndMessages) {
  ASSERT_EQ(Run({"set", "HKCU\\Software\\Orvanta", "present", "1"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* errContains;
  };
  const Case cases[] = {
      {{"get", "HKCU\\Software\\Missing", "x"}, 1, "not found"},
      {{"get", "HKCU\\Software\\Orvanta", "absent"}, 1, "absent"},
      {{"delete", "HKCU\\Software\\Missing"}, 1, "not found"},
      {{"delete", "HKCU\\Software\\Orvanta", "absent"}, 1, "not found"},
      {{"list", "HKU\\4242\\Software"}, 1, "not found"},
      {{}, 2, "usage"},
      {{"get"}, 2, "usage"},
      {{"get", "HKCU\\Software\\Orvanta"}, 2, "usage"},
      {{"set", "HKCU\\Software\\Orvanta", "a"}, 2, "usage"},
      {{"set", "HKCU\\Software\\Orvanta", "a", "1", "b"}, 2, "usage"},
      {{"frobnicate", "HKCU\\Software"}, 2, "usage"},
      {{"get", "HKXX\\Software", "a"}, 2, "HKXX"},
      {{"get", "HKU", "a"}, 2, "usage"},
      {{"list", "HKCU\\Software", "extra"}, 2, "usage"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& arg : c.args) joined += arg + " ";
    // Each failure is tagged with the row's arguments, so the failing case can be told apart.
    SCOPED_TRACE(joined);
    Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_NE(outcome.err.find(c.errContains), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    if (c.exitCode == 1) {
      // A not-found failure must be a single line on stderr.
      EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << "one line";
    }
  }
  Outcome help = Run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("HKEY_LOCAL_MACHINE"), std::string::npos);
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
}

TEST_F(VidoraRegTest, DamagedStoreIsAFailureNotACrash) {
  // In a fresh root the store's folder may not exist yet, so it is made before the bad file is
  // written.
  ASSERT_TRUE(EnsureDir(RegistryFile().parent_path()));
  { std::ofstream(RegistryFile()) << "garbage, not a database"; }
  for (auto args : {std::vector<std::string>{"get", "HKCU\\Software", "a"},
                    std::vector<std::string>{"set", "HKCU\\Software", "a", "b"},
                    std::vector<std::string>{"list", "HKCU"}}) {
    Outcome outcome = Run(args);
    // A store that is not a database makes get, set and list each exit 3, with a message that
    // mentions the registry store.
    EXPECT_EQ(outcome.exitCode, 3) << args[0];
    EXPECT_NE(outcome.err.find("registry store"), std::string::npos) << outcome.err;
  }
}

TEST_F(VidoraRegTest, TwoWriterProcessesAtOnceLoseNothing) {
  constexpr int kValues = 1000;
  constexpr int kPerCall = 10;
  // Each writer is a shell loop of separate vidora-reg processes, each storing ten values
  // one write at a time, so opening the store, its first-time creation and every single
  // write race with the other writer. (Ten per call keeps process start-up, not the store,
  // from dominating the run time on a loaded machine.)
  const std::string loop = "i=0; while [ $i -lt " + std::to_string(kValues) +
                           " ]; do "
                           "args=''; j=0; while [ $j -lt " +
                           std::to_string(kPerCall) +
                           " ]; do "
                           "args=\"$args $1_$((i+j)) v$1$((i+j))\"; j=$((j+1)); done; "
                           "\"$0\" set 'HKCU\\Software\\Orvanta\\Stress' $args || exit 1; "
                           "i=$((i+" +
                           std::to_string(kPerCall) + ")); done";
  // sh -c runs the loop text as the script, with the tool path as $0 and the writer name as $1.
  // For example, writer a's first call sets a_0 va0 through a_9 va9.
  pid_t writers[2];
  const char* names[2] = {"a", "b"};
  for (int w = 0; w < 2; ++w) {
    writers[w] = Spawn({"/bin/sh", "-c", loop, tool_.string(), names[w]},
                       root_ / ("writer" + std::to_string(w) + ".out"),
                       root_ / ("writer" + std::to_string(w) + ".err"));
  }
  for (int w = 0; w < 2; ++w) {
    // A writer exits 0 only if every tool call in its loop succeeded (|| exit 1). Otherwise its
    // stderr file is printed.
    EXPECT_EQ(Wait(writers[w]), 0) << ReadAll(root_ / ("writer" + std::to_string(w) + ".err"));
  }

  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(RegistryKey::Open({Hive::kCurrentUser, "", "Software\\Orvanta\\Stress"}, key),
            kRegSuccess);
  auto values = key->Values();
  // 2000 values are expected, 1000 from each writer, so any write lost to the race lowers the
  // count.
  EXPECT_EQ(values.size(), std::size_t{2 * kValues});
  for (int w = 0; w < 2; ++w) {
    // Samples every 37th index: 0, 37 and so on up to 999, which is 27 times 37.
    for (int i = 0; i < kValues; i += 37) {
      std::string name = std::string(names[w]) + "_" + std::to_string(i);
      EXPECT_EQ(key->GetString(name), "v" + std::string(names[w]) + std::to_string(i));
    }
  }
  // The tool also reads back the last value of writer b.
  EXPECT_EQ(Run({"get", "HKCU\\Software\\Orvanta\\Stress", "b_999"}).out, "vb999\n");
}

}  // namespace
}  // namespace platform
