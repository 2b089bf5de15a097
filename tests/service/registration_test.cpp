// Registration and removal below a private root.
#include "service/registration.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "test_root.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using platform::Hive;
using platform::RegistryPath;

// Reads a string value under the classes-root hive. The name defaults to empty, which these tests
// use for the key's own value, and nullopt means the value is absent.
std::optional<std::string> Hkcr(const std::string& key, const std::string& name = "") {
  return platform::RegistryGetString(RegistryPath{Hive::kClassesRoot, "", key}, name);
}

bool KeyExists(const std::string& key) {
  std::unique_ptr<platform::RegistryKey> opened;
  // Only the key's presence is tested, so a key that holds no values, such as Programmable, still
  // counts when Open succeeds.
  return platform::RegistryKey::Open(RegistryPath{Hive::kClassesRoot, "", key}, opened) ==
         platform::kRegSuccess;
}

// A file that cannot be opened yields empty text, so later find() checks on it fail instead of
// throwing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char* kClsidKey = "CLSID\\{C3B7D2A1-6E58-4F09-9D34-1A8E5C7B0D62}";
constexpr const char* kAppIdKey = "AppID\\{5A1C0E37-2D94-4B6F-A8E1-73C90D2B6F15}";

class RegistrationTest : public TempRoot {
 protected:
  // An executable path without blanks and the group "scanner". Single tests overwrite these fields
  // to try other values.
  RegistrationOptions options_{"/usr/lib/orvanta/ov_vidora_service", "scanner"};
};

// A plain server (false) writes the class, ProgID and AppID entries and a session-bus activation
// file. It writes no LocalService value, unit or policy file.
TEST_F(RegistrationTest, PlainServerWritesClassEntriesAndSessionActivation) {
  ASSERT_EQ(RegisterServer(false, options_), 0);
  EXPECT_EQ(Hkcr(kAppIdKey), "OV_vidora_service");
  EXPECT_EQ(Hkcr("AppID\\OV_vidora_service.EXE", "AppID"),
            "{5A1C0E37-2D94-4B6F-A8E1-73C90D2B6F15}");
  EXPECT_EQ(Hkcr("OV_vidora_service.VidoraServer.1"), "VidoraServer Class");
  EXPECT_EQ(Hkcr("OV_vidora_service.VidoraServer.1\\CLSID"),
            "{C3B7D2A1-6E58-4F09-9D34-1A8E5C7B0D62}");
  EXPECT_EQ(Hkcr("OV_vidora_service.VidoraServer\\CurVer"), "OV_vidora_service.VidoraServer.1");
  EXPECT_EQ(Hkcr(kClsidKey), "VidoraServer Class");
  EXPECT_EQ(Hkcr(kClsidKey, "AppID"), "{5A1C0E37-2D94-4B6F-A8E1-73C90D2B6F15}");
  EXPECT_EQ(Hkcr(std::string(kClsidKey) + "\\ProgID"), "OV_vidora_service.VidoraServer.1");
  EXPECT_EQ(Hkcr(std::string(kClsidKey) + "\\VersionIndependentProgID"),
            "OV_vidora_service.VidoraServer");
  EXPECT_TRUE(KeyExists(std::string(kClsidKey) + "\\Programmable"));
  // LocalServer32 holds the bare executable path, with no arguments appended.
  EXPECT_EQ(Hkcr(std::string(kClsidKey) + "\\LocalServer32"), options_.executable.string());
  EXPECT_EQ(Hkcr(std::string(kClsidKey) + "\\TypeLib"), "{E4F1A902-5B3C-4D7E-8A61-0C2D9B7E3F48}");
  EXPECT_EQ(Hkcr(kAppIdKey, "LocalService"), std::nullopt);

  const InstalledFiles files = InstalledFilePaths();
  EXPECT_NE(ReadFile(files.sessionActivation).find("Exec=/usr/lib/orvanta/ov_vidora_service"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(files.unit));
  EXPECT_FALSE(fs::exists(files.policy));
}

// Registering as a service over an existing plain server must switch modes. It adds LocalService
// and ServiceParameters, removes the session activation file, and writes the unit, its wants link,
// the bus policy and the system activation file. The client group also goes into a local-machine
// value.
TEST_F(RegistrationTest, ServiceInstallsUnitPolicyAndActivation) {
  options_.clientGroup = "lpadmin";
  ASSERT_EQ(RegisterServer(false, options_), 0);  // a plain server first ...
  ASSERT_EQ(RegisterServer(true, options_), 0);   // ... then the service replaces it
  EXPECT_EQ(Hkcr(kAppIdKey, "LocalService"), "OV_vidora_service");
  EXPECT_EQ(Hkcr(kAppIdKey, "ServiceParameters"), "-Service");

  const InstalledFiles files = InstalledFilePaths();
  EXPECT_FALSE(fs::exists(files.sessionActivation));
  const std::string unit = ReadFile(files.unit);
  for (const char* line :
       {"Type=notify", "Requires=dbus.service", "After=dbus.service",
        "ExecStart=/usr/lib/orvanta/ov_vidora_service", "WantedBy=multi-user.target"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(fs::is_symlink(files.unitWantsLink));
  // is_symlink looks at the link itself, while exists follows it, so this line also proves the
  // link's target is present.
  EXPECT_TRUE(fs::exists(files.unitWantsLink));  // the link resolves to the unit
  const std::string policy = ReadFile(files.policy);
  EXPECT_NE(policy.find("<policy group=\"lpadmin\">"), std::string::npos);
  EXPECT_NE(policy.find("<allow own=\"com.orvanta.VidoraService1\"/>"), std::string::npos);
  EXPECT_NE(ReadFile(files.systemActivation).find("SystemdService=ov_vidora_service.service"),
            std::string::npos);
  EXPECT_EQ(
      platform::RegistryGetString(
          RegistryPath{Hive::kLocalMachine, "", "SOFTWARE\\Orvanta\\VidoraService"}, "ClientGroup"),
      "lpadmin");
}

// The keys and values written for the service are removed, but the AppID key keeps its own value.
// Every installed file goes too.
TEST_F(RegistrationTest, UnregisterRemovesEverythingButTheAppIdKey) {
  ASSERT_EQ(RegisterServer(true, options_), 0);
  ASSERT_EQ(UnregisterServer(), 0);
  for (const std::string& key :
       {std::string("AppID\\OV_vidora_service.EXE"), std::string("OV_vidora_service.VidoraServer"),
        std::string("OV_vidora_service.VidoraServer.1"), std::string(kClsidKey),
        std::string("TypeLib\\{E4F1A902-5B3C-4D7E-8A61-0C2D9B7E3F48}"),
        std::string("Interface\\{7D2E9C41-0A3B-4E85-B6F2-95C1D04E8A73}")}) {
    EXPECT_FALSE(KeyExists(key)) << key;
  }
  EXPECT_EQ(Hkcr(kAppIdKey), "OV_vidora_service");
  EXPECT_EQ(Hkcr(kAppIdKey, "LocalService"), std::nullopt);
  EXPECT_EQ(Hkcr(kAppIdKey, "ServiceParameters"), std::nullopt);
  const InstalledFiles files = InstalledFilePaths();
  for (const auto& file : {files.sessionActivation, files.unit, files.unitWantsLink, files.policy,
                           files.systemActivation}) {
    // symlink_status is used so that a wants link left dangling would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
  }
  // A second unregister finds nothing to remove and still reports 0.
  EXPECT_EQ(UnregisterServer(), 0);  // nothing left to remove is no error
}

// A blank in the executable path is refused in both modes. Neither the unit nor the session
// activation file is written.
TEST_F(RegistrationTest, ExecutablePathThatWouldNeedQuotingIsRefused) {
  options_.executable = "/opt/my dir/ov_vidora_service";
  EXPECT_NE(RegisterServer(true, options_), 0);
  EXPECT_FALSE(fs::exists(InstalledFilePaths().unit));
  EXPECT_NE(RegisterServer(false, options_), 0);
  EXPECT_FALSE(fs::exists(InstalledFilePaths().sessionActivation));
}

}  // namespace
}  // namespace service
