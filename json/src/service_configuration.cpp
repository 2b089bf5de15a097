// The service's settings store: one process-wide parameter set bound to the configuration file.
#include "json/service_configuration.h"

#include <mutex>

#include "platform/decimal_text.h"
#include "platform/mutex.h"
#include "platform/paths.h"

namespace config {
namespace {

platform::Mutex instanceLock;
std::shared_ptr<JsonParameterSet> instance VIDORA_GUARDED_BY(instanceLock);

}  // namespace

std::filesystem::path ServiceConfigurationPath() {
  return platform::ServiceDataDir() / "ServiceConfiguration.txt";
}

void CreateServiceConfiguration() {
  platform::MutexLocker lk(instanceLock);
  if (instance) return;
  auto set = std::make_shared<JsonParameterSet>("");
  // A folder that cannot be created only means that saves fail and are retried.
  platform::EnsureDir(platform::ServiceDataDir());
  const std::filesystem::path path = ServiceConfigurationPath();
  set->LoadFromFile(path);
  set->SetFilePath(path);
  set->EnableAutosave();
  instance = std::move(set);
}

void DestroyServiceConfiguration() {
  std::shared_ptr<JsonParameterSet> set;
  {
    platform::MutexLocker lk(instanceLock);
    set.swap(instance);
  }
  // The final save runs here, outside the lock, unless a getter on another
  // thread still holds the set; then it runs when that call ends.
  set.reset();
}

std::shared_ptr<JsonParameterSet> ServiceConfiguration() {
  platform::MutexLocker lk(instanceLock);
  return instance;
}

bool ParseSettingInt(std::string_view text, int32_t& out) {
  const platform::DecimalText number = platform::ReadDecimal(text);
  if (number.digits == 0) return false;
  if (number.magnitude > (number.negative ? uint64_t{1} << 31 : 0xFFFFFFFFull)) return false;
  // Unsigned 32-bit arithmetic, reinterpreted as signed: "4294967295" is -1.
  uint32_t bits = static_cast<uint32_t>(number.magnitude);
  if (number.negative) bits = 0u - bits;
  out = static_cast<int32_t>(bits);
  return true;
}

int32_t GetSettingInt(std::string_view name, int32_t def) {
  const auto set = ServiceConfiguration();
  if (!set) return def;
  std::string text;
  if (set->GetString(name, text) != kJsonOk) return def;
  int32_t value = def;
  return ParseSettingInt(text, value) ? value : def;
}

int32_t GetSettingInt(std::u16string_view name, int32_t def) {
  return GetSettingInt(NarrowText(name), def);
}

std::string GetSettingText(std::string_view name) {
  std::string text;
  if (const auto set = ServiceConfiguration()) set->GetString(name, text);
  return text;
}

void SetSettingInt(std::string_view name, int32_t value) {
  if (const auto set = ServiceConfiguration()) set->SetInt(name, value);
}

void SetSettingText(std::string_view name, std::string_view text) {
  if (const auto set = ServiceConfiguration()) set->SetString(name, text);
}

}  // namespace config
