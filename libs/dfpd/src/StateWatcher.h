// Keeps the simulated camera's state file loaded, re-reading it when it changes.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include <sys/types.h>

#include "dfpd/SimState.h"

namespace dfpd {

// Thread-safe. Every call costs one stat(); the file is parsed again only when its inode, size
// or modification time changed (writers replace it by rename, so a new version always has a new
// inode). A malformed file keeps the last good state.
class StateWatcher {
 public:
  static StateWatcher& Instance();

  std::shared_ptr<const SimState> Current();

 private:
  std::mutex mutex_;
  std::filesystem::path path_;
  bool exists_ = false;
  ino_t inode_ = 0;
  off_t size_ = 0;
  struct timespec mtime_ {};
  std::shared_ptr<const SimState> state_ = std::make_shared<SimState>();
  bool loaded_ = false;
};

}  // namespace dfpd
