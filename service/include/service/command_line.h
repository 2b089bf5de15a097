// The program's command line: the registration switches and the options.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

enum class CommandSwitch { kNone, kUnregServer, kRegServer, kService };

// Looks for "-" or "/" and compares everything after it, ignoring case, with
// "UnregServer", "RegServer" and "Service" in that order. The comparison takes
// the whole rest of the line, so a switch must come last; when the rest
// matches none of them the scan goes on at the next switch character.
CommandSwitch ParseCommandSwitch(std::string_view line);

// The arguments (without the program name) joined by single spaces.
std::string JoinArguments(const std::vector<std::string>& args);

// Value of "--client-group=NAME" among the arguments, if given.
std::optional<std::string> ClientGroupOption(const std::vector<std::string>& args);

// The switch of the arguments with the program's own "--" options taken out,
// so that an option may stand before or after the switch.
CommandSwitch SwitchOfArguments(const std::vector<std::string>& args);

// A group name that is safe to write into the bus policy: a portable user or
// group name ([a-z_][a-z0-9_-]*, at most 32 characters, no trailing "-").
bool IsValidGroupName(std::string_view name);

}  // namespace service
