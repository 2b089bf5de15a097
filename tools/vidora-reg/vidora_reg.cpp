// vidora-reg: get, set, delete and list values of the registry store.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/paths.h"
#include "platform/registry.h"

namespace {

// A command-line tool over the registry store. It parses the key path once, then picks a branch by
// command name and argument count. Each branch opens, creates or deletes a key through
// platform::RegistryKey and prints what it reads to stdout. Any result other than kRegSuccess goes
// through Failure, which turns it into an exit status and a message on stderr. Exit statuses are 0
// on success, 1 when a key or value is not found, 2 for bad usage and 3 for any other failure.
constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 3;

// Goes to stderr on bad usage (through Usage) and to stdout, followed by kHelp, for --help or -h.
constexpr const char* kUsage =
    "usage: vidora-reg get KEY NAME\n"
    "       vidora-reg set KEY NAME VALUE [NAME VALUE]...\n"
    "       vidora-reg delete KEY [NAME]\n"
    "       vidora-reg list KEY\n"
    "       vidora-reg --help\n";

constexpr const char* kHelp =
    "\n"
    "Reads and writes the registry store of the document camera service.\n"
    "\n"
    "KEY begins with a hive: HKCU (HKEY_CURRENT_USER, the hive of the calling account),\n"
    "HKU\\SID (HKEY_USERS; SID is a numeric user id or a user name), HKCR\n"
    "(HKEY_CLASSES_ROOT) or HKLM (HKEY_LOCAL_MACHINE), followed by \"\\\"-separated key\n"
    "names, e.g. 'HKCU\\Software\\Orvanta\\vidora6'. Key and value names ignore case.\n"
    "An empty NAME ('') is the key's default value.\n"
    "\n"
    "  get KEY NAME          print the value followed by a newline\n"
    "  set KEY NAME VALUE    store a string value, creating the key and its parents;\n"
    "                        further NAME VALUE pairs are stored one after another,\n"
    "                        each on its own (the first failure stops)\n"
    "  delete KEY            delete the key with all its values and subkeys\n"
    "  delete KEY NAME       delete one value\n"
    "  list KEY              one line NAME=VALUE per value (sorted, ignoring case),\n"
    "                        then one line NAME\\ per subkey; the default value is\n"
    "                        listed with an empty name\n"
    "\n"
    "The store is $VIDORA_ROOT/var/lib/orvanta/registry.sqlite3.\n"
    "\n"
    "Exit status: 0 success, 1 key or value not found, 2 bad usage,\n"
    "3 the store could not be used (damaged, not accessible) or another failure.\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// Checks not-found first, so it alone gets exit 1 and a short message. Every other code gives exit
// 3, and its message names the store file. A code not listed below keeps the generic reason
// "failed".
int Failure(long result, const std::string& what) {
  if (result == platform::kRegFileNotFound) {
    std::fprintf(stderr, "vidora-reg: %s not found\n", what.c_str());
    return kExitNotFound;
  }
  const char* reason = "failed";
  if (result == platform::kRegAccessDenied) reason = "access denied";
  if (result == platform::kRegStoreError) reason = "registry store unusable";
  if (result == platform::kRegInvalidParameter) reason = "invalid key";
  std::fprintf(stderr, "vidora-reg: %s: %s (%s)\n", what.c_str(), reason,
               platform::RegistryFile().c_str());
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is recognised only as the sole argument. With any other argument count the word is
  // treated as a command or a key.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (argc < 3) return Usage();
  std::string_view command = argv[1];
  std::string keyText = argv[2];
  // The key is parsed before the command is checked, so an unknown command given with a bad key
  // reports the key problem first.
  auto path = platform::ParseRegistryPath(keyText);
  if (!path) {
    std::fprintf(stderr, "vidora-reg: '%s' does not begin with HKCU, HKU\\SID, HKCR or HKLM\n",
                 keyText.c_str());
    return Usage();
  }

  // Filled through the out-parameter of Open or Create. It is dereferenced only after that call
  // returned kRegSuccess.
  std::unique_ptr<platform::RegistryKey> key;
  if (command == "get" && argc == 4) {
    long result = platform::RegistryKey::Open(*path, key);
    if (result != platform::kRegSuccess) return Failure(result, "key " + keyText);
    // QueryString runs first with no buffer and size 0, and only its result code is used.
    // GetString is called only when that probe succeeds.
    std::size_t needed = 0;
    result = key->QueryString(argv[3], nullptr, 0, &needed);
    auto value = result == platform::kRegSuccess ? key->GetString(argv[3]) : std::nullopt;
    if (!value) {
      // A successful probe followed by an empty GetString result is still reported as not found
      // (exit 1), not as a generic failure.
      if (result == platform::kRegSuccess) result = platform::kRegFileNotFound;
      return Failure(result, std::string("value ") + argv[3]);
    }
    // Writes exactly size() bytes rather than stopping at a terminator, then adds one newline.
    std::fwrite(value->data(), 1, value->size(), stdout);
    std::fputc('\n', stdout);
    return kExitOk;
  }
  // Needs NAME VALUE pairs after KEY: argc 5 is one pair and argc 7 is two pairs. An unpaired argc
  // such as 6 falls through to Usage.
  if (command == "set" && argc >= 5 && (argc - 3) % 2 == 0) {
    long result = platform::RegistryKey::Create(*path, key);
    // The loop also stops before the first SetString if Create failed, so key is never used when
    // null. Pairs stored before a failure stay stored.
    for (int i = 3; i < argc && result == platform::kRegSuccess; i += 2) {
      result = key->SetString(argv[i], argv[i + 1]);
    }
    if (result != platform::kRegSuccess) return Failure(result, "key " + keyText);
    return kExitOk;
  }
  if (command == "delete" && argc == 3) {
    // Works on the path directly, without opening the key first.
    long result = platform::RegistryKey::DeleteTree(*path);
    if (result != platform::kRegSuccess) return Failure(result, "key " + keyText);
    return kExitOk;
  }
  if (command == "delete" && argc == 4) {
    // The key must open before the value can be deleted. A missing key and a missing value both
    // give exit 1, with different messages.
    long result = platform::RegistryKey::Open(*path, key);
    if (result != platform::kRegSuccess) return Failure(result, "key " + keyText);
    result = key->DeleteValue(argv[3]);
    if (result != platform::kRegSuccess) return Failure(result, std::string("value ") + argv[3]);
    return kExitOk;
  }
  if (command == "list" && argc == 3) {
    long result = platform::RegistryKey::Open(*path, key);
    if (result != platform::kRegSuccess) return Failure(result, "key " + keyText);
    // All values are printed first, then all subkeys, each subkey name ending in a backslash so
    // the two kinds can be told apart.
    for (const auto& [name, value] : key->Values()) {
      std::printf("%s=%s\n", name.c_str(), value.c_str());
    }
    for (const auto& name : key->SubkeyNames()) std::printf("%s\\\n", name.c_str());
    return kExitOk;
  }
  // Reached for an unknown command or a known command with the wrong argument count.
  return Usage();
}
