// The single-instance check over a made-up process list.
#include "single_instance.h"

#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_root.h"

namespace service {
namespace {

namespace fs = std::filesystem;

// The accepted and refused names together pin the rule down: a name counts when it starts with
// ov_vid in any letter case, so "ov_vi" is too short and "xov_vidora" has the prefix away from the
// start.
TEST(SingleInstanceTest, NamePrefixIgnoresCase) {
  for (const char* name : {"ov_vidora_service", "OV_VIDORA_SERVICE", "ov_vidX", "Ov_Vid"}) {
    EXPECT_TRUE(IsServiceExecutableName(name)) << name;
  }
  for (const char* name : {"ov_vi", "vidoractl", "xov_vidora", "service_unit_test"}) {
    EXPECT_FALSE(IsServiceExecutableName(name)) << name;
  }
}

class FakeProcTest : public TempRoot {
 protected:
  // Builds proc/<pid> under the test root: an exe symlink naming the executable, an environ file
  // carrying VIDORA_ROOT, and a stat line whose third field is the process state.
  void AddProcess(const std::string& pid, const std::string& exe, const std::string& root,
                  char state = 'S') {
    const fs::path dir = root_ / "proc" / pid;
    fs::create_directories(dir);
    fs::create_symlink("/usr/bin/" + exe, dir / "exe");
    std::ofstream environ(dir / "environ", std::ios::binary);
    // Each variable ends in a NUL, as in the kernel's environ; the NULs are added as
    // std::string(1, '\0') because a '\0' inside a literal would end it.
    const std::string entries =
        "PATH=/bin" + std::string(1, '\0') + "VIDORA_ROOT=" + root + std::string(1, '\0');
    environ << entries;
    // The name in parentheses is cut to 15 characters, like the kernel's comm field, so
    // "OV_Vidora_Service" is written as "OV_Vidora_Servi".
    std::ofstream(dir / "stat") << pid << " (" << exe.substr(0, 15) << ") " << state << " 1 1";
  }
  fs::path Proc() const { return root_ / "proc"; }
};

TEST_F(FakeProcTest, AnotherServiceOnTheSameRootIsFound) {
  AddProcess("101", "bash", root_.string());
  EXPECT_FALSE(OtherInstanceRunning(Proc()));
  AddProcess("102", "OV_Vidora_Service", root_.string());
  EXPECT_TRUE(OtherInstanceRunning(Proc()));
}

TEST_F(FakeProcTest, ServicesOnOtherRootsAndEndedOnesDoNotCount) {
  AddProcess("201", "ov_vidora_service", "/somewhere/else");
  // 'Z' is a zombie: a process that has ended but whose entry is still listed.
  AddProcess("202", "ov_vidora_service", root_.string(), 'Z');
  EXPECT_FALSE(OtherInstanceRunning(Proc()));
}

TEST_F(FakeProcTest, OwnProcessIsSkipped) {
  AddProcess(std::to_string(getpid()), "ov_vidora_service", root_.string());
  EXPECT_FALSE(OtherInstanceRunning(Proc()));
}

}  // namespace
}  // namespace service
