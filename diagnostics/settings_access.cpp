// The process's settings access and the switch tests use to replace it.
#include "diagnostics/settings_access.h"

#include <atomic>

#include "json/RegistryAccess.h"
#include "json/ServiceConfiguration.h"

namespace diag {

namespace {

// The service configuration and the registry store of the settings layer.
class ProcessSettings final : public SettingsAccess {
 public:
  bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName) override {
    return config::ReadRegistryFlag(keyPath, valueName);
  }
  int GetSettingInt(std::string_view name, int def) override {
    return config::GetSettingInt(name, def);
  }
  void SetSettingText(std::string_view name, std::string_view text) override {
    config::SetSettingText(name, text);
  }
};

ProcessSettings processSettings;
std::atomic<SettingsAccess*> current{&processSettings};

}  // namespace

SettingsAccess& Settings() { return *current.load(std::memory_order_acquire); }

void SetSettingsAccess(SettingsAccess* settings) {
  current.store(settings != nullptr ? settings : &processSettings, std::memory_order_release);
}

}  // namespace diag
