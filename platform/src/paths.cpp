// Folder layout below $VIDORA_ROOT.
#include "platform/paths.h"

#include <cstdlib>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

// An unset or empty VIDORA_ROOT means the real filesystem root, so every folder below is absolute;
// a set value moves the whole tree, e.g. /tmp/t gives /tmp/t/var/lib here.
fs::path Root() {
  const char* root = std::getenv("VIDORA_ROOT");
  if (root == nullptr || *root == '\0') return fs::path("/");
  return fs::path(root);
}

fs::path CommonAppDataDir() { return Root() / "var" / "lib"; }
fs::path ServiceDataDir() { return CommonAppDataDir() / "orvanta" / "VidoraService"; }
fs::path ServiceLogDir() { return ServiceDataDir() / "Log"; }
fs::path LensCorrectionDir() { return CommonAppDataDir() / "orvanta" / "LensCorrection"; }
fs::path DemoDir() { return CommonAppDataDir() / "orvanta" / "VidoraDemo"; }
// Unlike SystemTempDir, this lies below VIDORA_ROOT.
fs::path TraceDir() { return Root() / "var" / "tmp" / "orvanta"; }

// Follows TMPDIR, not VIDORA_ROOT.
fs::path SystemTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || *tmp == '\0') return fs::path("/tmp");
  return fs::path(tmp);
}

// LockDir, where NamedMutex keeps its lock files, lies below this.
fs::path RunDir() { return Root() / "run" / "orvanta"; }
fs::path LockDir() { return RunDir() / "locks"; }
fs::path RegistryFile() { return CommonAppDataDir() / "orvanta" / "registry.sqlite3"; }

// Falls back to the working directory when /proc/self/exe cannot be read; if that fails too, the
// result is an empty path.
fs::path ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

// Success means the directory exists afterwards, so one that already existed, or was made by
// another process at the same moment, counts as success.
bool EnsureDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return fs::is_directory(dir, ec);
}

}  // namespace platform
