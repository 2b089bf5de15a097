// Timing heartbeat: reports the beginning and end of selected service steps to a
// monitoring program through the interactive user's registry hive
// (HKU\<sid>, or HKCU of the service's own account without a sid).
//
// The monitor switches reporting on with "TC_Enabled" = 1 and keeps rewriting
// "TC_Heartbeat" with its current tick count; items are written only while the
// heartbeat is younger than 10 s. The active state is re-read at most every 2 s.
//
// Ticks: local wall-clock time in 100 ns units since 0001-01-01.
//
// Thread-safety: thread-safe (the camera's instance is shared by COM-side calls).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mutex.h"

namespace diag {

inline constexpr std::string_view kMonitorKey = "Software\\Orvanta\\vidora6\\vidora_monitor";
inline constexpr std::string_view kItemsKey =
    "Software\\Orvanta\\vidora6\\vidora_monitor\\TC_Items";
inline constexpr std::string_view kGroupsKey =
    "Software\\Orvanta\\vidora6\\vidora_monitor\\TC_Groups";

// Local time as ticks (see above).
std::int64_t LocalTicksNow();
// 504,911,232,000,000,000: ticks from 0001-01-01 to 1601-01-01.
inline constexpr std::int64_t kTicksToFileTimeEpoch = 504'911'232'000'000'000LL;
inline constexpr std::int64_t kActiveCacheTicks = 20'000'000;  // 2 s
inline constexpr std::int64_t kHeartbeatWindow = 100'000'000;  // 10 s

class clsTimingManager {
 public:
  using TickSource = std::function<std::int64_t()>;

  clsTimingManager();
  // With another clock (tests).
  explicit clsTimingManager(TickSource ticks);

  // A given text replaces the sid (empty selects HKCU again); none changes nothing.
  void SetUserSid(const std::optional<std::string>& sid);
  std::string UserSid() const;

  // Writes the group table once per user hive (when "900" is missing).
  void RegisterGroups();
  // The new item id, or empty while reporting is off.
  std::string BeginEvent(int code);
  void EndEvent(const std::string& id, int code);
  bool IsTimingActive();

  std::string ReadRegistryString(std::string_view valueName, std::string_view def,
                                 std::string_view keyPath) const;
  void WriteRegistryString(std::string_view valueName, std::string_view data,
                           std::string_view keyPath) const;
  void CreateMonitorKeys() const;

 private:
  void WriteItem(int code, const std::string& id, char kind);

  std::string itemsKeyPath_;
  std::string userSid_ VIDORA_GUARDED_BY(lock_);
  bool active_ VIDORA_GUARDED_BY(lock_) = false;
  std::int64_t lastCheck_ VIDORA_GUARDED_BY(lock_) = 0;
  TickSource ticks_;
  mutable platform::Mutex lock_;
};

// "TC_Heartbeat" text as an unsigned 64-bit decimal: nothing for anything else
// (empty, signs, other characters, more than 64 bits). Surrounding white space is allowed.
std::optional<std::uint64_t> ParseHeartbeat(std::string_view text);
// "TC_Enabled" text: leading white space, optional sign, decimal digits up to the
// first non-digit (0 without digits; saturated far outside the int range).
long long ParseEnabled(std::string_view text);
// 32 lower-case hex digits in groups 8-4-4-4-12 of a new GUID, without braces.
std::string NewItemId();

}  // namespace diag
