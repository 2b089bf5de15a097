// The single-instance check: one running service per installation root.
#include "service/InstanceLock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"

namespace service {

namespace {

namespace fs = std::filesystem;

// Opens the lock file as our own, private file. A file that another account
// owns (left by an earlier install or planted) is replaced: only a file of
// ours is a token nobody else can lock.
int OpenOwnLockFile(const fs::path& file, std::string& error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = "cannot open " + file.string() + ": " + std::strerror(errno);
      return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
      if ((info.st_mode & 077) != 0) fchmod(fd, 0600);
      return fd;
    }
    close(fd);
    if (unlink(file.c_str()) != 0) {
      error = file.string() +
              " belongs to another account and cannot be replaced: " + std::strerror(errno);
      return -1;
    }
  }
  error = file.string() + " keeps being replaced by another account";
  return -1;
}

}  // namespace

fs::path InstanceLock::DefaultFile() { return platform::RunDir() / "ov_vidora_service.lock"; }

InstanceLock::InstanceLock() : InstanceLock(DefaultFile()) {}

InstanceLock::InstanceLock(const fs::path& file) {
  if (!platform::EnsureDir(file.parent_path())) {
    error_ = "cannot create " + file.parent_path().string();
    return;
  }
  fd_ = OpenOwnLockFile(file, error_);
  if (fd_ < 0) return;
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    state_ = State::kHeld;
    return;
  }
  state_ = errno == EWOULDBLOCK ? State::kOtherInstance : State::kFailed;
  if (state_ == State::kFailed)
    error_ = "cannot lock " + file.string() + ": " + std::strerror(errno);
  close(fd_);
  fd_ = -1;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace service
