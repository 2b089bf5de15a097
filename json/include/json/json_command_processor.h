// The JSON command processor: one command text in, the driver, camera or settings changed,
// one result code out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/JsonDriverAccess.h"

namespace config {

// The longest command text taken. A command is a few dozen short members (a barcode
// configuration a few kilobytes); anything far beyond is refused before parsing.
inline constexpr std::size_t kMaxCommandTextBytes = 256 * 1024;
// Deepest nesting taken in a command text. Commands are flat; nested values only ever
// read as the text "object".
inline constexpr std::size_t kMaxCommandDepth = 32;

// Who sent the command, from the bus peer's credentials.
struct CommandCaller {
  bool known = false;  // false when the credentials could not be read
  std::uint32_t uid = 0;
};

// Checks a command text before anything of it is applied. kJsonOk for a complete,
// well-formed JSON text, kJsonEmpty for an empty one, kJsonNotObject for anything broken:
// a syntax error (also a text cut off, a bad escape, trailing bytes), a member key given
// twice in the outermost object, an integer beyond 64 bits, nesting deeper than
// kMaxCommandDepth, or more than kMaxCommandTextBytes.
std::int32_t CheckCommandText(std::string_view text);

// True when `sid` names the user `uid`: the numeric id as decimal text, or the account name.
bool SidNamesUser(std::string_view sid, std::uint32_t uid);

// True when a setting named `key` may take `value`: a key ending in "Path" (any case) names
// a folder the service writes into, so its value must be empty (the default folder) or an
// absolute path inside the service's data or temporary folder under VIDORA_ROOT, symbolic
// links resolved. Every other key may take any value.
bool SettingValueAllowed(std::string_view key, std::string_view value);

// Runs one command (8-bit text; wide or UTF-8 text is narrowed by the caller). Returns the
// result code, or nothing when the command writes none (commands that need the driver
// while it is down, "SetCurrentUserSID", "barcodeconfiguration").
std::optional<std::int32_t> ProcessJsonCommand(std::string_view text, JsonDriverAccess& driver,
                                               const CommandCaller& caller);

// UTF-8 text (as D-Bus carries it) to the 8-bit text of a parameter set: decoded to UTF-16,
// each unit narrowed to its low 8 bits. Malformed sequences give one unit per byte.
std::string NarrowUtf8(std::string_view text);
// The reverse for replies: each byte widened to the code point of the same value, as UTF-8.
std::string WidenToUtf8(std::string_view bytes);

}  // namespace config
