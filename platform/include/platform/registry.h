// A small hierarchical key/value store with the semantics of the Windows
// registry that the service relies on: hives, keys that exist or not, string
// values, reads into fixed-size buffers. One SQLite file shared by all
// processes (WAL, busy timeout), so the service, monitors and vidora-reg can
// use it at the same time.
//
// Key paths use "\" as separator; a trailing "\" is ignored. Key and value
// names compare case-insensitively (ASCII), as on the original platform,
// and keep the spelling of their first creation.
//
// Thread-safety: every function is thread-safe; a RegistryKey object is not
// (use one per thread).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class RegistryStore;

enum class Hive {
  kCurrentUser,   // HKCU: the hive of the process's own account (= HKU\<uid>)
  kUsers,         // HKU\<sid>; a sid is a numeric user id or a user name
  kClassesRoot,   // HKCR
  kLocalMachine,  // HKLM
};

// Result codes in the numbering of the original platform's registry API.
enum RegResult : long {
  kRegSuccess = 0,
  kRegFileNotFound = 2,  // key or value missing
  kRegAccessDenied = 5,
  kRegInvalidParameter = 87,
  kRegMoreData = 234,     // buffer too small for the value
  kRegStoreError = 1009,  // the store file could not be opened or is damaged
};

// A key location: hive plus path, e.g. {kCurrentUser, "", "SOFTWARE\\Orvanta\\vidora6"}.
struct RegistryPath {
  Hive hive = Hive::kCurrentUser;
  std::string sid;   // only for Hive::kUsers
  std::string path;  // without hive, "\"-separated
};

// Parses "HKCU\A\B", "HKEY_CURRENT_USER\A", "HKU\1000\A", "HKCR\...", "HKLM\...",
// hive names in any case. Returns nothing for an unknown hive or an HKU path without sid.
std::optional<RegistryPath> ParseRegistryPath(std::string_view text);

// The sid the current process's HKCU maps to (its numeric uid as text).
std::string CurrentUserSid();

class RegistryKey {
 public:
  // Opens an existing key; fails with kRegFileNotFound when it does not exist.
  static long Open(const RegistryPath& path, std::unique_ptr<RegistryKey>& out);
  // Opens the key, creating it and any missing parents.
  static long Create(const RegistryPath& path, std::unique_ptr<RegistryKey>& out);
  // Deletes the key with its values and subkeys. kRegFileNotFound when missing.
  static long DeleteTree(const RegistryPath& path);

  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Reads a REG_SZ value into a caller's fixed buffer of bufferSize bytes,
  // NUL-terminated. kRegMoreData when value plus terminator do not fit
  // (buffer then holds an empty string); *needed, if given, receives the
  // size in bytes including the terminator.
  long QueryString(std::string_view name, char* buffer, std::size_t bufferSize,
                   std::size_t* needed = nullptr) const;
  // The same for UTF-16 readers: the text widened byte by byte (Latin-1),
  // bufferBytes counted in bytes as on the original platform.
  long QueryWString(std::string_view name, char16_t* buffer, std::size_t bufferBytes) const;
  // The whole value, or nothing when missing.
  std::optional<std::string> GetString(std::string_view name) const;

  long SetString(std::string_view name, std::string_view value);
  long DeleteValue(std::string_view name);

  // Direct value names and subkey names, sorted case-insensitively.
  std::vector<std::string> ValueNames() const;
  std::vector<std::string> SubkeyNames() const;
  // Name/value pairs of all values.
  std::vector<std::pair<std::string, std::string>> Values() const;

  const RegistryPath& Path() const { return path_; }

 private:
  RegistryKey(RegistryPath path, long long id, std::shared_ptr<RegistryStore> store);
  RegistryPath path_;
  long long id_;
  // The store file the key was opened in, even when $VIDORA_ROOT changes later.
  std::shared_ptr<RegistryStore> store_;
};

// Convenience for one-off reads and writes (opens, acts, closes).
std::optional<std::string> RegistryGetString(const RegistryPath& key, std::string_view name);
long RegistrySetString(const RegistryPath& key, std::string_view name, std::string_view value);

}  // namespace platform
