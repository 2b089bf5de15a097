// The folder layout below $VIDORA_ROOT.
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "test_root.h"

namespace platform {
namespace {

using PathsTest = testing::TestRoot;
namespace fs = std::filesystem;

// Each folder function must return the test's root joined with its fixed relative path.
TEST_F(PathsTest, EveryFolderLiesBelowTheRoot) {
  struct Case {
    fs::path (*function)();
    const char* relative;
  };
  const Case cases[] = {
      {CommonAppDataDir, "var/lib"},
      {ServiceDataDir, "var/lib/orvanta/VidoraService"},
      {ServiceLogDir, "var/lib/orvanta/VidoraService/Log"},
      {LensCorrectionDir, "var/lib/orvanta/LensCorrection"},
      {DemoDir, "var/lib/orvanta/VidoraDemo"},
      {TraceDir, "var/tmp/orvanta"},
      {RunDir, "run/orvanta"},
      {LockDir, "run/orvanta/locks"},
      {RegistryFile, "var/lib/orvanta/registry.sqlite3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.function(), root_ / c.relative) << c.relative;
  }
  // Read at every call.
  setenv("VIDORA_ROOT", "/elsewhere", 1);
  // Changing VIDORA_ROOT affects the very next call, so no earlier result is reused.
  EXPECT_EQ(ServiceLogDir(), fs::path("/elsewhere/var/lib/orvanta/VidoraService/Log"));
  // An empty VIDORA_ROOT and an unset one both fall back to "/", which turns every folder into an
  // absolute system path.
  for (const char* unset : std::initializer_list<const char*>{"", nullptr}) {
    if (unset)
      setenv("VIDORA_ROOT", unset, 1);
    else
      unsetenv("VIDORA_ROOT");
    EXPECT_EQ(Root(), fs::path("/"));
    EXPECT_EQ(RegistryFile(), fs::path("/var/lib/orvanta/registry.sqlite3"));
    EXPECT_EQ(TraceDir(), fs::path("/var/tmp/orvanta"));
  }
}

TEST_F(PathsTest, TempFolderIsTheProcessesNotBelowTheRoot) {
  // The old value is copied into `restore` before setenv, because the pointer getenv returned may
  // not stay valid once the environment changes.
  const char* saved = getenv("TMPDIR");
  std::string restore = saved ? saved : "";
  setenv("TMPDIR", "/some/tmp", 1);
  // SystemTempDir follows TMPDIR, not VIDORA_ROOT, and falls back to /tmp when TMPDIR is unset.
  EXPECT_EQ(SystemTempDir(), fs::path("/some/tmp"));
  unsetenv("TMPDIR");
  EXPECT_EQ(SystemTempDir(), fs::path("/tmp"));
  if (saved) setenv("TMPDIR", restore.c_str(), 1);
}

TEST_F(PathsTest, EnsureDirMakesParentsAndReportsFailure) {
  EXPECT_FALSE(fs::exists(ServiceLogDir()));
  // EnsureDir creates every missing parent, and it reports true when the directory already exists.
  EXPECT_TRUE(EnsureDir(ServiceLogDir()));
  EXPECT_TRUE(fs::is_directory(ServiceLogDir()));
  EXPECT_TRUE(EnsureDir(ServiceLogDir()));  // already there
  fs::path file = root_ / "plain";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  // An existing plain file is not a directory, and nothing can be made below it, so both calls
  // fail.
  EXPECT_FALSE(EnsureDir(file));
  EXPECT_FALSE(EnsureDir(file / "below"));
}

TEST_F(PathsTest, ExecutableDirIsThisTestsFolder) {
  fs::path dir = ExecutableDir();
  EXPECT_TRUE(dir.is_absolute());
  // The executable directory must hold the test binary, platform_unit_tests, and be absolute.
  EXPECT_TRUE(fs::exists(dir / "platform_unit_tests")) << dir;
}

}  // namespace
}  // namespace platform
