// Registry keys and values on the SQLite store.
#include "platform/registry.h"

#include <algorithm>
#include <cerrno>

#include <pwd.h>
#include <unistd.h>

#include "platform/paths.h"
#include "registry_store.h"

namespace platform {

namespace {

// The longest single key name that BuildChain accepts; a longer component makes the whole path
// invalid.
constexpr std::size_t kMaxKeyNameLength = 255;

// Folds A-Z by adding 32; in this file it compares hive names only.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// HKU\<sid>: a numeric uid, or a user name standing for its uid, so that "HKU\alice" and
// "HKU\1000" are one hive. Other texts (foreign SIDs) are kept as they are.
std::optional<std::string> NormalizeSid(std::string_view sid) {
  // A backslash would make the sid span more than one key name, and an empty sid names nothing.
  if (sid.empty() || sid.find('\\') != std::string_view::npos) return std::nullopt;
  if (std::all_of(sid.begin(), sid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Drops leading zeros so that "0042" and "42" name one hive; an all-zero text gives "0".
    std::size_t first = sid.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(sid.substr(first));
  }
  std::string name(sid);
  // getpwnam_r reports ERANGE when the buffer is too small, so the loop doubles it from 16 KiB
  // while it stays below 1 MiB.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // A known user name becomes its uid text; an unknown name is kept as written.
  if (found != nullptr) return std::to_string(found->pw_uid);
  return name;
}

// The chain of key names from the store's top level, e.g. {"HKU", "1000", "Software"}.
// The first `implicitCount` names stand for keys that always exist (a hive root; for
// HKCU also the account's own hive).
struct KeyChain {
  std::vector<std::string> names;
  // By default only the hive root key counts as implicit.
  std::size_t implicitCount = 1;
};

// Returns kRegInvalidParameter for an unknown hive, an unusable HKU sid or an overlong component.
// Example: HKCU with path "Software\\\\Vidora\\" under euid 1000 gives {"HKU", "1000", "Software",
// "Vidora"} with implicitCount 2.
long BuildChain(const RegistryPath& path, KeyChain& chain) {
  chain = KeyChain{};
  switch (path.hive) {
    case Hive::kCurrentUser:
      // HKCU is the HKU hive of the effective uid, so "HKCU\X" and "HKU\<uid>\X" reach the same
      // keys.
      chain.names = {"HKU", CurrentUserSid()};
      chain.implicitCount = 2;
      break;
    case Hive::kUsers: {
      auto sid = NormalizeSid(path.sid);
      if (!sid) return kRegInvalidParameter;
      chain.names = {"HKU", *sid};
      break;
    }
    case Hive::kClassesRoot:
      chain.names = {"HKCR"};
      break;
    case Hive::kLocalMachine:
      chain.names = {"HKLM"};
      break;
    default:
      return kRegInvalidParameter;
  }
  // Empty components (a trailing "\", a doubled one) are ignored.
  std::string_view rest = path.path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('\\');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty()) continue;
    if (part.size() > kMaxKeyNameLength) return kRegInvalidParameter;
    chain.names.emplace_back(part);
  }
  return kRegSuccess;
}

// kFind only looks; kCreateImplicit creates just the implicit names; kCreateAll creates every
// missing name.
enum class WalkMode { kFind, kCreateImplicit, kCreateAll };

// Runs inside a store body. On kRegFileNotFound, *missingAt is the index of the first
// missing name.
long Walk(RegistryStore& store, const KeyChain& chain, WalkMode mode, long long* id,
          std::size_t* missingAt = nullptr) {
  // Parent 0 stands for the store's top level, where the hive roots sit.
  long long current = 0;
  for (std::size_t i = 0; i < chain.names.size(); ++i) {
    // Each level is found by one lookup of its parent id and name.
    RegistryStore::Query find(store, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
    find.Bind(1, current).Bind(2, chain.names[i]);
    if (find.Step()) {
      current = find.Int(0);
      continue;
    }
    // Step gave no row: Failed tells a store error apart from a plain miss.
    if (find.Failed()) return kRegStoreError;
    bool create = mode == WalkMode::kCreateAll ||
                  (mode == WalkMode::kCreateImplicit && i < chain.implicitCount);
    if (!create) {
      if (missingAt != nullptr) *missingAt = i;
      return kRegFileNotFound;
    }
    RegistryStore::Query insert(store,
                                "INSERT INTO keys(parent, name) VALUES (?1, ?2) RETURNING id");
    insert.Bind(1, current).Bind(2, chain.names[i]);
    if (!insert.Step()) return kRegStoreError;
    current = insert.Int(0);
    insert.Run();
    if (insert.Failed()) return kRegStoreError;
  }
  *id = current;
  return kRegSuccess;
}

}  // namespace

// The first name is the hive, in short or long spelling and in any case. For HKU the next name is
// the sid, which must not be empty: "HKU\alice\Software" gives sid "alice" and path "Software".
// BuildChain turns the sid into a uid later.
std::optional<RegistryPath> ParseRegistryPath(std::string_view text) {
  std::size_t slash = text.find('\\');
  std::string_view hive = text.substr(0, slash);
  std::string_view rest =
      slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
  RegistryPath path;
  if (EqualsNoCase(hive, "HKCU") || EqualsNoCase(hive, "HKEY_CURRENT_USER")) {
    path.hive = Hive::kCurrentUser;
  } else if (EqualsNoCase(hive, "HKCR") || EqualsNoCase(hive, "HKEY_CLASSES_ROOT")) {
    path.hive = Hive::kClassesRoot;
  } else if (EqualsNoCase(hive, "HKLM") || EqualsNoCase(hive, "HKEY_LOCAL_MACHINE")) {
    path.hive = Hive::kLocalMachine;
  } else if (EqualsNoCase(hive, "HKU") || EqualsNoCase(hive, "HKEY_USERS")) {
    path.hive = Hive::kUsers;
    std::size_t end = rest.find('\\');
    path.sid = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (path.sid.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  path.path = std::string(rest);
  return path;
}

// The effective uid as decimal text, the same form that NormalizeSid gives a numeric sid.
std::string CurrentUserSid() { return std::to_string(geteuid()); }

RegistryKey::RegistryKey(RegistryPath path, long long id, std::shared_ptr<RegistryStore> store)
    : path_(std::move(path)), id_(id), store_(std::move(store)) {}

RegistryKey::~RegistryKey() = default;

long RegistryKey::Open(const RegistryPath& path, std::unique_ptr<RegistryKey>& out) {
  out.reset();
  KeyChain chain;
  long result = BuildChain(path, chain);
  if (result != kRegSuccess) return result;
  // Opening a hive root never fails, so that root may bring the store into being.
  bool root = chain.names.size() <= chain.implicitCount;
  auto store = RegistryStore::Acquire(RegistryFile(), root, &result);
  if (!store) return result;
  long long id = 0;
  std::size_t missingAt = 0;
  // The lookup runs in a read body, and missingAt records where the walk stopped.
  result = store->Read([&] { return Walk(*store, chain, WalkMode::kFind, &id, &missingAt); });
  // Only a miss among the implicit names leads to creation; a missing ordinary key stays
  // kRegFileNotFound.
  if (result == kRegFileNotFound && missingAt < chain.implicitCount) {
    // The account's own hive is made on first use, like a profile at first logon.
    result = store->Write([&] { return Walk(*store, chain, WalkMode::kCreateImplicit, &id); });
  }
  if (result != kRegSuccess) return result;
  // The key holds a share of the store for as long as it lives.
  out.reset(new RegistryKey(path, id, std::move(store)));
  return kRegSuccess;
}

long RegistryKey::Create(const RegistryPath& path, std::unique_ptr<RegistryKey>& out) {
  out.reset();
  KeyChain chain;
  long result = BuildChain(path, chain);
  if (result != kRegSuccess) return result;
  // Create passes true for every path, because it may have to create keys.
  auto store = RegistryStore::Acquire(RegistryFile(), true, &result);
  if (!store) return result;
  long long id = 0;
  // Most calls find the key: look first without taking the write lock.
  result = store->Read([&] { return Walk(*store, chain, WalkMode::kFind, &id); });
  // kCreateAll reuses any name that already exists, so a key that another caller created between
  // the read and the write is simply found.
  if (result == kRegFileNotFound) {
    result = store->Write([&] { return Walk(*store, chain, WalkMode::kCreateAll, &id); });
  }
  if (result != kRegSuccess) return result;
  out.reset(new RegistryKey(path, id, std::move(store)));
  return kRegSuccess;
}

long RegistryKey::DeleteTree(const RegistryPath& path) {
  KeyChain chain;
  long result = BuildChain(path, chain);
  if (result != kRegSuccess) return result;
  // Passes false here, unlike Create.
  auto store = RegistryStore::Acquire(RegistryFile(), false, &result);
  if (!store) return result;
  // The lookup and both deletes run in one write body.
  return store->Write([&]() -> long {
    long long id = 0;
    std::size_t missingAt = 0;
    long found = Walk(*store, chain, WalkMode::kFind, &id, &missingAt);
    // A hive root that has no row yet counts as already deleted.
    if (found == kRegFileNotFound && chain.names.size() <= chain.implicitCount) {
      return kRegSuccess;  // an empty hive root: nothing to delete
    }
    if (found != kRegSuccess) return found;
    // The recursive query gathers the key's id and the ids of all its descendants; their values go
    // first, then the keys.
    RegistryStore::Query values(*store,
                                "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
                                "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
                                "DELETE FROM vals WHERE key IN (SELECT id FROM tree)");
    if (!values.Bind(1, id).Run()) return kRegStoreError;
    // Hive roots stay: deleting HKLM empties it.
    RegistryStore::Query keys(*store,
                              "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
                              "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
                              "DELETE FROM keys WHERE id IN (SELECT id FROM tree) AND parent != 0");
    // parent != 0 leaves the top-level keys, the hive roots, in place.
    if (!keys.Bind(1, id).Run()) return kRegStoreError;
    return kRegSuccess;
  });
}

namespace {

// One value read; kRegFileNotFound when it is missing.
long ReadValue(RegistryStore& store, long long key, std::string_view name,
               std::optional<std::string>& value) {
  // Reset first, so that a miss or an error leaves no value behind.
  value.reset();
  return store.Read([&]() -> long {
    RegistryStore::Query query(store, "SELECT data FROM vals WHERE key = ?1 AND name = ?2");
    query.Bind(1, key).Bind(2, name);
    if (query.Step()) {
      value = query.Text(0);
      return kRegSuccess;
    }
    // No row means a store error if the query failed, and a missing value otherwise.
    return query.Failed() ? kRegStoreError : kRegFileNotFound;
  });
}

}  // namespace

// The result code is dropped: a missing value and a store error both give nothing.
std::optional<std::string> RegistryKey::GetString(std::string_view name) const {
  std::optional<std::string> value;
  ReadValue(*store_, id_, name, value);
  return value;
}

// needed receives the length including the terminator, and a null buffer only asks for that size.
// Example: "abc" needs 4; with bufferSize 3 the call returns kRegMoreData and leaves buffer[0] at
// '\0'.
long RegistryKey::QueryString(std::string_view name, char* buffer, std::size_t bufferSize,
                              std::size_t* needed) const {
  std::optional<std::string> value;
  long result = ReadValue(*store_, id_, name, value);
  if (result != kRegSuccess) return result;
  std::size_t size = value->size() + 1;
  if (needed != nullptr) *needed = size;
  if (buffer == nullptr) return kRegSuccess;  // a size query
  if (bufferSize < size) {
    if (bufferSize > 0) buffer[0] = '\0';
    return kRegMoreData;
  }
  std::copy(value->begin(), value->end(), buffer);
  buffer[value->size()] = '\0';
  return kRegSuccess;
}

// Widens each byte to one char16_t without decoding, so only ASCII text keeps its characters. With
// a null buffer it returns just the read result and reports no size.
long RegistryKey::QueryWString(std::string_view name, char16_t* buffer,
                               std::size_t bufferBytes) const {
  std::optional<std::string> value;
  long result = ReadValue(*store_, id_, name, value);
  if (result != kRegSuccess || buffer == nullptr) return result;
  // Odd byte counts round down: 7 bytes give 3 units, one too few for "abc" and its terminator.
  std::size_t units = bufferBytes / sizeof(char16_t);
  if (units < value->size() + 1) {
    if (units > 0) buffer[0] = u'\0';
    return kRegMoreData;
  }
  for (std::size_t i = 0; i < value->size(); ++i) {
    buffer[i] = static_cast<char16_t>(static_cast<unsigned char>((*value)[i]));
  }
  buffer[value->size()] = u'\0';
  return kRegSuccess;
}

long RegistryKey::SetString(std::string_view name, std::string_view value) {
  return store_->Write([&]() -> long {
    // Checks that the key row still exists, since another handle may have deleted its tree; a
    // vanished key gives kRegFileNotFound.
    RegistryStore::Query exists(*store_, "SELECT 1 FROM keys WHERE id = ?1");
    if (!exists.Bind(1, id_).Step()) return exists.Failed() ? kRegStoreError : kRegFileNotFound;
    // The name keeps the spelling of its first creation.
    RegistryStore::Query upsert(*store_,
                                "INSERT INTO vals(key, name, data) VALUES (?1, ?2, ?3) "
                                "ON CONFLICT(key, name) DO UPDATE SET data = excluded.data");
    if (!upsert.Bind(1, id_).Bind(2, name).Bind(3, value).Run()) return kRegStoreError;
    return kRegSuccess;
  });
}

long RegistryKey::DeleteValue(std::string_view name) {
  return store_->Write([&]() -> long {
    RegistryStore::Query erase(*store_, "DELETE FROM vals WHERE key = ?1 AND name = ?2");
    if (!erase.Bind(1, id_).Bind(2, name).Run()) return kRegStoreError;
    // Changes counts the rows that the delete removed; zero means there was no such value.
    return store_->Changes() > 0 ? kRegSuccess : kRegFileNotFound;
  });
}

// A store error gives an empty or partial list; the list is cleared at the start of the body, so
// each run of it begins empty.
std::vector<std::string> RegistryKey::ValueNames() const {
  std::vector<std::string> names;
  store_->Read([&]() -> long {
    names.clear();
    RegistryStore::Query query(*store_, "SELECT name FROM vals WHERE key = ?1 ORDER BY name");
    query.Bind(1, id_);
    while (query.Step()) names.push_back(query.Text(0));
    return kRegSuccess;
  });
  return names;
}

// Lists the direct children only, sorted by name.
std::vector<std::string> RegistryKey::SubkeyNames() const {
  std::vector<std::string> names;
  store_->Read([&]() -> long {
    names.clear();
    RegistryStore::Query query(*store_, "SELECT name FROM keys WHERE parent = ?1 ORDER BY name");
    query.Bind(1, id_);
    while (query.Step()) names.push_back(query.Text(0));
    return kRegSuccess;
  });
  return names;
}

std::vector<std::pair<std::string, std::string>> RegistryKey::Values() const {
  std::vector<std::pair<std::string, std::string>> values;
  store_->Read([&]() -> long {
    values.clear();
    RegistryStore::Query query(*store_, "SELECT name, data FROM vals WHERE key = ?1 ORDER BY name");
    query.Bind(1, id_);
    while (query.Step()) values.emplace_back(query.Text(0), query.Text(1));
    return kRegSuccess;
  });
  return values;
}

// Uses Open, not Create, so reading a value never creates a missing key.
std::optional<std::string> RegistryGetString(const RegistryPath& key, std::string_view name) {
  std::unique_ptr<RegistryKey> opened;
  if (RegistryKey::Open(key, opened) != kRegSuccess) return std::nullopt;
  return opened->GetString(name);
}

// Create makes any missing keys on the path before the value is written.
long RegistrySetString(const RegistryPath& key, std::string_view name, std::string_view value) {
  std::unique_ptr<RegistryKey> opened;
  long result = RegistryKey::Create(key, opened);
  if (result != kRegSuccess) return result;
  return opened->SetString(name, value);
}

}  // namespace platform
