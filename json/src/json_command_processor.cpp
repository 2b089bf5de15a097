// The JSON command processor: one command text in, the driver, camera or settings changed,
// one result code out.
#include "json/json_command_processor.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

#include "JsonSetParser.h"
#include "json/JsonParameterSet.h"
#include "json/service_configuration.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace config {

namespace {

using Json = nlohmann::json;

// Checks a command text strictly, then reads it as a flat parameter set and dispatches on its
// command name to the driver, the stored settings or the service configuration, returning a result
// code or nullopt. CheckCommandText runs a SAX pass that refuses malformed or oversized texts,
// nesting beyond kMaxCommandDepth, repeated outer keys and integers too large for 64 bits. Only
// after that pass succeeds is a JsonParameterSet built, so no member of a faulty text is applied.
// Setting values under keys ending in "path" must resolve inside the service's folders. NarrowUtf8
// and WidenToUtf8 convert between UTF-8 and 8-bit bytes.
constexpr int kFlashTableSize = 27;
// The lenscorrection command loads a correction only for serials at or above this value; a lower
// serial, negative ones included, yields nullopt.
constexpr std::int32_t kLowestLensSerial = 10000000;

// Validates a whole text without building anything: stops at the first fault.
class StrictChecker final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  // For raw "2.5" or "1e3" this returns true; for a 21-digit integer, which has none of these
  // characters, it returns false and stops the parse.
  bool number_float(number_float_t, const string_t& raw) override {
    // An integer the parser could not hold in 64 bits arrives as a float: refuse it rather
    // than let it read as a rounded value.
    return raw.find_first_of(".eE") != string_t::npos;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Enter(); }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override { return Enter(); }
  bool end_array() override { return Leave(); }
  bool key(string_t& value) override {
    // Only keys of the outermost object are checked for repeats; nested objects may repeat keys
    // freely.
    if (depth_ != 1) return true;
    return outerKeys_.insert(value).second;  // a key given twice is ambiguous
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Objects and arrays share one counter, with the outermost object at depth 1, so opening level
  // kMaxCommandDepth + 1 returns false and ends the parse.
  bool Enter() { return ++depth_ <= kMaxCommandDepth; }
  bool Leave() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::set<std::string> outerKeys_;
};

// Only ASCII A-Z is lowered before comparing the last four characters: "TracePath" and "LOGPATH"
// match, "Paths" does not.
bool EndsWithPathIgnoringCase(std::string_view key) {
  constexpr std::string_view kSuffix = "path";
  if (key.size() < kSuffix.size()) return false;
  const std::string_view tail = key.substr(key.size() - kSuffix.size());
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// Compares element by element with no case folding, so equal paths count as inside: folder /a/b
// holds /a/b/c, but not /a/bc, because "bc" differs from "b".
bool IsInside(const std::filesystem::path& candidate, const std::filesystem::path& folder) {
  auto c = candidate.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
    if (f->empty()) continue;  // a trailing separator
    if (c == candidate.end() || *c != *f) return false;
  }
  return true;
}

// A down driver or a missing string "SID" also yields nullopt, as success does; only a refused
// caller gets kJsonNotStored.
std::optional<std::int32_t> RunSetCurrentUserSid(const JsonParameterSet& set,
                                                 JsonDriverAccess& driver,
                                                 const CommandCaller& caller) {
  if (!driver.DriverUp()) return std::nullopt;
  std::string sid;
  if (set.GetString("SID", sid) != kJsonOk) return std::nullopt;
  // The SID selects whose registry the timing heartbeat writes into: a client may name
  // only itself; root may name anyone.
  const bool allowed = caller.known && (caller.uid == 0 || SidNamesUser(sid, caller.uid));
  if (!allowed) {
    VLOG(Json, Warning) << "SetCurrentUserSID refused: caller uid "
                        << (caller.known ? std::to_string(caller.uid) : std::string("unknown"))
                        << " may not name the identity \"" << sid << "\"";
    return kJsonNotStored;
  }
  driver.SetCurrentUserSid(sid);
  return std::nullopt;
}

// Each control key is applied on its own. The result is SetSleepInterval's code when one was
// given; with the driver up it becomes kJsonOk unless that code was something else. With the
// driver down and no interval, nullopt is returned.
std::optional<std::int32_t> RunControl(const JsonParameterSet& set, JsonDriverAccess& driver) {
  std::optional<std::int32_t> result;
  std::int32_t value = 0;
  if (set.GetInt("SetSleepInterval", value) == kJsonOk && value >= 0) {
    result = driver.SetSleepInterval(value);
  }
  if (set.GetInt("WriteLog", value) == kJsonOk && (value == 0 || value == 1)) {
    SetSettingInt("WriteLog", value);
    if (driver.DriverUp()) driver.SetDriverLogging(value == 1);
  }
  if (set.GetInt("WriteDebugImages", value) == kJsonOk && (value == 0 || value == 1)) {
    SetSettingInt("WriteDebugImages", value);
  }
  if (driver.DriverUp()) {
    char key[32];
    // The %02d format gives keys FlashBrightness_00 to FlashBrightness_26 and FlashGain_00 to
    // FlashGain_26; index 5 reads "FlashBrightness_05".
    for (int i = 0; i < kFlashTableSize; ++i) {
      std::snprintf(key, sizeof key, "FlashBrightness_%02d", i);
      if (set.GetInt(key, value) == kJsonOk && value >= 0) driver.SetFlashBrightness(i, value);
      std::snprintf(key, sizeof key, "FlashGain_%02d", i);
      if (set.GetInt(key, value) == kJsonOk && value >= 0) driver.SetFlashGain(i, value);
    }
    // A sleep interval that no camera took stays reported as not stored.
    if (!result || *result == kJsonOk) result = kJsonOk;
  }
  return result;
}

// Each listed key is read as text and written into the service configuration; one failing key
// makes the result kJsonNotStored, but the keys after it are still tried.
std::int32_t RunSetting(const JsonParameterSet& set) {
  std::vector<std::string> keys;
  set.ListKeys(keys);
  if (keys.empty()) return kJsonOk;
  const std::shared_ptr<JsonParameterSet> configuration = ServiceConfiguration();
  std::int32_t result = kJsonOk;
  for (const std::string& key : keys) {
    std::string text;
    if (set.GetString(key, text) != kJsonOk) {
      result = kJsonNotStored;
      continue;
    }
    if (!SettingValueAllowed(key, text)) {
      VLOG(Json, Warning) << "setting " << key << " refused: \"" << text
                          << "\" is outside the service's folders";
      result = kJsonNotStored;
      continue;
    }
    if (!configuration || configuration->SetString(key, text) != kJsonOk) result = kJsonNotStored;
  }
  return result;
}

}  // namespace

std::int32_t CheckCommandText(std::string_view text) {
  if (text.empty()) return kJsonEmpty;
  // Oversized text gets the same code as malformed text.
  if (text.size() > kMaxCommandTextBytes) return kJsonNotObject;
  // Read as the parameter set reads it: no byte-order mark, 8-bit bytes as Latin-1.
  std::string converted;
  text = ParserInput(text, converted);
  StrictChecker checker;
  bool ok = false;
  try {
    // The final true asks for strict parsing, so anything after the first complete value counts as
    // a fault.
    ok = Json::sax_parse(text.begin(), text.end(), &checker, Json::input_format_t::json, true);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    ok = false;
  }
  return ok ? kJsonOk : kJsonNotObject;
}

// For uid 1000, the SID "1000" matches, as does that user's login name from the password database;
// a failed lookup gives false.
bool SidNamesUser(std::string_view sid, std::uint32_t uid) {
  if (sid.empty()) return false;
  if (sid == std::to_string(uid)) return true;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it reports no limit, hence the 16384-byte fallback.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr) {
    return false;
  }
  return sid == found->pw_name;
}

// Keys not ending in "path" and empty values pass unchecked. Any other value must be absolute,
// contain no NUL, and resolve inside the parent of ServiceDataDir or inside TraceDir.
// weakly_canonical is applied to both sides first, so ".." and symbolic links that exist cannot
// lead outside.
bool SettingValueAllowed(std::string_view key, std::string_view value) {
  if (!EndsWithPathIgnoringCase(key) || value.empty()) return true;
  if (value.find('\0') != std::string_view::npos) return false;
  const std::filesystem::path requested{std::string(value)};
  if (!requested.is_absolute()) return false;
  std::error_code error;
  const std::filesystem::path candidate = std::filesystem::weakly_canonical(requested, error);
  if (error) return false;
  for (const std::filesystem::path& folder :
       {platform::ServiceDataDir().parent_path(), platform::TraceDir()}) {
    std::error_code folderError;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, folderError);
    if (!folderError && IsInside(candidate, resolved)) return true;
  }
  return false;
}

// Commands are tested in a fixed order and the first match decides. nullopt means there is no
// result code to report.
std::optional<std::int32_t> ProcessJsonCommand(std::string_view text, JsonDriverAccess& driver,
                                               const CommandCaller& caller) {
  const std::int32_t check = CheckCommandText(text);
  if (check == kJsonEmpty) return kJsonEmpty;
  if (check != kJsonOk) {
    // Nothing of a broken text is applied, not even the members before the fault.
    VLOG(Json, Warning) << "refused a malformed or oversized command text (" << text.size()
                        << " bytes)";
    return kJsonNotObject;
  }
  const JsonParameterSet set{std::string(text)};
  if (const std::int32_t state = set.GetStateCode(); state != kJsonOk) return state;

  if (set.IsCommand("shutdown")) {
    driver.SetSuspendRequested(true);
    return kJsonOk;
  }
  if (set.IsCommand("resume")) {
    driver.SetSuspendRequested(false);
    return kJsonOk;
  }
  if (set.IsCommand("SetCurrentUserSID")) return RunSetCurrentUserSid(set, driver, caller);
  if (set.IsCommand("control")) return RunControl(set, driver);
  if (set.IsCommand("setting")) return RunSetting(set);
  if (set.IsCommand("lenscorrection")) {
    if (!driver.DriverUp()) return std::nullopt;
    const std::int32_t serial = driver.GetSerialNumber();
    if (serial < kLowestLensSerial) return std::nullopt;
    driver.LoadLensCorrection(serial);
    return kJsonOk;
  }
  if (set.IsCommand("barcodeconfiguration")) {
    // The engine reads the whole text itself, arrays and all.
    if (driver.DriverUp()) driver.SetBarcodeConfiguration(std::string(text));
    return std::nullopt;
  }
  return kJsonUnknownCommand;
}

// Each well-formed UTF-8 sequence keeps the low 8 bits of its code point: C3 A9 becomes 0xE9.
// Above U+FFFF, both UTF-16 units are narrowed: U+1F600 gives 0xD83D and 0xDE00, which become 0x3D
// and 0x00. A bad lead byte or continuation, or a cut-off sequence, copies one byte unchanged.
std::string NarrowUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      length = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      cp = b & 0x07;
    }
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!valid) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    i += length;
    if (cp < 0x10000) {
      out.push_back(static_cast<char>(cp & 0xFF));
    } else {
      const std::uint32_t v = cp - 0x10000;
      out.push_back(static_cast<char>((0xD800 + (v >> 10)) & 0xFF));
      out.push_back(static_cast<char>((0xDC00 + (v & 0x3FF)) & 0xFF));
    }
  }
  return out;
}

std::string WidenToUtf8(std::string_view bytes) {
  std::string out;
  // The reserve only assumes about one high byte in four; more simply grows the string.
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // Each byte from 0x80 to 0xFF becomes a two-byte sequence: 0xE9 turns into 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

}  // namespace config
