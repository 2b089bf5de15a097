// The single-instance check: is another copy of the service already running?
#include "single_instance.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include <unistd.h>

#include "platform/paths.h"

namespace service {

namespace {

namespace fs = std::filesystem;

// The executable's file name: the link when we may read it, else argv[0],
// else the kernel's command name.
std::string ExecutableName(const fs::path& processDir) {
  std::error_code error;
  const fs::path exe = fs::read_symlink(processDir / "exe", error);
  if (!error && !exe.empty()) return exe.filename().string();
  std::ifstream cmdline(processDir / "cmdline", std::ios::binary);
  std::string argv0;
  if (cmdline && std::getline(cmdline, argv0, '\0') && !argv0.empty()) {
    return fs::path(argv0).filename().string();
  }
  std::ifstream comm(processDir / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The root the process works on: VIDORA_ROOT from its environment; a process
// whose environment we may not read is taken to use the default root.
fs::path ProcessRoot(const fs::path& processDir) {
  std::ifstream environ(processDir / "environ", std::ios::binary);
  std::string entry;
  while (environ && std::getline(environ, entry, '\0')) {
    if (entry.rfind("VIDORA_ROOT=", 0) == 0) {
      const std::string value = entry.substr(12);
      return value.empty() ? fs::path("/") : fs::path(value);
    }
  }
  return "/";
}

// A process that has ended but not been reaped yet runs nothing.
bool IsZombie(const fs::path& processDir) {
  std::ifstream stat(processDir / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool SameRoot(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error);
}

}  // namespace

bool IsServiceExecutableName(std::string_view name) {
  constexpr std::string_view kPrefix = "ov_vid";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
  }
  return true;
}

bool OtherInstanceRunning(const fs::path& procDir) {
  const std::string self = std::to_string(getpid());
  const fs::path ourRoot = platform::Root();
  std::error_code error;
  for (fs::directory_iterator it(procDir, error), end; !error && it != end; it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || pid == self) continue;
    if (!IsServiceExecutableName(ExecutableName(it->path())) || IsZombie(it->path())) continue;
    if (SameRoot(ProcessRoot(it->path()), ourRoot)) return true;
  }
  return false;
}

}  // namespace service
