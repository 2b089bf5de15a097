// Registration and removal of the server: registry entries and installed files.
//
// Everything lands below $VIDORA_ROOT:
//   HKCR (registry store)  AppID, ProgID, CLSID, TypeLib and Interface entries
//   usr/share/dbus-1/services/com.orvanta.VidoraService1.service       (plain server)
//   etc/systemd/system/ov_vidora_service.service + multi-user wants link (service)
//   usr/share/dbus-1/system.d/com.orvanta.VidoraService1.conf          (service)
//   usr/share/dbus-1/system-services/com.orvanta.VidoraService1.service (service)
//   usr/lib/sysusers.d/ov_vidora_service.conf, the account it describes (service)
//   HKLM\SOFTWARE\Orvanta\VidoraService "ClientGroup"                  (service)
#pragma once

#include <filesystem>
#include <string>

namespace service {

struct RegistrationOptions {
  std::filesystem::path executable;  // full path written into entries and files
  std::string clientGroup = "scanner";
};

// Where each installed file lives below the root.
struct InstalledFiles {
  std::filesystem::path sessionActivation;
  std::filesystem::path unit;
  std::filesystem::path unitWantsLink;
  std::filesystem::path policy;
  std::filesystem::path systemActivation;
  std::filesystem::path sysusers;  // the service account's systemd-sysusers entry
};
InstalledFiles InstalledFilePaths();

// Registers as a plain server (asService false) or as a service. Returns the
// process exit code: 0 on success.
int RegisterServer(bool asService, const RegistrationOptions& options);
// Removes the service and the class registration. Returns the exit code.
int UnregisterServer();

// Fills a template's placeholders.
std::string FillTemplate(std::string text, const RegistrationOptions& options);

}  // namespace service
