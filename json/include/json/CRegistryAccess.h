// Per-user integer values and on/off flags read from the registry store (current user's hive).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {
class RegistryKey;
}

namespace config {

inline constexpr std::string_view kVidoraBaseKey = "SOFTWARE\\Orvanta\\vidora6\\";

// Reads decimal values below one key of HKEY_CURRENT_USER. Not thread-safe:
// use one object per thread (they are cheap and meant to live on the stack).
class CRegistryAccess {
 public:
  CRegistryAccess();
  virtual ~CRegistryAccess();

  CRegistryAccess(const CRegistryAccess&) = delete;
  CRegistryAccess& operator=(const CRegistryAccess&) = delete;

  // Remembers both paths, makes sure "Software\Orvanta\vidora6" exists and
  // opens (creating it when missing) the key path. Returns the registry result
  // of opening the key path (0 on success).
  long Open(std::string_view baseKeyPath, std::string_view keyPath);

  // With an empty subkey, reads `valueName` from the key opened by Open; else
  // from "<key path><subkey>", which is opened for this read only and not
  // created. Returns `def` when the key or value is missing, the value does not
  // fit in 255 bytes or its text is empty; otherwise the leading decimal
  // integer of the text, as atoi reads it ("abc" gives 0), limited to the
  // signed 32-bit range.
  int32_t ReadInt(std::string_view subkey, std::string_view valueName, int32_t def) const;

  const std::string& BaseKeyPath() const { return baseKeyPath_; }
  const std::string& KeyPath() const { return keyPath_; }

 private:
  std::string baseKeyPath_;
  std::string keyPath_;
  std::unique_ptr<platform::RegistryKey> key_;
};

// True only when the value exists in HKEY_CURRENT_USER\<keyPath> and its text
// is exactly "1". Any failure reads as false.
bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName);

}  // namespace config
