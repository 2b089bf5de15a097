// The single-instance check: one running service per installation root.
//
// The token is an exclusive lock on <run dir>/ov_vidora_service.lock, a file
// of mode 0600 owned by the service's account, so that no other local user can
// hold it (a process's mere name proves nothing). The kernel drops the lock
// when its holder ends, however it ends. Instances under different roots
// ($VIDORA_ROOT) share no files, locks or bus names and do not exclude each
// other; tests and the demo rely on that.
#pragma once

#include <filesystem>
#include <string>

namespace service {

class InstanceLock {
 public:
  enum class State { kHeld, kOtherInstance, kFailed };

  // Tries once, without waiting; `file` defaults to the lock file of the root.
  InstanceLock();
  explicit InstanceLock(const std::filesystem::path& file);
  ~InstanceLock();  // releases the lock
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State GetState() const { return state_; }
  // Why the lock could not be taken (kFailed).
  const std::string& Error() const { return error_; }

  static std::filesystem::path DefaultFile();

 private:
  int fd_ = -1;
  State state_ = State::kFailed;
  std::string error_;
};

}  // namespace service
