// Diagnostic log categories with levels from $VIDORA_LOG.
#include "platform/log.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace platform {

namespace {

// Indexed by the LogCategory value, so the order must match that enumeration; LogCategoryName and
// the per-category level array rely on it.
constexpr std::array<std::string_view, 11> kCategoryNames = {
    "Service", "Driver",      "Camera",   "Capture", "Analysis",
    "Json",    "Diagnostics", "Platform", "Sim",     "Imaging", "Web"};
// The number that "off" and "none" parse to, above the 0..3 that ParseLevel gives the named
// levels.
constexpr int kLevelOff = 4;

// Folds only ASCII letters; every other byte must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Trims only spaces and tabs, so that "Driver = debug" is read like "Driver=debug".
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The numbers rise with severity and are compared with the LogLevel value in LogEnabled. Unknown
// text gives nothing, and the caller then leaves the levels unchanged.
std::optional<int> ParseLevel(std::string_view text) {
  text = Trim(text);
  if (EqualsNoCase(text, "debug")) return 0;
  if (EqualsNoCase(text, "info")) return 1;
  if (EqualsNoCase(text, "warning") || EqualsNoCase(text, "warn")) return 2;
  if (EqualsNoCase(text, "error")) return 3;
  if (EqualsNoCase(text, "off") || EqualsNoCase(text, "none")) return kLevelOff;
  return std::nullopt;
}

using Levels = std::array<int, kCategoryNames.size()>;

// "Driver=debug,Camera=info", "debug", or "warning,Driver=debug" (a bare level sets all;
// later entries win). Unknown categories and levels are ignored.
Levels ParseLevels(std::string_view spec) {
  // Every category starts at Info, which is also the result for an empty or unset spec.
  Levels levels;
  levels.fill(static_cast<int>(LogLevel::Info));
  while (!spec.empty()) {
    std::size_t comma = spec.find(',');
    std::string_view entry = spec.substr(0, comma);
    // Splits at the next comma; a trailing comma leaves an empty entry, which ParseLevel rejects.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = ParseLevel(entry)) levels.fill(*level);
      continue;
    }
    std::string_view name = Trim(entry.substr(0, equals));
    auto level = ParseLevel(entry.substr(equals + 1));
    if (!level) continue;
    // "*=level" does the same as a bare level.
    if (name == "*") {
      levels.fill(*level);
      continue;
    }
    // Matching is case-insensitive, e.g. "camera=debug" sets Camera; a name that matches no
    // category changes nothing.
    for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
      if (EqualsNoCase(name, kCategoryNames[i])) levels[i] = *level;
    }
  }
  return levels;
}

// The environment is re-read on every check so that tests may change it; the parse is
// cached for as long as the text stays the same.
int CategoryLevel(LogCategory category) {
  // The lock guards both cached fields; the variable itself is read before the lock is taken.
  static std::mutex lock;
  static std::string cachedSpec;
  // Starts as the parse of the empty text, so an unset variable, which equals the empty
  // cachedSpec, yields Info everywhere without another parse.
  static Levels cachedLevels = ParseLevels("");
  const char* env = std::getenv("VIDORA_LOG");
  std::string_view spec = env != nullptr ? env : "";
  std::lock_guard guard(lock);
  if (spec != cachedSpec) {
    cachedSpec.assign(spec);
    cachedLevels = ParseLevels(spec);
  }
  // The category must be below the table's count; unlike LogCategoryName, this index is not
  // range-checked.
  return cachedLevels[static_cast<std::size_t>(category)];
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warning:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  // Reached only for a value outside the four named levels.
  return "?";
}

}  // namespace

// A message passes when its level is at least the category's threshold: under "Driver=info", a
// Driver warning passes and a Driver debug message does not.
bool LogEnabled(LogCategory category, LogLevel level) {
  return static_cast<int>(level) >= CategoryLevel(category);
}

std::string_view LogCategoryName(LogCategory category) {
  auto index = static_cast<std::size_t>(category);
  return index < kCategoryNames.size() ? kCategoryNames[index] : "Unknown";
}

// The line is built and sent when the object is destroyed, after everything has been streamed into
// stream_.
LogMessage::~LogMessage() {
  std::string line;
  line.append(LogCategoryName(category_));
  line.push_back(' ');
  line.append(LevelName(level_));
  line.append(": ");
  line.append(stream_.str());
  while (!line.empty() && line.back() == '\n') line.pop_back();

  // The debug channel, as DebugOutput writes it, but with the category as a journal field
  // and a single copy on standard error.
  sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%i", LOG_DEBUG, "VIDORA_CATEGORY=%s",
                  std::string(LogCategoryName(category_)).c_str(), nullptr);
  const char* debug = std::getenv("VIDORA_DEBUG");
  bool debugToStderr = debug != nullptr && std::strcmp(debug, "1") == 0;
  // Warnings and errors always reach stderr, lower levels only with VIDORA_DEBUG=1. Each line goes
  // out in one write whose result is ignored.
  if (level_ >= LogLevel::Warning || debugToStderr) {
    line.push_back('\n');
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
}

}  // namespace platform
