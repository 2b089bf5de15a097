// Re-reads the simulated camera's state file when it changes.
#include "StateWatcher.h"

#include <cstdio>

#include <sys/stat.h>

namespace dfpd {

// A function-local static, so it is constructed once, thread-safely, on first use.
StateWatcher& StateWatcher::Instance() {
  static StateWatcher watcher;
  return watcher;
}

// stat runs before the lock is taken. The file is parsed again only when the path, its existence,
// inode, size or nanosecond mtime differ from the last call; a deleted file loads as defaults.
std::shared_ptr<const SimState> StateWatcher::Current() {
  const std::filesystem::path path = SimStatePath();
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const bool same =
      loaded_ && path == path_ && exists == exists_ &&
      (!exists || (st.st_ino == inode_ && st.st_size == size_ &&
                   st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec));
  if (same) return state_;
  if (path != path_) state_ = std::make_shared<SimState>();  // another root: start afresh
  path_ = path;
  exists_ = exists;
  inode_ = exists ? st.st_ino : 0;
  size_ = exists ? st.st_size : 0;
  mtime_ = exists ? st.st_mtim : timespec{};
  loaded_ = true;
  auto next = std::make_shared<SimState>();
  std::string error;
  // The new stat values are kept even when loading fails, so the same bad file is not parsed again
  // until it changes.
  if (LoadSimState(path, next.get(), &error)) {
    state_ = next;
  } else {
    std::fprintf(stderr, "dfpd: keeping the previous camera state: %s\n", error.c_str());
  }
  return state_;
}

}  // namespace dfpd
