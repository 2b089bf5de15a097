// Fuzzes the JSON command processor: any text, any caller. A text the checker refuses must
// reach neither the driver nor the settings; every result must be one of the known codes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "json/JsonDriverAccess.h"
#include "json/service_configuration.h"
#include "json/json_command_processor.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Counts every change a command makes to the driver.
class CountingDriver final : public config::JsonDriverAccess {
 public:
  int changes = 0;
  bool up = true;

  bool DriverUp() const override { return up; }
  void SetSuspendRequested(bool) override { ++changes; }
  void SetCurrentUserSid(const std::string&) override { ++changes; }
  void SetDriverLogging(bool) override { ++changes; }
  std::int32_t SetSleepInterval(std::int32_t) override {
    ++changes;
    return 0;
  }
  void SetFlashBrightness(std::int32_t index, std::int32_t value) override {
    Check(index >= 0 && index < 27 && value >= 0);
    ++changes;
  }
  void SetFlashGain(std::int32_t index, std::int32_t value) override {
    Check(index >= 0 && index < 27 && value >= 0);
    ++changes;
  }
  std::int32_t GetSerialNumber() override { return 14080089; }
  void LoadLensCorrection(std::int32_t) override { ++changes; }
  void SetBarcodeConfiguration(const std::string&) override { ++changes; }
  void GetBarcodeResult(std::string& text) override { text.clear(); }
  void GetBrightnessInformation(std::string& text) override { text.clear(); }
  config::CameraInformation ReadCameraInformation() override { return {}; }
  config::ThreadHeartbeats ReadHeartbeats() override { return {}; }
};

std::vector<std::string> SettingKeys() {
  std::vector<std::string> keys;
  if (auto set = config::ServiceConfiguration()) set->ListKeys(keys);
  return keys;
}

// Drops what an input added, so the store (and every save of it) stays small.
void RemoveAddedSettings(const std::vector<std::string>& before) {
  auto set = config::ServiceConfiguration();
  if (!set) return;
  for (const std::string& key : SettingKeys()) {
    if (!std::binary_search(before.begin(), before.end(), key)) set->RemoveKey(key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A settings store of its own, so "setting" commands land somewhere real.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("vidora-json-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  ::setenv("VIDORA_ROOT", root.c_str(), 1);
  config::CreateServiceConfiguration();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the caller and the driver state; the rest is the command.
  const std::uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  CountingDriver driver;
  driver.up = (mode & 1) != 0;
  config::CommandCaller caller;
  caller.known = (mode & 2) != 0;
  caller.uid = (mode & 4) != 0 ? 0 : 65534;

  const std::vector<std::string> settingsBefore = SettingKeys();
  const std::int32_t check = config::CheckCommandText(text);
  const std::optional<std::int32_t> result = config::ProcessJsonCommand(text, driver, caller);

  if (check != config::kJsonOk) {
    Check(result.has_value() && *result == check);
    Check(driver.changes == 0);
    Check(SettingKeys() == settingsBefore);
  }
  if (result) {
    const std::int32_t r = *result;
    Check(r == 0 || r == -1 || r == -4 || r == -5 || r == -6 || r == -7);
  }
  // Text handed back to clients must survive the UTF-8 round trip.
  Check(config::NarrowUtf8(config::WidenToUtf8(text)) == text);
  RemoveAddedSettings(settingsBefore);
  return 0;
}
