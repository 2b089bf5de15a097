// The program's command line: the registration switches and the options.
#include "service/command_line.h"

#include <array>

namespace service {

namespace {

// Only ASCII letters are folded, by adding 32 to 'A'..'Z'; every other byte must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

CommandSwitch ParseCommandSwitch(std::string_view line) {
  static constexpr std::array<std::pair<std::string_view, CommandSwitch>, 3> kSwitches{{
      {"UnregServer", CommandSwitch::kUnregServer},
      {"RegServer", CommandSwitch::kRegServer},
      {"Service", CommandSwitch::kService},
  }};
  // Each '-' or '/' is tried as the start of a switch, and everything after it must equal a switch
  // name in full. So the switch has to end the line: "x -RegServer" matches at its dash,
  // "--Service" matches at the second dash, and "-RegServer x" matches nothing.
  for (std::size_t pos = line.find_first_of("-/"); pos != std::string_view::npos;
       pos = line.find_first_of("-/", pos + 1)) {
    const std::string_view rest = line.substr(pos + 1);
    for (const auto& [name, value] : kSwitches) {
      if (EqualsIgnoringCase(rest, name)) return value;
    }
  }
  return CommandSwitch::kNone;
}

std::string JoinArguments(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line.push_back(' ');
    line += arg;
  }
  return line;
}

namespace {
constexpr std::string_view kClientGroupOption = "--client-group=";
}  // namespace

CommandSwitch SwitchOfArguments(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  for (const auto& arg : args) {
    // Client-group options are dropped before joining, so such an option written after the switch
    // does not stop the switch from ending the line.
    if (arg.rfind(kClientGroupOption, 0) != 0) rest.push_back(arg);
  }
  return ParseCommandSwitch(JoinArguments(rest));
}

std::optional<std::string> ClientGroupOption(const std::vector<std::string>& args) {
  constexpr std::string_view kOption = kClientGroupOption;
  std::optional<std::string> group;
  for (const auto& arg : args) {
    // A later occurrence overwrites an earlier one. "--client-group=" with nothing after it yields
    // an empty string, not an empty optional.
    if (arg.rfind(kOption, 0) == 0) group = arg.substr(kOption.size());
  }
  return group;
}

bool IsValidGroupName(std::string_view name) {
  // Names are 1 to 32 characters and must not end in '-'. The first character must be a lowercase
  // letter or '_', and later ones may also be digits or '-'. So "video-1" passes, while "1video",
  // "Video" and "video-" fail.
  if (name.empty() || name.size() > 32 || name.back() == '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || c == '_';
    const bool digitOrDash = (c >= '0' && c <= '9') || c == '-';
    if (!(letter || (i > 0 && digitOrDash))) return false;
  }
  return true;
}

}  // namespace service
