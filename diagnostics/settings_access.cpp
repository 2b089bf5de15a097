// The process's settings access and the switch tests use to replace it.
#include "diagnostics/settings_access.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "platform/registry.h"

namespace diag {

namespace {

// Registry flags read straight from the store, with the exact-"1" rule: the value
// is read into a buffer of 255 bytes of UTF-16 units, so texts longer than that
// (or anything that fails to read) count as off.
bool ReadFlagFromStore(std::string_view keyPath, std::string_view valueName) {
  std::unique_ptr<platform::RegistryKey> key;
  platform::RegistryPath path{platform::Hive::kCurrentUser, "", std::string(keyPath)};
  if (platform::RegistryKey::Open(path, key) != platform::kRegSuccess) return false;
  char16_t buffer[255 / sizeof(char16_t)] = {};
  if (key->QueryWString(valueName, buffer, sizeof buffer) != platform::kRegSuccess) return false;
  return buffer[0] == u'1' && buffer[1] == u'\0';
}

class ProcessSettings final : public SettingsAccess {
 public:
  bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName) override {
    return ReadFlagFromStore(keyPath, valueName);
  }
  int GetSettingInt(std::string_view, int def) override { return def; }
  void SetSettingText(std::string_view, std::string_view) override {}
};

ProcessSettings processSettings;
std::atomic<SettingsAccess*> current{&processSettings};

}  // namespace

SettingsAccess& Settings() { return *current.load(std::memory_order_acquire); }

void SetSettingsAccess(SettingsAccess* settings) {
  current.store(settings != nullptr ? settings : &processSettings, std::memory_order_release);
}

}  // namespace diag
