// A flat JSON object of text values that can bind itself to a file and save in the background.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace config {

struct ParsedText;

// Result and state codes shared by the whole JSON layer. 0 is success.
inline constexpr int32_t kJsonOk = 0;
inline constexpr int32_t kJsonNotStored = -1;
inline constexpr int32_t kJsonKeyAbsent = -3;
inline constexpr int32_t kJsonNotObject = -4;
inline constexpr int32_t kJsonEmpty = -5;
inline constexpr int32_t kJsonNoMembers = -6;
inline constexpr int32_t kJsonUnknownCommand = -7;
inline constexpr int32_t kJsonFileNotOpened = -9;
inline constexpr int32_t kJsonDestroyed = -1000;

// Metadata members that every saved file carries; "#" sorts them first.
inline constexpr std::string_view kMetadataTimestampKey = "#METADATA_TIMESTAMP_UTC#";
inline constexpr std::string_view kMetadataVersionKey = "#METADATA_VERSION#";

// The stamp written into saved files: "YYYY-MM-DD hh:mm:ss,m" in UTC, the
// milliseconds without padding (5 ms is ",5"). Empty when the time cannot be
// converted.
std::string FormatMetadataStamp(std::chrono::system_clock::time_point when);

// Wide text in and out of a set: each UTF-16 unit keeps its low 8 bits; each
// byte widens to the unit of the same value.
std::string NarrowText(std::u16string_view text);
std::u16string WidenText(std::string_view text);

// Reads text the way std::stol does (leading white space, optional sign,
// decimal digits up to the first non-digit). False, with `out` untouched, when
// no digit follows or the number does not fit into a signed 32-bit integer.
bool ParseDecimalInt32(std::string_view text, int32_t& out);

// JsonParameterSet: one level of members whose values are kept as 8-bit text,
// plus members that are arrays of strings.
//
// Content model
//  - Keys are case-sensitive and ordered by byte value.
//  - Scalar values are stored as text: strings unescaped, integral numbers
//    below 2^53 in magnitude as "%.f", other numbers as "%.17g" (always with
//    "."), true/false/null as words, a nested object as the text "object".
//  - An array member is stored only when every element is a string. An array
//    holding anything else (number, literal, object, array) is dropped as a
//    whole: neither GetString nor GetStringArray finds it. The other members
//    of the text are kept, and the text still counts as an object with members.
//  - The content is bytes. A JSON text's bytes are taken as they are (raw
//    bytes 0x80-0xFF inside strings are kept unchanged, valid UTF-8 or not); a
//    \uXXXX escape becomes the low 8 bits of each UTF-16 unit, the same
//    narrowing that wide strings get. Wide (UTF-16) input is narrowed to the
//    low 8 bits of each unit; wide output widens each byte. Serialize writes
//    bytes 0x80-0xFF unchanged, so a text read and written again keeps its
//    bytes. A leading UTF-8 byte-order mark is skipped.
//
// Broken texts: after a syntax error the set keeps the members completed
// before the error, plus the member whose value was being read, with what had
// been read of it: a completed scalar, "object" for an unfinished nested
// object, the completed strings of an unfinished array, and "null" when no
// value had been completed (a key not yet followed by ":" is not a member).
// An unterminated string is never kept cut short,
// so a text broken off inside "300" does not read as 30.
//
// Integer getters: GetInt reads like std::stol but only into the signed 32-bit
// range. A value that does not start with a decimal integer, or whose number
// lies outside that range, fails like a missing key (kJsonKeyAbsent, `out`
// untouched), so GetIntOrDefault returns the caller's default for it.
//
// Files: SaveToFile writes a temporary file beside the target, flushes and
// syncs it and renames it over the target, so a save that fails midway never
// leaves a truncated file. It does not create missing folders. A save over
// the loaded file that would drop its arrays or nested objects first keeps the
// file as it was under the first free name "<file>.bak", "<file>.bak2", ...
// (once per load) and logs the dropped members.
//
// Threads: every operation is thread-safe. Each set runs one saver thread
// ("JsonParamSaver"); it sleeps on a condition variable until autosave is
// switched on, then saves a changed set every 500 ms. The destructor stops the
// thread (waiting for a save in progress) and, when a file path is bound,
// saves once more.
class JsonParameterSet {
 public:
  explicit JsonParameterSet(const char16_t* text);
  explicit JsonParameterSet(const char* text);
  explicit JsonParameterSet(const std::u16string& text);
  explicit JsonParameterSet(const std::string& text);
  ~JsonParameterSet();

  JsonParameterSet(const JsonParameterSet&) = delete;
  JsonParameterSet& operator=(const JsonParameterSet&) = delete;

  // Parses `text` into the set; members already present with other keys stay.
  // Returns the new state code. Clears the dirty flag in every case.
  int32_t Parse(std::string_view text);
  int32_t Parse(std::u16string_view text);

  int32_t GetStateCode() const;
  bool IsValid() const { return GetStateCode() == kJsonOk; }

  int32_t GetString(std::string_view key, std::string& out) const;
  int32_t GetWString(std::string_view key, std::u16string& out) const;
  int32_t GetWString(std::u16string_view key, std::u16string& out) const;
  int32_t GetInt(std::string_view key, int32_t& out) const;
  int32_t GetIntOrDefault(std::string_view key, int32_t def) const;
  int32_t GetIntOrDefault(std::u16string_view key, int32_t def) const;

  // kJsonKeyAbsent when `key` is not an array member. GetIntArray also fails,
  // leaving `out` untouched, when an element does not read as an integer.
  int32_t GetStringArray(std::string_view key, std::vector<std::string>& out) const;
  int32_t GetWStringArray(std::string_view key, std::vector<std::u16string>& out) const;
  int32_t GetIntArray(std::string_view key, std::vector<int32_t>& out) const;

  // Replace the member and mark the set changed, even when the value is equal.
  int32_t SetString(std::string_view key, std::string_view value);
  int32_t SetWString(std::u16string_view key, std::u16string_view value);
  int32_t SetInt(std::string_view key, int32_t value);
  int32_t SetInt(std::u16string_view key, int32_t value);
  int32_t RemoveKey(std::string_view key);

  // Scalar keys in byte order, without a key that is exactly "cmd".
  void ListKeys(std::vector<std::string>& out) const;

  // Scalar members as one compact object of strings; kJsonEmpty (and "{}")
  // when there are none. Array members are never written.
  int32_t Serialize(std::string& out) const;
  int32_t SerializeWide(std::u16string& out) const;

  // True when the "cmd" member equals `name`, ignoring ASCII case.
  bool IsCommand(std::string_view name) const;
  bool IsCommand(std::u16string_view name) const;

  void SetFilePath(const std::filesystem::path& path);
  std::filesystem::path GetFilePath() const;
  void EnableAutosave();
  bool IsDirty() const { return dirty_.load(std::memory_order_relaxed); }

  // Replaces the scalar members with the file's content. kJsonFileNotOpened
  // when the file cannot be read, kJsonEmpty when it is empty (members kept).
  // The result also becomes the state code.
  int32_t LoadFromFile(const std::filesystem::path& path);
  // Adds the metadata members and writes the set. kJsonFileNotOpened when the
  // file cannot be written; the set then stays marked changed.
  int32_t SaveToFile(const std::filesystem::path& path);

 private:
  using ScalarMap = std::map<std::string, std::string, std::less<>>;
  using ArrayMap = std::map<std::string, std::vector<std::string>, std::less<>>;

  void StartSaver();
  void SaverLoop();
  int32_t ApplyLocked(ParsedText& parsed) VIDORA_REQUIRES(lock_);
  // Before the first save over a loaded file whose arrays or nested objects
  // the save drops: copies the file to a free "<name>.bak" name and logs what
  // is dropped. False (and no save) when that copy cannot be written.
  bool BackUpBeforeLossySave(const std::filesystem::path& path);
  int32_t SetStringLocked(std::string_view key, std::string_view value) VIDORA_REQUIRES(lock_);
  int32_t SerializeLocked(std::string& out) const VIDORA_REQUIRES(lock_);

  // Serialises whole saves, so an older content can never be renamed over a
  // newer one.
  platform::Mutex saveLock_;

  mutable platform::Mutex lock_ VIDORA_ACQUIRED_AFTER(saveLock_);
  ScalarMap scalars_ VIDORA_GUARDED_BY(lock_);
  ArrayMap arrays_ VIDORA_GUARDED_BY(lock_);
  int32_t state_ VIDORA_GUARDED_BY(lock_) = kJsonEmpty;
  std::filesystem::path path_ VIDORA_GUARDED_BY(lock_);
  uint64_t changeCount_ VIDORA_GUARDED_BY(lock_) =
      0;  // bumped by every change, so a save knows what it covered
  std::atomic<bool> dirty_{false};
  std::vector<std::string> lossyMembers_
      VIDORA_GUARDED_BY(lock_);  // of the file last loaded, until backed up
  std::filesystem::path lossySource_ VIDORA_GUARDED_BY(lock_);  // that file
  std::atomic<bool> backupWarned_{false};

  platform::Mutex saverMutex_;
  platform::ConditionVariable saverWake_;
  bool autosave_ VIDORA_GUARDED_BY(saverMutex_) = false;
  bool running_ VIDORA_GUARDED_BY(saverMutex_) = false;
  std::thread saver_;
};

}  // namespace config
