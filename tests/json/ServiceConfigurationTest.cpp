// The settings store: file life cycle, integer conversion and call-site defaults.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "json/service_configuration.h"

namespace config {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;
namespace fs = std::filesystem;

// Tests the process-wide settings store. CreateServiceConfiguration builds one instance that loads
// the JSON file at ServiceConfigurationPath under the root, and the GetSetting and SetSetting
// calls go through it. DestroyServiceConfiguration saves and releases it; without an instance,
// setters do nothing and getters return the caller's default. Changes reach the file some time
// after they are made, so tests poll with WaitFor or read after destroying. The saved file begins
// with a metadata timestamp member and carries a version member. TearDown always destroys, so each
// test starts without an instance.
class ServiceConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VIDORA_ROOT", root_.Path().c_str(), 1);
    ::setenv("VIDORA_SHM_PREFIX", ("json-test-" + std::to_string(::getpid())).c_str(), 1);
  }
  // Destroying before clearing the root makes the final save land inside the temporary directory.
  void TearDown() override {
    DestroyServiceConfiguration();
    ::unsetenv("VIDORA_ROOT");
  }
  // Writes the configuration file before the store is created.
  void WriteConfig(const std::string& content) {
    // The directory may not exist yet because no store has been created to make it.
    fs::create_directories(ServiceConfigurationPath().parent_path());
    WriteFile(ServiceConfigurationPath(), content);
  }

  TempDir root_;
};

TEST_F(ServiceConfigurationTest, PathIsBelowTheRoot) {
  EXPECT_EQ(ServiceConfigurationPath(),
            root_.Path() / "var/lib/orvanta/VidoraService/ServiceConfiguration.txt");
}

TEST_F(ServiceConfigurationTest, WithoutInstanceEverythingIsDefault) {
  // No instance exists until CreateServiceConfiguration runs, so the setters below are dropped.
  EXPECT_EQ(ServiceConfiguration(), nullptr);
  SetSettingInt("VidoraQS", 5);
  SetSettingText("Path", "x");
  EXPECT_EQ(GetSettingInt("VidoraQS", -1), -1);
  EXPECT_EQ(GetSettingText("Path"), "");
  DestroyServiceConfiguration();  // harmless twice
}

TEST_F(ServiceConfigurationTest, MissingFileGivesCallSiteDefaultsAndFirstChangeCreatesIt) {
  CreateServiceConfiguration();
  ASSERT_NE(ServiceConfiguration(), nullptr);
  // Creating the store makes the directory but not the file; the file appears only after the first
  // change.
  EXPECT_TRUE(fs::is_directory(ServiceConfigurationPath().parent_path()));
  // The same absent name yields each caller's own default.
  EXPECT_EQ(GetSettingInt("VidoraQS", -1), -1);
  EXPECT_EQ(GetSettingInt("VidoraQS", 0), 0);
  EXPECT_EQ(GetSettingInt(u"VidoraQS", 7), 7);
  EXPECT_FALSE(fs::exists(ServiceConfigurationPath()));

  SetSettingInt("SleepInterval", 12);
  SetSettingText("WriteDebugImagesPath", "/var/tmp/orvanta");
  EXPECT_EQ(GetSettingInt("SleepInterval", 10), 12);
  EXPECT_EQ(GetSettingInt(u"SleepInterval", 10), 12);
  EXPECT_EQ(GetSettingText("WriteDebugImagesPath"), "/var/tmp/orvanta");
  // Saving is not immediate, so the file is polled until the new member shows up.
  EXPECT_TRUE(WaitFor([] {
    return ReadFile(ServiceConfigurationPath()).find(R"("SleepInterval":"12")") !=
           std::string::npos;
  }));
}

TEST_F(ServiceConfigurationTest, NumberAndStringMembersReadAlikeAndAreSavedAsStrings) {
  WriteConfig(R"({"AutoLaserOff":120,"PowerFrequency":"60","Big":4294967295})");
  CreateServiceConfiguration();
  EXPECT_EQ(GetSettingInt("AutoLaserOff", 300), 120);
  EXPECT_EQ(GetSettingInt("PowerFrequency", 50), 60);
  // 4294967295 fits in 32 unsigned bits and is reinterpreted as int32, giving -1.
  EXPECT_EQ(GetSettingInt("Big", 0), -1);
  DestroyServiceConfiguration();
  const std::string saved = ReadFile(ServiceConfigurationPath());
  EXPECT_NE(saved.find(R"("AutoLaserOff":"120")"), std::string::npos) << saved;
  // rfind at position 0 tests that the saved text starts with the timestamp member.
  EXPECT_EQ(saved.rfind(R"({"#METADATA_TIMESTAMP_UTC#":")", 0), 0u) << saved;
}

// Values in either the signed or the unsigned 32-bit range are accepted and reinterpreted as
// int32: 4294967294 gives -2 and 2147483648 gives INT32_MIN. Digits are read as a prefix, so "1.5"
// and "1e+20" give 1. Anything without digits or beyond both ranges gives the call-site default.
TEST_F(ServiceConfigurationTest, ValueConversionTable) {
  struct Case {
    const char* text;
    int32_t expected;  // with call-site default 77
  };
  const Case cases[] = {
      {"-1", -1},
      {"4294967295", -1},
      {"4294967294", -2},
      {"2147483648", INT32_MIN},
      {"-2147483648", INT32_MIN},
      {"1.5", 1},
      {"12abc", 12},
      {" \t+42", 42},
      {"1e+20", 1},
      {"0", 0},
      {"", 77},
      {"abc", 77},
      {"true", 77},
      {"-", 77},
      {"4294967296", 77},
      {"-2147483649", 77},
      {"99999999999999999999", 77},
  };
  CreateServiceConfiguration();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SetSettingText("Value", c.text);
    EXPECT_EQ(GetSettingInt("Value", 77), c.expected);
  }
}

TEST_F(ServiceConfigurationTest, DamagedFilesLeaveDefaultsAndAreReplaced) {
  // Each pass rewrites the file with damaged content. The store must still start from defaults,
  // and after one change it must save a valid file with version 1.
  for (const char* content : {"[1,2]", "not json", "{}", ""}) {
    SCOPED_TRACE(content);
    WriteConfig(content);
    CreateServiceConfiguration();
    EXPECT_EQ(GetSettingInt("NoSleep", 3), 3);
    SetSettingInt("NoSleep", 1);
    DestroyServiceConfiguration();
    JsonParameterSet saved("");
    // The saved file is reloaded independently of the store to check what was written.
    EXPECT_EQ(saved.LoadFromFile(ServiceConfigurationPath()), kJsonOk);
    EXPECT_EQ(saved.GetIntOrDefault("NoSleep", 0), 1);
    EXPECT_EQ(saved.GetIntOrDefault("#METADATA_VERSION#", 0), 1);
  }
}

TEST_F(ServiceConfigurationTest, CreateTwiceKeepsTheInstance) {
  CreateServiceConfiguration();
  const auto first = ServiceConfiguration();
  SetSettingInt("A", 1);
  // A second create keeps the existing instance along with its unsaved values.
  CreateServiceConfiguration();
  EXPECT_EQ(ServiceConfiguration(), first);
  EXPECT_EQ(GetSettingInt("A", 0), 1);
}

// Three threads keep setting and reading while the store is destroyed. After destroy, reads must
// give the default, so "K0" is gone.
TEST_F(ServiceConfigurationTest, ConcurrentUseDuringDestruction) {
  CreateServiceConfiguration();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 3000; ++i) {
        SetSettingInt("K" + std::to_string(t), i);
        (void)GetSettingInt("K" + std::to_string(t), -1);
      }
    });
  }
  // The short sleep lets the threads be mid-loop when destroy runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  DestroyServiceConfiguration();
  for (auto& th : threads) th.join();
  EXPECT_EQ(GetSettingInt("K0", -5), -5);
}

}  // namespace
}  // namespace config
