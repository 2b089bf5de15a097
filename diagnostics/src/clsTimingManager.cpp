// Timing heartbeat over the user's registry hive.
#include "diagnostics/clsTimingManager.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <utility>

#include <time.h>

#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/decimal_text.h"
#include "platform/guid.h"
#include "platform/mutex.h"
#include "platform/registry.h"

namespace diag {

namespace {

// The buffer includes the terminating zero, so the longest text that can be read is 4095 bytes.
constexpr std::size_t kReadBufferBytes = 4096;

constexpr std::array<std::pair<int, const char*>, 11> kGroups = {{
    {900, "VidoraService"},
    {940, "ResetAutoLaserOff"},
    {950, "DoGetRawFramePreview"},
    {960, "DoProcessRawFramePreview"},
    {970, "Freeze 1"},
    {980, "Freeze 2"},
    {990, "Freeze 3"},
    {991, "Boost brightness 50%"},
    {992, "CamRegister128"},
    {993, "FreeRotation"},
    {994, "Boost contrast"},
}};

constexpr std::array<std::string_view, 6> kMonitorKeyChain = {
    "Software\\Orvanta",
    "Software\\Orvanta\\vidora6",
    "Software\\Orvanta\\vidora6\\vidora_monitor",
    "Software\\Orvanta\\vidora6\\vidora_monitor\\TC_Groups",
    "Software\\Orvanta\\vidora6\\vidora_monitor\\TC_HeartBeat",
    "Software\\Orvanta\\vidora6\\vidora_monitor\\TC_Items",
};

// An empty sid selects the current user's hive. Any other sid selects that user's subkey of the
// users hive.
platform::RegistryPath KeyPath(const std::string& sid, std::string_view path) {
  if (sid.empty()) return {platform::Hive::kCurrentUser, "", std::string(path)};
  return {platform::Hive::kUsers, sid, std::string(path)};
}

}  // namespace

// Adds the local offset to the UTC file time: at UTC+2, tm_gmtoff is 7200 s, which adds
// 72,000,000,000 ticks. The sum is then moved by kTicksToFileTimeEpoch.
std::int64_t LocalTicksNow() {
  const std::uint64_t utc = platform::FileTimeNow();
  const time_t seconds = static_cast<time_t>((utc - platform::kFileTimeUnixEpoch) / 10'000'000ULL);
  tm local{};
  localtime_r(&seconds, &local);
  return static_cast<std::int64_t>(utc) +
         static_cast<std::int64_t>(local.tm_gmtoff) * 10'000'000LL + kTicksToFileTimeEpoch;
}

// Accepts only unsigned digits, optionally followed by whitespace. "123 " gives 123, while "",
// "12a", "-5" and an overflowing number give nullopt.
std::optional<std::uint64_t> ParseHeartbeat(std::string_view text) {
  const platform::DecimalText number = platform::ReadDecimal(text, /*acceptSign=*/false);
  std::size_t i = number.end;
  while (i < text.size() && platform::IsSpace(text[i])) ++i;
  if (number.digits == 0 || number.overflow || i != text.size()) return std::nullopt;
  return number.magnitude;
}

// Accepts a sign and caps the magnitude at 10^12, so a huge number cannot overflow long long. Only
// a result of exactly 1 turns timing on.
long long ParseEnabled(std::string_view text) {
  constexpr std::uint64_t kSaturate = 1'000'000'000'000ULL;
  const platform::DecimalText number = platform::ReadDecimal(text);
  const auto value = static_cast<long long>(std::min(number.magnitude, kSaturate));
  return number.negative ? -value : value;
}

// Formats 36 characters in the 8-4-4-4-12 hex layout, which fits the 40-byte buffer together with
// its terminator.
std::string NewItemId() {
  const platform::Guid g = platform::NewGuid();
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1,
                g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

clsTimingManager::clsTimingManager() : clsTimingManager(LocalTicksNow) {}

clsTimingManager::clsTimingManager(TickSource ticks)
    : itemsKeyPath_(kItemsKey), ticks_(std::move(ticks)) {}

// A nullopt leaves the previous sid in place. An empty string switches back to the current user's
// hive.
void clsTimingManager::SetUserSid(const std::optional<std::string>& sid) {
  if (!sid) return;
  platform::MutexLocker lock(lock_);
  userSid_ = *sid;
}

std::string clsTimingManager::UserSid() const {
  platform::MutexLocker lock(lock_);
  return userSid_;
}

// A key that does not open, a failed read and an empty value all yield def.
std::string clsTimingManager::ReadRegistryString(std::string_view valueName, std::string_view def,
                                                 std::string_view keyPath) const {
  std::unique_ptr<platform::RegistryKey> key;
  if (platform::RegistryKey::Open(KeyPath(UserSid(), keyPath), key) != platform::kRegSuccess) {
    return std::string(def);
  }
  // A value too long for the buffer fails to read and yields the default; binary
  // content counts up to its first zero.
  std::array<char, kReadBufferBytes> buffer{};
  if (key->QueryString(valueName, buffer.data(), buffer.size()) != platform::kRegSuccess) {
    return std::string(def);
  }
  std::string text(buffer.data());
  return text.empty() ? std::string(def) : text;
}

// Nothing is written when the key cannot be opened. That is why RegisterGroups creates the key
// chain first.
void clsTimingManager::WriteRegistryString(std::string_view valueName, std::string_view data,
                                           std::string_view keyPath) const {
  std::unique_ptr<platform::RegistryKey> key;
  if (platform::RegistryKey::Open(KeyPath(UserSid(), keyPath), key) != platform::kRegSuccess) {
    return;
  }
  key->SetString(valueName, data);
}

// Each parent key comes before its children in kMonitorKeyChain, so the keys are created top-down.
// Keys that already open are left untouched.
void clsTimingManager::CreateMonitorKeys() const {
  const std::string sid = UserSid();
  for (std::string_view path : kMonitorKeyChain) {
    std::unique_ptr<platform::RegistryKey> key;
    if (platform::RegistryKey::Open(KeyPath(sid, path), key) == platform::kRegSuccess) continue;
    platform::RegistryKey::Create(KeyPath(sid, path), key);
  }
}

// A non-empty value "900" under the groups key counts as already registered. In that case neither
// the keys nor the group names are written again.
void clsTimingManager::RegisterGroups() {
  if (!ReadRegistryString("900", "", kGroupsKey).empty()) return;
  CreateMonitorKeys();
  for (const auto& [code, name] : kGroups) {
    WriteRegistryString(std::to_string(code), name, kGroupsKey);
  }
}

// The cached answer is reused while the last check is at most kActiveCacheTicks old. lastCheck_ of
// 0 means no check has been made yet.
bool clsTimingManager::IsTimingActive() {
  platform::MutexLocker lock(lock_);
  const std::int64_t now = ticks_();
  if (lastCheck_ != 0) {
    // Unsigned subtraction: a clock that went backwards gives a huge (negative)
    // difference and forces a new evaluation instead of overflowing.
    const auto age = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                               static_cast<std::uint64_t>(lastCheck_));
    if (age >= 0 && age <= kActiveCacheTicks) return active_;
  }
  // lastCheck_ is set before the lock is released. Concurrent callers inside the cache window
  // therefore return the old active_ instead of reading the registry again.
  lastCheck_ = now;
  // The registry is read without the lock: the reads take the sid under it.
  lock.unlock();
  const std::string enabled = ReadRegistryString("TC_Enabled", "0", kMonitorKey);
  bool active = false;
  if (ParseEnabled(enabled) == 1) {
    const std::optional<std::uint64_t> heartbeat =
        ParseHeartbeat(ReadRegistryString("TC_Heartbeat", "0", kMonitorKey));
    const auto now2 = static_cast<std::uint64_t>(ticks_());
    if (heartbeat) {
      const std::uint64_t diff = now2 - *heartbeat;
      platform::DebugOutput("Timing: " + std::to_string(now2) + " - " + std::to_string(*heartbeat) +
                            ", diff: " + std::to_string(diff));
      // A heartbeat later than now2 wraps to a negative age and counts as inactive. So does one
      // older than kHeartbeatWindow.
      const auto age = static_cast<std::int64_t>(diff);
      active = age >= 0 && age < kHeartbeatWindow;
    } else {
      platform::DebugOutput("Timing: " + std::to_string(now2) + " - no valid heartbeat");
    }
  }
  lock.lock();
  active_ = active;
  return active;
}

// The value name is "code;id;kind", for example "970;<id>;s". Its data is the current tick count
// as decimal text.
void clsTimingManager::WriteItem(int code, const std::string& id, char kind) {
  std::string name = std::to_string(code);
  name += ';';
  name += id;
  name += ';';
  name += kind;
  WriteRegistryString(name, std::to_string(ticks_()), itemsKeyPath_);
}

// An empty id means timing was inactive and nothing was written.
std::string clsTimingManager::BeginEvent(int code) {
  if (!IsTimingActive()) return {};
  std::string id = NewItemId();
  WriteItem(code, id, 's');
  return id;
}

// An empty id is ignored, so an event whose begin was skipped never gets a lone end entry. Timing
// is checked again, so the end is also dropped if timing has gone off since the begin.
void clsTimingManager::EndEvent(const std::string& id, int code) {
  if (!IsTimingActive() || id.empty()) return;
  WriteItem(code, id, 'e');
}

}  // namespace diag
