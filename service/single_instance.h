// The single-instance check: is another copy of the service already running?
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace service {

// True when `name` starts with "ov_vid", ignoring case.
bool IsServiceExecutableName(std::string_view name);

// Walks /proc: another process whose executable name starts with "ov_vid" and
// which works on the same installation root ($VIDORA_ROOT, "/" when unset) as
// this one. Instances under different roots share no files, locks or bus
// names, so they do not exclude each other; tests and the demo rely on that.
bool OtherInstanceRunning(const std::filesystem::path& procDir = "/proc");

}  // namespace service
