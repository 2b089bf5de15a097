// Per-user integer values and on/off flags read from the registry store (current user's hive).
#include "json/CRegistryAccess.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "platform/decimal_text.h"
#include "platform/registry.h"

namespace config {
namespace {

// The buffer size every reader of these values uses, in bytes.
constexpr std::size_t kValueBufferBytes = 255;

// The registry paths built here always name the current user's hive; the middle field is left
// empty.
platform::RegistryPath CurrentUserPath(std::string path) {
  return platform::RegistryPath{platform::Hive::kCurrentUser, {}, std::move(path)};
}

// atoi's reading: leading white space, a sign, digits; no digits give 0.
// Unlike atoi it cannot overflow: the result is held to the 32-bit range.
int32_t LeadingInteger(const char* text) {
  // Example: "-3000000000" has its magnitude capped at 2147483648 and gives INT32_MIN;
  // "99999999999" is capped twice and gives INT32_MAX. Text with no digits gives a magnitude of 0,
  // so the result is 0, as atoi gives.
  const platform::DecimalText number = platform::ReadDecimal(text);
  const int64_t magnitude =
      static_cast<int64_t>(std::min<uint64_t>(number.magnitude, uint64_t{INT32_MAX} + 1));
  const int64_t value = number.negative ? -magnitude : std::min<int64_t>(magnitude, INT32_MAX);
  return static_cast<int32_t>(value);
}

int32_t ReadIntFrom(const platform::RegistryKey& key, std::string_view valueName, int32_t def) {
  // The buffer is zero-filled, so a query that writes nothing still leaves an empty C string
  // behind.
  char buffer[kValueBufferBytes] = {};
  if (key.QueryString(valueName, buffer, sizeof buffer) != platform::kRegSuccess) return def;
  if (buffer[0] == '\0') return def;
  return LeadingInteger(buffer);
}

}  // namespace

// The default key path ends in a backslash, as ReadInt needs when it appends a subkey.
CRegistryAccess::CRegistryAccess()
    : baseKeyPath_(kVidoraBaseKey), keyPath_("SOFTWARE\\Orvanta\\vidora6\\unknown\\") {}

CRegistryAccess::~CRegistryAccess() = default;

long CRegistryAccess::Open(std::string_view baseKeyPath, std::string_view keyPath) {
  baseKeyPath_ = baseKeyPath;
  keyPath_ = keyPath;
  // The old key is released first, so a failed Create leaves no key and ReadInt with an empty
  // subkey returns the default.
  key_.reset();
  // Each parent is opened, or created when the open fails. Its handle is dropped at the end of the
  // iteration; only its existence matters.
  for (const char* parent : {"Software\\Orvanta", "Software\\Orvanta\\vidora6"}) {
    std::unique_ptr<platform::RegistryKey> key;
    if (platform::RegistryKey::Open(CurrentUserPath(parent), key) != platform::kRegSuccess) {
      platform::RegistryKey::Create(CurrentUserPath(parent), key);
    }
  }
  return platform::RegistryKey::Create(CurrentUserPath(keyPath_), key_);
}

int32_t CRegistryAccess::ReadInt(std::string_view subkey, std::string_view valueName,
                                 int32_t def) const {
  if (subkey.empty()) {
    if (!key_) return def;
    return ReadIntFrom(*key_, valueName, def);
  }
  std::unique_ptr<platform::RegistryKey> key;
  if (platform::RegistryKey::Open(CurrentUserPath(keyPath_ + std::string(subkey)), key) !=
          platform::kRegSuccess ||
      !key) {
    return def;
  }
  return ReadIntFrom(*key, valueName, def);
}

bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName) {
  std::unique_ptr<platform::RegistryKey> key;
  if (platform::RegistryKey::Open(CurrentUserPath(std::string(keyPath)), key) !=
          platform::kRegSuccess ||
      !key) {
    return false;
  }
  char16_t buffer[(kValueBufferBytes + 1) / 2] = {};
  if (key->QueryWString(valueName, buffer, kValueBufferBytes) != platform::kRegSuccess) {
    return false;
  }
  return std::u16string_view(buffer) == u"1";
}

}  // namespace config
