// Time measurement through the real settings store and configuration file.
#include <fstream>
#include <regex>

#include "diag_test_support.h"
#include "diagnostics/FreezeTimeMeasurement.h"
#include "diagnostics/OVGlobalTimeMeasurement.h"
#include "json/JsonParameterSet.h"
#include "json/service_configuration.h"

namespace diag::test {
namespace {

class SettingsStoreTest : public RootFixture {
 protected:
  // Creates the folder first because the configuration path lies inside the fresh root. The
  // temporary ofstream is flushed and closed at the end of its statement, before
  // CreateServiceConfiguration reads the file.
  void StartWith(const std::string& fileText) {
    ASSERT_TRUE(platform::EnsureDir(config::ServiceConfigurationPath().parent_path()));
    std::ofstream(config::ServiceConfigurationPath()) << fileText;
    config::CreateServiceConfiguration();
    // A configuration object is created even from text that is not JSON.
    ASSERT_NE(config::ServiceConfiguration(), nullptr);
  }
  void TearDown() override {
    config::DestroyServiceConfiguration();
    RootFixture::TearDown();
  }
};

TEST_F(SettingsStoreTest, FreezeMembersFollowTimeMeasurementSetting) {
  struct Case {
    const char* file;
    bool enabled;
  };
  // A number or a numeric string enables timing. "1.9" counts as enabled, while "abc", an empty
  // string, a missing key or an unparsable file all count as 0.
  const Case cases[] = {
      {R"({"TimeMeasurement": 1})", true},
      {R"({"TimeMeasurement": "1"})", true},
      {R"({"TimeMeasurement": "0"})", false},
      {R"({})", false},
      {R"({"TimeMeasurement": "abc"})", false},
      {R"({"TimeMeasurement": ""})", false},
      {"not json at all", false},
      {R"({"TimeMeasurement": "1.9"})", true},
  };
  for (const auto& c : cases) {
    StartWith(c.file);
    FreezeTimeMeasurement freeze;
    EXPECT_EQ(freeze.Enabled(), c.enabled) << c.file;
    // Only when enabled does the constructor write "-1" through the real store. Otherwise the
    // setting reads as empty text.
    EXPECT_EQ(config::GetSettingText("TM_Freeze_01"), c.enabled ? "-1" : "") << c.file;
    EXPECT_EQ(config::GetSettingText("TM_Freeze_03"), c.enabled ? "-1" : "") << c.file;
    // Destroyed on every pass so the next StartWith builds a configuration from the new file text.
    config::DestroyServiceConfiguration();
  }
}

TEST_F(SettingsStoreTest, SnapshotStepsReachTheConfigurationFile) {
  StartWith("{}");
  OVGlobalTimeMeasurement tm;
  tm.ClearSteps();
  tm.AddStep(1, "DPI_300_Colormode_1_width_2480_height_3508", 0);
  tm.AddStep(500, "FreezeFullFrame_InitDevice", 12);
  tm.AddStep(900, "FreezeFullFrameExt_complete_time", 1480);
  tm.FlushSteps();
  config::DestroyServiceConfiguration();  // saves the file

  // The saved file is read back with a separate parameter set, independent of the destroyed
  // configuration.
  config::JsonParameterSet saved("{}");
  ASSERT_EQ(saved.LoadFromFile(config::ServiceConfigurationPath()), config::kJsonOk);
  std::string value;
  ASSERT_EQ(saved.GetString("GlobalTimeMeasurement_0001", value), config::kJsonOk);
  EXPECT_EQ(value, "DPI_300_Colormode_1_width_2480_height_3508!0");
  ASSERT_EQ(saved.GetString("GlobalTimeMeasurement_0500", value), config::kJsonOk);
  EXPECT_EQ(value, "FreezeFullFrame_InitDevice!12");
  ASSERT_EQ(saved.GetString("GlobalTimeMeasurement_0900", value), config::kJsonOk);
  EXPECT_EQ(value, "FreezeFullFrameExt_complete_time!1480");
  ASSERT_EQ(saved.GetString("GlobalTimeMeasurementTimestamp", value), config::kJsonOk);
  EXPECT_TRUE(std::regex_match(value, std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}$)")))
      << value;
}

TEST_F(SettingsStoreTest, WithoutConfigurationNothingBreaks) {
  // No configuration exists in this test, so there is nothing to read or write.
  FreezeTimeMeasurement freeze;  // no set: the default 0 applies
  EXPECT_FALSE(freeze.Enabled());
  OVGlobalTimeMeasurement tm;
  tm.AddStep(500, "x", 1);
  tm.FlushSteps();  // goes nowhere, quietly
  // GetSettingText returns empty text when no configuration exists.
  EXPECT_EQ(config::GetSettingText("GlobalTimeMeasurement_0500"), "");
}

}  // namespace
}  // namespace diag::test
