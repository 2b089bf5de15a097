// The service's settings store: one process-wide parameter set bound to the configuration file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "json/JsonParameterSet.h"

namespace config {

// <service data folder>/ServiceConfiguration.txt.
std::filesystem::path ServiceConfigurationPath();

// Builds the set, loads the file (a missing or damaged file leaves it empty:
// every setting then reads its default), binds it to the file and switches
// autosave on. Creates the data folder when it is missing. Does nothing when
// the set already exists. Call before any thread reads settings.
void CreateServiceConfiguration();

// Stops the set's saver, saves the file once more and frees the set. A call
// that is still inside a getter on another thread finishes on the old set.
void DestroyServiceConfiguration();

// The current set, or null before creation and after destruction. Holding
// the pointer keeps the set alive (and postpones its final save).
std::shared_ptr<JsonParameterSet> ServiceConfiguration();

// Reads a setting as an integer; `def` when the set does not exist, the name
// is absent, or the value does not start with a decimal integer that fits in
// 32 bits. The number is read in unsigned 32-bit arithmetic: "-1" and
// "4294967295" both read as -1; "1.5" reads 1; "12abc" reads 12. Accepted
// range: -2147483648 to 4294967295. Every call asks the set anew.
int32_t GetSettingInt(std::string_view name, int32_t def);
// The wide name keeps the low 8 bits of each UTF-16 unit.
int32_t GetSettingInt(std::u16string_view name, int32_t def);

// The value's text; empty when absent or when the set does not exist.
std::string GetSettingText(std::string_view name);

// Store a value (replacing any earlier one); the saver writes the file within
// about half a second. No effect when the set does not exist.
void SetSettingInt(std::string_view name, int32_t value);
void SetSettingText(std::string_view name, std::string_view text);

// The conversion GetSettingInt applies to a present value. False when the
// text does not start with a number or the number does not fit.
bool ParseSettingInt(std::string_view text, int32_t& out);

}  // namespace config
