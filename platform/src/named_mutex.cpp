// Inter-process mutex on flock() of a lock file in the run directory.
#include "platform/named_mutex.h"

#include <cerrno>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/paths.h"

namespace platform {

namespace {

std::string LockFileName(const std::string& name) {
  std::string file;
  file.reserve(name.size() + 5);
  for (char c : name) file.push_back(c == '/' || c == '\\' || c == '\0' ? '_' : c);
  file += ".lock";
  return file;
}

std::shared_ptr<std::mutex> ProcessMutex(const std::string& fileName) {
  static std::mutex lock;
  // Never destroyed: objects may outlive main() in detached threads.
  static auto* mutexes = new std::map<std::string, std::weak_ptr<std::mutex>>;
  std::lock_guard guard(lock);
  std::weak_ptr<std::mutex>& slot = (*mutexes)[fileName];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    slot = mutex;
  }
  return mutex;
}

}  // namespace

NamedMutex::NamedMutex(std::string name)
    : name_(std::move(name)), local_(ProcessMutex(LockFileName(name_))) {}

NamedMutex::~NamedMutex() {
  if (fd_ >= 0) ::close(fd_);
}

// Called with local_ held. The descriptor stays open for the object's lifetime.
bool NamedMutex::OpenFile() {
  if (fd_ >= 0) return true;
  std::filesystem::path dir = LockDir();
  if (!EnsureDir(dir)) return false;
  std::string path = (dir / LockFileName(name_)).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // flock() needs no write access: a lock file created by another account still works.
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
  return true;
}

bool NamedMutex::Lock() {
  local_->lock();
  if (!OpenFile()) {
    local_->unlock();
    return false;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      local_->unlock();
      return false;
    }
  }
  return true;
}

bool NamedMutex::TryLockFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Neither flock() nor (under the sanitizers we use) a timed mutex wait has a usable
  // timed form: poll both with short sleeps, growing to 10 ms.
  auto pause = std::chrono::milliseconds(1);
  auto sleepOrExpire = [&]() {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
    return true;
  };
  while (!local_->try_lock()) {
    if (!sleepOrExpire()) return false;
  }
  if (!OpenFile()) {
    local_->unlock();
    return false;
  }
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (!sleepOrExpire()) break;
  }
  local_->unlock();
  return false;
}

void NamedMutex::Unlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  local_->unlock();
}

}  // namespace platform
