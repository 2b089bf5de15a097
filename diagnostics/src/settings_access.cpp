// The diagnostics' settings store and the switch tests use to replace it.
#include "diagnostics/settings_access.h"

#include <atomic>

namespace diag {

namespace {

std::atomic<config::SettingsStore*> current{nullptr};

}  // namespace

config::SettingsStore& Settings() {
  config::SettingsStore* installed = current.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : config::ServiceSettings();
}

void SetSettingsAccess(config::SettingsStore* settings) {
  current.store(settings, std::memory_order_release);
}

}  // namespace diag
