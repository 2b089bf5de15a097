// The driver globals with the real settings store: loaded first, saved last but one.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "DriverFixture.h"
#include "diagnostics/OVGlobalTimeMeasurement.h"
#include "json/service_configuration.h"
#include "platform/paths.h"

namespace driver {
namespace {

using namespace core;

using namespace std::chrono_literals;

class DriverSettingsTest : public testsupport::DriverFixture {};

// Reads the whole file through its stream buffer into one string; the checks below search it as
// plain text, so they do not depend on how the store orders or spaces its keys.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(DriverSettingsTest, ConfigurationIsLoadedFirstAndSavedAfterEveryOtherPart) {
  // The service's own backend: the settings store.
  context_ = std::make_shared<core::DriverContext>(core::MakeServiceBackend());
  InstallScriptedCamera();
  const auto file = config::ServiceConfigurationPath();
  std::filesystem::create_directories(file.parent_path());
  // The file gives AutoLaserOff as a number and NoSleep as a string, while the checks after
  // teardown expect every saved value back as a quoted string such as "120".
  std::ofstream(file) << R"({"AutoLaserOff": 120, "NoSleep": "1"})";

  auto idle = [](WorkerContext& context) {
    while (!context.ShouldStop()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // Four idle bodies that spin until the worker is asked to stop, so the manager can start and
  // stop without any real camera work.
  State().Bodies = {idle, idle, idle, idle};
  // Parts torn down before the store can still change it: their values reach the file.
  State().Globals[static_cast<std::size_t>(core::GlobalsPart::kPublishers)] = {
      [] {}, [this] { State().SetSettingInt("PublishersReleased", 1); }};
  // The second entry runs at teardown; its value can only reach the file if the store is saved
  // after this part is released.
  State().Globals[static_cast<std::size_t>(core::GlobalsPart::kGlobalTimeMeasurement)] = {
      [] {}, [this] { State().SetSettingInt("GlobalTimeMeasurementReleased", 1); }};

  StartManager();
  ASSERT_TRUE(testsupport::WaitFor([this] { return State().DriverStarted.load(); }, 15s));
  // The default 300 is returned only when the key is missing, so getting 120 shows the file was
  // loaded before the driver reported itself started.
  EXPECT_EQ(State().GetSettingInt("AutoLaserOff", 300), 120);
  EXPECT_TRUE(testsupport::WaitFor([this] { return State().KeepPreviewActive.load(); }, 15s))
      << "NoSleep from the file";
  // Set while running and never written by hand, so finding it in the file shows that the save at
  // teardown carries runtime changes.
  State().SetSettingInt("SleepInterval", 12);
  StopManager();

  // After StopManager the global store pointer is null, so every check that follows reads the file
  // on disk rather than the live store.
  EXPECT_EQ(config::ServiceConfiguration(), nullptr) << "the store is gone after teardown";
  const std::string saved = ReadFile(file);
  EXPECT_NE(saved.find(R"("AutoLaserOff":"120")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("SleepInterval":"12")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("PublishersReleased":"1")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("GlobalTimeMeasurementReleased":"1")"), std::string::npos) << saved;
}

TEST_F(DriverSettingsTest, GlobalTimeMeasurementLivesWithTheGlobalsAndWritesTheConfiguration) {
  context_ = std::make_shared<core::DriverContext>(core::MakeServiceBackend());
  InstallScriptedCamera();
  const auto file = config::ServiceConfigurationPath();
  std::filesystem::create_directories(file.parent_path());
  auto idle = [](WorkerContext& context) {
    while (!context.ShouldStop()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  State().Bodies = {idle, idle, idle, idle};
  EXPECT_FALSE(State().GlobalTimeMeasurement);

  StartManager();
  ASSERT_TRUE(testsupport::WaitFor([this] { return State().DriverStarted.load(); }, 15s));
  ASSERT_TRUE(State().GlobalTimeMeasurement) << "made with the driver globals";
  // One snapshot's measurement: cleared at its start, written out at its end.
  State().AddTimeStep(500, "stale", 1);
  // Clearing drops the step added before it, so only the step added after the clear may appear in
  // the flushed setting.
  State().ClearTimeSteps();
  State().AddTimeStep(500, "FreezeFullFrame_InitDevice", 12);
  State().FlushTimeSteps();
  // The flushed value joins step name and duration with an exclamation mark under a key built from
  // the zero-padded step number, 500 giving the suffix _0500.
  EXPECT_EQ(State().GetSettingText("GlobalTimeMeasurement_0500"), "FreezeFullFrame_InitDevice!12");
  StopManager();

  EXPECT_FALSE(State().GlobalTimeMeasurement) << "released with the driver globals";
  const std::string saved = ReadFile(file);
  EXPECT_NE(saved.find(R"("GlobalTimeMeasurement_0500":"FreezeFullFrame_InitDevice!12")"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("GlobalTimeMeasurementTimestamp"), std::string::npos) << saved;
}

}  // namespace
}  // namespace driver
