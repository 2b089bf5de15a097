// The settings store of the running service.
#include "json/SettingsStore.h"

#include "json/CRegistryAccess.h"
#include "json/service_configuration.h"

namespace config {

namespace {

class ServiceSettingsStore final : public SettingsStore {
 public:
  int GetSettingInt(std::string_view name, int defaultValue) override {
    return config::GetSettingInt(name, defaultValue);
  }
  std::string GetSettingText(std::string_view name) override {
    return config::GetSettingText(name);
  }
  void SetSettingInt(std::string_view name, int value) override {
    config::SetSettingInt(name, value);
  }
  void SetSettingText(std::string_view name, std::string_view text) override {
    config::SetSettingText(name, text);
  }
  bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName) override {
    return config::ReadRegistryFlag(keyPath, valueName);
  }
};

}  // namespace

SettingsStore& ServiceSettings() {
  // Never destroyed: detached threads may still read settings while the process ends.
  static auto* store = new ServiceSettingsStore;
  return *store;
}

}  // namespace config
