// Registration and removal of the server: registry entries and installed files.
#include "service/registration.h"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "service/message_box.h"
#include "service/packaging_templates.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "service/bus_names.h"

// The environment is handed to posix_spawnp, so the spawned tools inherit it.
extern char** environ;

namespace service {

namespace {

namespace fs = std::filesystem;
using platform::Hive;
using platform::RegistryKey;
using platform::RegistryPath;

// Registration writes these identifiers and unregistration deletes the keys named by the same
// values, so the two steps must keep them identical.
constexpr const char* kAppId = "{5A1C0E37-2D94-4B6F-A8E1-73C90D2B6F15}";
constexpr const char* kClsid = "{C3B7D2A1-6E58-4F09-9D34-1A8E5C7B0D62}";
constexpr const char* kTypeLib = "{E4F1A902-5B3C-4D7E-8A61-0C2D9B7E3F48}";
constexpr const char* kInterfaceIid = "{7D2E9C41-0A3B-4E85-B6F2-95C1D04E8A73}";
constexpr const char* kEventsIid = "{2F6A8B13-C7D4-4A59-8E02-B1F3946C5D27}";
constexpr const char* kProgId = "OV_vidora_service.VidoraServer.1";
constexpr const char* kVersionIndependentProgId = "OV_vidora_service.VidoraServer";
constexpr const char* kClassName = "VidoraServer Class";
constexpr const char* kUnitName = "ov_vidora_service.service";

// Every class entry lives under the classes-root hive, with an empty second path part.
RegistryPath Hkcr(std::string path) {
  return RegistryPath{Hive::kClassesRoot, "", std::move(path)};
}

RegistryPath ClientGroupKey() {
  return RegistryPath{Hive::kLocalMachine, "", "SOFTWARE\\Orvanta\\VidoraService"};
}

// Exit codes are 8 bits wide: registry results that fit are passed on as they are.
int ExitCodeFor(long result) { return result > 0 && result < 256 ? static_cast<int>(result) : 1; }

// Collects the first failure of a sequence of registry writes.
class Writer {
 public:
  // Create is used whether or not the key already exists. A failure is recorded, but the writer
  // keeps going, so later writes still run.
  void Set(const std::string& path, std::string_view name, std::string_view value) {
    std::unique_ptr<RegistryKey> key;
    long result = RegistryKey::Create(Hkcr(path), key);
    if (result == platform::kRegSuccess) result = key->SetString(name, value);
    Note(result);
  }
  void CreateKey(const std::string& path) {
    std::unique_ptr<RegistryKey> key;
    Note(RegistryKey::Create(Hkcr(path), key));
  }
  void Note(long result) {
    // Only the first failure is kept: results success, 5, 2 give a Result of 5.
    if (result != platform::kRegSuccess && first_ == platform::kRegSuccess) first_ = result;
  }
  long Result() const { return first_; }

 private:
  long first_ = platform::kRegSuccess;
};

long DeleteTreeIfPresent(const RegistryPath& path) {
  const long result = RegistryKey::DeleteTree(path);
  // A missing tree counts as success, so unregistering twice does not fail.
  return result == platform::kRegFileNotFound ? platform::kRegSuccess : result;
}

long DeleteValueIfPresent(const RegistryPath& path, std::string_view name) {
  std::unique_ptr<RegistryKey> key;
  long result = RegistryKey::Open(path, key);
  // A missing key and a missing value both count as success; other errors are passed on.
  if (result == platform::kRegFileNotFound) return platform::kRegSuccess;
  if (result != platform::kRegSuccess) return result;
  result = key->DeleteValue(name);
  return result == platform::kRegFileNotFound ? platform::kRegSuccess : result;
}

// True when the registry store can be opened: the counterpart of initialising COM.
long OpenStore() {
  std::unique_ptr<RegistryKey> key;
  return RegistryKey::Create(Hkcr("AppID"), key);
}

// systemd is told about changes only when we install into the real root and it runs.
bool ManagesRealSystem() {
  // When Root is not "/", the files go below another root and systemctl is not run at all.
  return platform::Root() == fs::path("/") && fs::exists("/run/systemd/system");
}

void RunSystemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  std::vector<char*> argv;
  // The argument strings live in args until the spawn is done; data() gives the non-const pointers
  // argv needs.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A failed spawn returns silently. Otherwise the call only waits for the child to end and does
  // not look at its exit status.
  if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0) return;
  int status = 0;
  waitpid(pid, &status, 0);
}

bool WriteFile(const fs::path& path, const std::string& content) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  // The content goes to "<path>.new" first and is then renamed over the target, so the target is
  // replaced whole.
  const fs::path temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << content;
    if (!out.flush()) return false;
  }
  // The mode is 0644. Filesystem calls with an error_code clear it on success, so an error from
  // creating the directories or setting permissions is overwritten. Only the rename decides the
  // result.
  fs::permissions(temporary,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  error);
  fs::rename(temporary, path, error);
  return !error;
}

// The unit runs as its own account: systemd-sysusers creates it (and adds it
// to the client group) from the entry just written, below the same root.
bool CreateServiceAccount(const fs::path& entry) {
  std::vector<std::string> args{"systemd-sysusers", "--root=" + platform::Root().string(),
                                entry.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "systemd-sysusers", nullptr, nullptr, argv.data(), environ) != 0) {
    MessageBox("systemd-sysusers is not installed: cannot create the account ov_vidora");
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Ending by a signal counts as failure, as does any non-zero exit status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    MessageBox("systemd-sysusers could not create the account ov_vidora");
    return false;
  }
  return true;
}

bool RemoveFile(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  // remove reports no error for a file that does not exist, so a missing file counts as removed.
  return !error;
}

// Paths go unquoted into the unit's ExecStart and the activation files' Exec,
// where blanks, quotes, "%", "$" and "\" would change their meaning.
bool IsPlainPath(const fs::path& path) {
  // The path must be absolute and use only letters, digits and / . _ - +. For example, "/opt/ov
  // vidora/bin" fails on its blank, and "bin/ov" fails because it is relative.
  const std::string text = path.string();
  if (text.empty() || text.front() != '/') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

bool ServiceInstalled() {
  std::error_code error;
  // Whether the service is installed is judged by the unit file alone.
  return fs::exists(InstalledFilePaths().unit, error);
}

// Removes the installed service; false (after a message box) when that fails.
bool RemoveService() {
  const InstalledFiles files = InstalledFilePaths();
  if (!ServiceInstalled()) return true;
  std::error_code error;
  if (!fs::is_directory(files.unit.parent_path(), error)) {
    MessageBox("Öffnen des Dienst-Managers nicht möglich");
    return false;
  }
  // The unit is stopped before its files go, and systemd is reloaded after they are gone.
  if (ManagesRealSystem()) RunSystemctl({"stop", kUnitName});
  bool removed = RemoveFile(files.unitWantsLink);
  // RemoveFile comes before &&, so every file is tried even after an earlier removal failed.
  removed = RemoveFile(files.unit) && removed;
  removed = RemoveFile(files.policy) && removed;
  removed = RemoveFile(files.systemActivation) && removed;
  removed = RemoveFile(files.sysusers) && removed;
  if (ManagesRealSystem()) RunSystemctl({"daemon-reload"});
  if (!removed) {
    MessageBox("Löschen des Dienstes nicht möglich");
    return false;
  }
  return true;
}

bool InstallService(const RegistrationOptions& options) {
  // An existing unit is left as it is, so new options take effect only after RemoveService.
  // RegisterServer calls RemoveService first for that reason.
  if (ServiceInstalled()) return true;
  const InstalledFiles files = InstalledFilePaths();
  if (!platform::EnsureDir(files.unit.parent_path())) {
    MessageBox("Couldn't open service manager");
    return false;
  }
  // The chain stops at its first failure, and files already written stay in place.
  if (!IsPlainPath(options.executable) ||
      !WriteFile(files.unit, FillTemplate(kUnitTemplate, options)) ||
      !WriteFile(files.policy, FillTemplate(kPolicyTemplate, options)) ||
      !WriteFile(files.systemActivation, FillTemplate(kSystemActivationTemplate, options)) ||
      !WriteFile(files.sysusers, FillTemplate(kSysusersTemplate, options)) ||
      !CreateServiceAccount(files.sysusers)) {
    MessageBox("Erstellen des Dienstes nicht möglich");
    return false;
  }
  // Automatic start: what "systemctl enable" does for a WantedBy= unit.
  std::error_code error;
  fs::create_directories(files.unitWantsLink.parent_path(), error);
  fs::remove(files.unitWantsLink, error);
  // The link target is relative, so it resolves inside the same root. Only the symlink's own error
  // decides, since earlier successful calls clear the error.
  fs::create_symlink(fs::path("..") / kUnitName, files.unitWantsLink, error);
  if (error) {
    MessageBox("Erstellen des Dienstes nicht möglich");
    return false;
  }
  // The client group is stored in the registry only after all files and the link are in place.
  if (platform::RegistrySetString(ClientGroupKey(), "ClientGroup", options.clientGroup) !=
      platform::kRegSuccess) {
    MessageBox("Erstellen des Dienstes nicht möglich");
    return false;
  }
  // systemd is reloaded so it sees the new unit; the unit is not started here.
  if (ManagesRealSystem()) RunSystemctl({"daemon-reload"});
  return true;
}

// The returned value is the writer's first failure so far, including failures from earlier writes.
long RegisterAppId(Writer& writer) {
  writer.Set(std::string("AppID\\") + kAppId, "", kServiceName);
  writer.Set("AppID\\OV_vidora_service.EXE", "AppID", kAppId);
  return writer.Result();
}

void RegisterClass(Writer& writer, const RegistrationOptions& options) {
  writer.Set(kProgId, "", kClassName);
  writer.Set(std::string(kProgId) + "\\CLSID", "", kClsid);
  writer.Set(kVersionIndependentProgId, "", kClassName);
  writer.Set(std::string(kVersionIndependentProgId) + "\\CLSID", "", kClsid);
  writer.Set(std::string(kVersionIndependentProgId) + "\\CurVer", "", kProgId);

  const std::string clsidKey = std::string("CLSID\\") + kClsid;
  writer.Note(DeleteTreeIfPresent(Hkcr(clsidKey)));  // replaced, never merged
  writer.Set(clsidKey, "", kClassName);
  writer.Set(clsidKey, "AppID", kAppId);
  writer.Set(clsidKey + "\\ProgID", "", kProgId);
  writer.Set(clsidKey + "\\VersionIndependentProgID", "", kVersionIndependentProgId);
  writer.CreateKey(clsidKey + "\\Programmable");
  // The server entry holds the executable's path as given in the options.
  writer.Set(clsidKey + "\\LocalServer32", "", options.executable.string());
  writer.Set(clsidKey + "\\TypeLib", "", kTypeLib);

  // The type library: on this system the interface description is the bus's
  // introspection data, so the entries only name the library and its interfaces.
  const std::string typeLibKey = std::string("TypeLib\\") + kTypeLib + "\\1.0";
  writer.Set(typeLibKey, "", "OV_vidora_service 1.0 Typbibliothek");
  writer.Set(typeLibKey + "\\FLAGS", "", "0");
  writer.Set(typeLibKey + "\\HELPDIR", "", options.executable.parent_path().string());
  // Both interfaces point at the same type library, at version 1.0.
  for (const auto& [iid, name] :
       {std::pair{kInterfaceIid, "IVidoraServer"}, std::pair{kEventsIid, "_IVidoraServerEvents"}}) {
    const std::string key = std::string("Interface\\") + iid;
    writer.Set(key, "", name);
    writer.Set(key + "\\TypeLib", "", kTypeLib);
    writer.Set(key + "\\TypeLib", "Version", "1.0");
  }
}

// Shared parent keys exist on a fresh system only because something registered
// below them; leave none behind that only our entries needed.
void RemoveIfEmpty(const std::string& path) {
  std::unique_ptr<RegistryKey> key;
  // A key that cannot be opened is left alone. Only a key with neither subkeys nor values is
  // deleted.
  if (RegistryKey::Open(Hkcr(path), key) != platform::kRegSuccess) return;
  if (key->SubkeyNames().empty() && key->ValueNames().empty()) {
    // The open handle is released before the key is deleted.
    key.reset();
    RegistryKey::DeleteTree(Hkcr(path));
  }
}

// Every deletion is attempted and the first failure is returned. The results of the parent-key
// cleanup are ignored.
long UnregisterClassAndTypeLib() {
  long first = platform::kRegSuccess;
  auto note = [&](long result) {
    if (result != platform::kRegSuccess && first == platform::kRegSuccess) first = result;
  };
  note(DeleteTreeIfPresent(Hkcr(kProgId)));
  note(DeleteTreeIfPresent(Hkcr(kVersionIndependentProgId)));
  note(DeleteTreeIfPresent(Hkcr(std::string("CLSID\\") + kClsid)));
  note(DeleteTreeIfPresent(Hkcr(std::string("TypeLib\\") + kTypeLib)));
  note(DeleteTreeIfPresent(Hkcr(std::string("Interface\\") + kInterfaceIid)));
  note(DeleteTreeIfPresent(Hkcr(std::string("Interface\\") + kEventsIid)));
  for (const char* parent : {"CLSID", "TypeLib", "Interface"}) RemoveIfEmpty(parent);
  return first;
}

// The AppID key itself stays (other registrations of the application may use
// it); what this program wrote into it goes.
long UnregisterAppId() {
  // The key for the executable name goes completely. From the AppID key only the two values
  // written for the service are removed.
  long first = DeleteTreeIfPresent(Hkcr("AppID\\OV_vidora_service.EXE"));
  const RegistryPath appIdKey = Hkcr(std::string("AppID\\") + kAppId);
  for (const char* name : {"LocalService", "ServiceParameters"}) {
    const long result = DeleteValueIfPresent(appIdKey, name);
    if (result != platform::kRegSuccess && first == platform::kRegSuccess) first = result;
  }
  return first;
}

}  // namespace

InstalledFiles InstalledFilePaths() {
  // All paths lie below Root. The session activation file goes to the session bus's services
  // directory, and the other files to the system locations.
  const fs::path root = platform::Root();
  InstalledFiles files;
  files.sessionActivation = root / "usr/share/dbus-1/services/com.orvanta.VidoraService1.service";
  files.unit = root / "etc/systemd/system" / kUnitName;
  files.unitWantsLink = root / "etc/systemd/system/multi-user.target.wants" / kUnitName;
  files.policy = root / "usr/share/dbus-1/system.d/com.orvanta.VidoraService1.conf";
  files.systemActivation =
      root / "usr/share/dbus-1/system-services/com.orvanta.VidoraService1.service";
  files.sysusers = root / "usr/lib/sysusers.d/ov_vidora_service.conf";
  return files;
}

std::string FillTemplate(std::string text, const RegistrationOptions& options) {
  auto replaceAll = [&text](std::string_view placeholder, const std::string& value) {
    for (std::size_t pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos + value.size())) {
      text.replace(pos, placeholder.size(), value);
    }
  };
  replaceAll("@EXECUTABLE@", options.executable.string());
  replaceAll("@CLIENT_GROUP@", options.clientGroup);
  return text;
}

// The order is: open the store, remove any installed service, write the AppID entries, and set or
// clear the service values. Then the class and type-library entries are written and the activation
// file is handled. Even a plain -RegServer removes a service installed earlier.
int RegisterServer(bool asService, const RegistrationOptions& options) {
  if (const long opened = OpenStore(); opened != platform::kRegSuccess) {
    return ExitCodeFor(opened);
  }
  if (!RemoveService()) return 1;

  Writer writer;
  RegisterAppId(writer);
  const RegistryPath appIdKey = Hkcr(std::string("AppID\\") + kAppId);
  std::unique_ptr<RegistryKey> key;
  if (const long opened = RegistryKey::Open(appIdKey, key); opened != platform::kRegSuccess) {
    return ExitCodeFor(opened);
  }
  // The result is ignored, so a missing value does not fail the registration.
  key->DeleteValue("LocalService");
  bool installed = true;
  if (asService) {
    // These results go into the same writer as the other registry writes.
    writer.Note(key->SetString("LocalService", kServiceName));
    writer.Note(key->SetString("ServiceParameters", "-Service"));
    installed = InstallService(options);
  }

  RegisterClass(writer, options);
  const InstalledFiles files = InstalledFilePaths();
  bool activationWritten = true;
  if (asService) {
    // The service answers on the system bus; a session server would be a second instance.
    RemoveFile(files.sessionActivation);
  } else if (!IsPlainPath(options.executable)) {
    MessageBox("the program's path cannot be used in a D-Bus activation file");
    activationWritten = false;
  } else {
    activationWritten =
        WriteFile(files.sessionActivation, FillTemplate(kSessionActivationTemplate, options));
  }

  // A registry failure decides the exit code first. File or service failures give 1 only when
  // every registry write succeeded.
  if (writer.Result() != platform::kRegSuccess) return ExitCodeFor(writer.Result());
  if (!installed || !activationWritten) return 1;
  std::printf("Registration successfull\n");
  std::fflush(stdout);
  return 0;
}

int UnregisterServer() {
  if (const long opened = OpenStore(); opened != platform::kRegSuccess) {
    return ExitCodeFor(opened);
  }
  // Every step runs whatever earlier ones returned. The first registry failure, checked in the
  // order AppID, classes, client group, sets the exit code; otherwise a file failure gives 1.
  long result = UnregisterAppId();
  const bool removed = RemoveService();
  const long classes = UnregisterClassAndTypeLib();
  if (result == platform::kRegSuccess) result = classes;
  const long group = DeleteValueIfPresent(ClientGroupKey(), "ClientGroup");
  if (result == platform::kRegSuccess) result = group;
  const bool sessionRemoved = RemoveFile(InstalledFilePaths().sessionActivation);
  if (result != platform::kRegSuccess) return ExitCodeFor(result);
  return removed && sessionRemoved ? 0 : 1;
}

}  // namespace service
