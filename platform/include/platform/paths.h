// Where the service keeps its files, all below one root prefix ($VIDORA_ROOT).
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// $VIDORA_ROOT, or "/" when unset or empty. Read on every call so tests can
// switch roots between cases.
std::filesystem::path Root();

// Machine-wide application data folder: <root>/var/lib.
std::filesystem::path CommonAppDataDir();
// <root>/var/lib/orvanta/VidoraService: configuration file, adaption files.
std::filesystem::path ServiceDataDir();
// <root>/var/lib/orvanta/VidoraService/Log: the driver log.
std::filesystem::path ServiceLogDir();
// <root>/var/lib/orvanta/LensCorrection.
std::filesystem::path LensCorrectionDir();
// <root>/var/lib/orvanta/VidoraDemo.
std::filesystem::path DemoDir();
// <root>/var/tmp/orvanta: trace file, run log, debug pictures. Written only
// when it already exists, so it is never created here.
std::filesystem::path TraceDir();
// $TMPDIR or /tmp (not below the root: it is the process's own temp folder).
std::filesystem::path SystemTempDir();
// <root>/run/orvanta: lock files, the simulated camera's state.
std::filesystem::path RunDir();
// <root>/run/orvanta/locks.
std::filesystem::path LockDir();
// <root>/var/lib/orvanta/registry.sqlite3.
std::filesystem::path RegistryFile();
// Folder of the running executable (/proc/self/exe).
std::filesystem::path ExecutableDir();

// Creates the folder and its missing parents. True when it exists afterwards.
bool EnsureDir(const std::filesystem::path& dir);

}  // namespace platform
