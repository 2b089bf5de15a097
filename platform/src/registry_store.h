// One SQLite registry file, shared by the threads of this process through a cache of
// connections keyed by path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

class RegistryStore {
 public:
  // The store at `file`. With `create` the file (and its folders) is made when missing;
  // without, a missing file gives null and *result = kRegFileNotFound. Other failures give
  // kRegStoreError. The connection is cached and reused while the file at that path
  // stays the same file and the process stays the same process.
  static std::shared_ptr<RegistryStore> Acquire(const std::filesystem::path& file, bool create,
                                                long* result);

  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // Runs `body` under this connection's lock: Read in autocommit mode, Write inside
  // BEGIN IMMEDIATE ... COMMIT. `body` returns a registry result; when one of its
  // statements met SQLITE_BUSY the whole body is run again (after a rollback for writes),
  // other SQLite failures become kRegStoreError (kRegAccessDenied for a read-only file).
  long Read(const std::function<long()>& body);
  long Write(const std::function<long()>& body);

  // A prepared statement from the connection's cache; use only inside Read/Write.
  class Query {
   public:
    Query(RegistryStore& store, const char* sql);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& Bind(int index, std::int64_t value);
    Query& Bind(int index, std::string_view text);
    // True while a row is available; false at the end or on error (recorded in the store).
    bool Step();
    // Runs a statement that returns no rows; false on error.
    bool Run();
    bool Failed() const;

    std::int64_t Int(int column) const;
    std::string Text(int column) const;

   private:
    RegistryStore& store_;
    sqlite3_stmt* stmt_;
  };

  // Rows changed by the last statement.
  int Changes() const;

 private:
  RegistryStore(sqlite3* db, dev_t device, ino_t inode);
  static long OpenConnection(const std::filesystem::path& file, bool create, sqlite3** out);
  long Run(const std::function<long()>& body, bool write);
  sqlite3_stmt* Statement(const char* sql);
  void Record(int rc);

  platform::Mutex lock_;  // one user of the connection at a time
  sqlite3* db_;
  dev_t device_;
  ino_t inode_;
  pid_t pid_;
  int error_ = 0;  // first SQLite failure inside the running body
  std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
};

}  // namespace platform
