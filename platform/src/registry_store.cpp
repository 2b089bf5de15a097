// SQLite connections to registry files: opening, schema, transactions with retries.
#include "registry_store.h"

#include <chrono>
#include <map>
#include <thread>

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/debug.h"
#include "platform/mutex.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Each statement waits this long for another process's lock before SQLite gives up...
constexpr int kBusyTimeoutMs = 5000;
// ...and a whole operation is retried until this much time has passed.
constexpr auto kRetryLimit = std::chrono::seconds(60);

// Keys form a tree through parent ids, with the three root keys under parent 0. Names compare
// without regard to case, and UNIQUE(parent, name) allows one child of each name. Values are keyed
// by (key, name) with no separate rowid. INSERT OR IGNORE lets the script run again on an existing
// file without duplicating the roots.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, name)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO keys(parent, name) VALUES (0, 'HKCR'), (0, 'HKLM'), (0, 'HKU');";

// Masking with 0xff reduces an extended result code to its primary code. For example,
// SQLITE_BUSY_SNAPSHOT (517) becomes 5, SQLITE_BUSY, so it counts as busy too.
bool IsBusy(int rc) {
  rc &= 0xff;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// Only read-only, permission and authorization failures become access denied. Every other code
// becomes kRegStoreError, including a busy code that outlasted the retry deadline.
long MapError(int rc) {
  rc &= 0xff;
  if (rc == SQLITE_READONLY || rc == SQLITE_PERM || rc == SQLITE_AUTH) return kRegAccessDenied;
  return kRegStoreError;
}

// Backoff waits 5, 10, 15, 20 and 25 ms for attempts 0 to 4, then a flat 50 ms for every later
// attempt.
void Pause(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 5 ? 5 * (attempt + 1) : 50));
}

// Connections are never closed: worker threads that outlive main() may still use them,
// and closing a connection to a file that was replaced at the same path would let SQLite
// remove the new file's journal by name. Stale connections are parked here.
struct Cache {
  // Guards both containers below, and is held across the fork handlers.
  platform::Mutex lock;
  // The current connection for each path string.
  std::map<std::string, std::shared_ptr<RegistryStore>> stores;
  // Entries replaced in stores are moved here and only ever appended. Their destructors therefore
  // never run, and callers that still hold them keep a working connection.
  std::vector<std::shared_ptr<RegistryStore>> retired;
};

// The cache is heap-allocated and never freed, so it survives static destruction. The lambda runs
// once, thread-safely, as a function-local static initializer, so the fork handlers are registered
// exactly once.
Cache& TheCache() {
  static Cache* cache = [] {
    auto* created = new Cache;
    // A fork() while another thread holds the cache lock would leave the child stuck.
    // The lock is taken in one handler and released in the others, which the analysis
    // cannot follow.
    pthread_atfork([]() VIDORA_NO_THREAD_SAFETY_ANALYSIS { TheCache().lock.lock(); },
                   []() VIDORA_NO_THREAD_SAFETY_ANALYSIS { TheCache().lock.unlock(); },
                   []() VIDORA_NO_THREAD_SAFETY_ANALYSIS { TheCache().lock.unlock(); });
    return created;
  }();
  return *cache;
}

// Reruns the whole SQL text while it fails with a busy or locked code, until 60 seconds have
// passed. Each individual sqlite3_exec call already waits up to kBusyTimeoutMs inside SQLite.
// Returns the last result code.
int ExecWithRetry(sqlite3* db, const char* sql) {
  auto deadline = Clock::now() + kRetryLimit;
  for (int attempt = 0;; ++attempt) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (!IsBusy(rc) || Clock::now() >= deadline) return rc;
    Pause(attempt);
  }
}

}  // namespace

// The pid recorded here lets the destructor and Acquire tell a forked child from the process that
// opened the connection.
RegistryStore::RegistryStore(sqlite3* db, dev_t device, ino_t inode)
    : db_(db), device_(device), inode_(inode), pid_(getpid()) {}

// Statements are finalized in any process. The connection itself is closed only by the process
// that opened it, so a child holding an inherited copy leaves the parent's connection alone.
RegistryStore::~RegistryStore() {
  for (auto& entry : statements_) sqlite3_finalize(entry.second);
  if (pid_ == getpid()) sqlite3_close_v2(db_);
}

// Opens read-write (creating the file when asked), falling back to read-only. It then sets the
// busy timeout, switches writable files to WAL, and creates the schema if it is missing. *out is
// non-null only when the result is kRegSuccess. NOMUTEX is used because lock_ in each store
// serializes use of the connection.
long RegistryStore::OpenConnection(const std::filesystem::path& file, bool create, sqlite3** out) {
  *out = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A store owned by another account can still be read.
    sqlite3_close_v2(db);
    db = nullptr;
    rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  if (rc != SQLITE_OK) {
    DebugOutput("registry: cannot open " + file.string() + ": " + sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return MapError(rc);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);

  // A file can be read-only either because of the fallback open or because of the file's own
  // permissions.
  bool readOnly = sqlite3_db_readonly(db, "main") == 1;
  rc = SQLITE_OK;
  // Setting the journal mode writes to the file, so it is skipped when the file is read-only.
  if (!readOnly) rc = ExecWithRetry(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  bool hasSchema = false;
  if (rc == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    // Checking for vals alone is enough because the schema is created in one transaction, so
    // either both tables exist or neither does.
    rc = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='vals'",
                            -1, &check, nullptr);
    if (rc == SQLITE_OK) {
      int step = sqlite3_step(check);
      hasSchema = step == SQLITE_ROW;
      // A step error, such as a file that is not a database, is carried forward in rc and ends in
      // the unusable branch below.
      if (step != SQLITE_ROW && step != SQLITE_DONE) rc = step;
    }
    sqlite3_finalize(check);
  }
  if (rc == SQLITE_OK && !hasSchema) {
    // A read-only file without tables cannot be initialized, so this case maps to
    // kRegAccessDenied.
    if (readOnly) {
      rc = SQLITE_READONLY;
    } else {
      std::string init = std::string("BEGIN IMMEDIATE;") + kSchema + "COMMIT;";
      rc = ExecWithRetry(db, init.c_str());
      // Ends any transaction that BEGIN IMMEDIATE opened. The result is ignored because no
      // transaction may be open.
      if (rc != SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  if (rc != SQLITE_OK) {
    // A damaged or foreign file ends here (SQLITE_NOTADB, SQLITE_CORRUPT).
    DebugOutput("registry: store " + file.string() + " unusable: " + sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return MapError(rc);
  }
  *out = db;
  return kRegSuccess;
}

// The whole lookup runs under the cache lock, so two threads never open the same path at once. A
// cached store is reused only when the file exists and still has the same device and inode, and
// the process is the same one. If the file was deleted and recreated, the new inode differs, the
// old entry is retired, and a new connection is opened.
std::shared_ptr<RegistryStore> RegistryStore::Acquire(const std::filesystem::path& file,
                                                      bool create, long* result) {
  Cache& cache = TheCache();
  platform::MutexLocker guard(cache.lock);
  std::string key = file.string();
  struct stat info {};
  bool exists = ::stat(key.c_str(), &info) == 0;
  if (!exists && !create) {
    *result = kRegFileNotFound;
    return nullptr;
  }
  auto it = cache.stores.find(key);
  if (it != cache.stores.end()) {
    const RegistryStore& store = *it->second;
    // A cached entry whose file has vanished fails the exists test and is replaced.
    if (exists && store.pid_ == getpid() && store.device_ == info.st_dev &&
        store.inode_ == info.st_ino) {
      *result = kRegSuccess;
      return it->second;
    }
    // The entry is moved to retired rather than dropped, so its destructor does not close the
    // connection.
    cache.retired.push_back(std::move(it->second));
    cache.stores.erase(it);
  }
  // Folders are made only when the file is missing, which here implies create is true.
  if (!exists && !EnsureDir(file.parent_path())) {
    DebugOutput("registry: cannot create the folder of " + key);
    *result = kRegStoreError;
    return nullptr;
  }
  sqlite3* db = nullptr;
  *result = OpenConnection(file, create, &db);
  // OpenConnection has already put its failure code in *result.
  if (db == nullptr) return nullptr;
  // Stat is called again to record the identity of the file SQLite actually opened or created,
  // which the first stat may not have seen.
  if (::stat(key.c_str(), &info) != 0) {
    sqlite3_close_v2(db);
    *result = kRegStoreError;
    return nullptr;
  }
  // Readable by monitor programs of other accounts, writable by the owner only; SQLite's
  // own mode is cut by the umask.
  if (!exists) ::chmod(key.c_str(), 0644);
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<RegistryStore> store(new RegistryStore(db, info.st_dev, info.st_ino));
  cache.stores.emplace(key, store);
  *result = kRegSuccess;
  return store;
}

long RegistryStore::Read(const std::function<long()>& body) { return Run(body, false); }
long RegistryStore::Write(const std::function<long()>& body) { return Run(body, true); }

// lock_ is held for every attempt, so a body never runs alongside another user of this connection.
// Write takes the write lock up front with BEGIN IMMEDIATE, so a busy error comes at BEGIN rather
// than partway through the body. Query methods record the first SQLite failure in error_. The
// body's own return value is passed back unchanged whenever error_ stays SQLITE_OK.
long RegistryStore::Run(const std::function<long()>& body, bool write) {
  platform::MutexLocker guard(lock_);
  auto deadline = Clock::now() + kRetryLimit;
  for (int attempt = 0;; ++attempt) {
    // Cleared on each attempt, so an error from an earlier attempt does not block the Step calls
    // of this one.
    error_ = SQLITE_OK;
    if (write) {
      int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) Record(rc);
    }
    // This value is only used if BEGIN failed and the body never ran.
    long result = kRegStoreError;
    if (error_ == SQLITE_OK) {
      result = body();
      if (write && error_ == SQLITE_OK) {
        // COMMIT can meet a busy reader while checkpointing; the transaction stays open.
        int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        // The COMMIT retries share the whole operation's deadline, not a fresh one.
        for (int commitTry = 0; IsBusy(rc) && Clock::now() < deadline; ++commitTry) {
          Pause(commitTry);
          rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        }
        if (rc != SQLITE_OK) Record(rc);
      }
    }
    if (error_ == SQLITE_OK) return result;
    // A zero return means a transaction is still open, because the body or COMMIT failed. When
    // SQLite has already rolled back by itself, the ROLLBACK is skipped.
    if (write && !sqlite3_get_autocommit(db_)) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // On a busy failure the whole body runs again from the start, so it must produce the same
    // effect when repeated.
    if (IsBusy(error_) && Clock::now() < deadline) {
      Pause(attempt);
      continue;
    }
    DebugOutput(std::string("registry: ") + sqlite3_errstr(error_) + " (" + sqlite3_errmsg(db_) +
                ")");
    return MapError(error_);
  }
}

// Keeps only the first failure, because later ones usually follow from it.
void RegistryStore::Record(int rc) {
  if (error_ == SQLITE_OK) error_ = rc;
}

int RegistryStore::Changes() const { return sqlite3_changes(db_); }

// The cache is keyed by the pointer value of sql, not its text. The string must therefore live as
// long as the store, and two equal strings at different addresses get separate entries. The lookup
// is a linear scan. A prepare failure is recorded and null is returned, which makes the Query
// report Failed.
sqlite3_stmt* RegistryStore::Statement(const char* sql) {
  for (auto& entry : statements_) {
    if (entry.first == sql) return entry.second;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Record(rc);
    return nullptr;
  }
  statements_.emplace_back(sql, stmt);
  return stmt;
}

RegistryStore::Query::Query(RegistryStore& store, const char* sql)
    : store_(store), stmt_(store.Statement(sql)) {}

// Reset and clear the statement so the next Query with the same sql starts without old bindings.
// Because a statement is shared per store, two Queries on the same sql must not be live at the
// same time.
RegistryStore::Query::~Query() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

RegistryStore::Query& RegistryStore::Query::Bind(int index, std::int64_t value) {
  if (stmt_ != nullptr) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) store_.Record(rc);
  }
  return *this;
}

RegistryStore::Query& RegistryStore::Query::Bind(int index, std::string_view text) {
  if (stmt_ != nullptr) {
    // Bound, never spliced into the SQL: names and data are arbitrary bytes.
    int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) store_.Record(rc);
  }
  return *this;
}

bool RegistryStore::Query::Step() {
  // Once any statement in the body has failed, later steps do nothing, so the body cannot continue
  // on a half-failed transaction.
  if (stmt_ == nullptr || store_.error_ != SQLITE_OK) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) store_.Record(rc);
  return false;
}

// Steps through and discards any rows, then reports whether an error was recorded.
bool RegistryStore::Query::Run() {
  while (Step()) {
  }
  return !Failed();
}

bool RegistryStore::Query::Failed() const { return stmt_ == nullptr || store_.error_ != SQLITE_OK; }

// Column values are only meaningful after Step returned true.
std::int64_t RegistryStore::Query::Int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string RegistryStore::Query::Text(int column) const {
  // Reading the value as a blob takes the raw bytes, including embedded zero bytes. The size is
  // read after the data, so both describe the same form of the value. NULL and empty values both
  // give an empty string.
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace platform
