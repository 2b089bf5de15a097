// Named shared-memory sections on POSIX shm_open.
#include "platform/shared_memory.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/debug.h"
#include "platform/registry.h"

namespace platform {

namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";
constexpr mode_t kGlobalMode = 0640;
constexpr mode_t kPrivateMode = 0600;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Looks the group up; nothing when it does not exist.
std::optional<gid_t> GroupId(const std::string& name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  while (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

// Said once per process: a missing group or a refused chown is a set-up matter, not
// something to repeat for every one of the many sections.
void ReportGroupProblemOnce(const std::string& text) {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) DebugOutput(text);
}

void SetGlobalOwnership(int fd, const std::string& posixName) {
  std::string groupName = ClientGroupName();
  auto gid = GroupId(groupName);
  if (!gid) {
    ReportGroupProblemOnce("shared memory: client group \"" + groupName +
                           "\" does not exist; global sections keep the group of the process (" +
                           posixName + ")");
    return;
  }
  if (::fchown(fd, static_cast<uid_t>(-1), *gid) != 0) {
    ReportGroupProblemOnce("shared memory: cannot give " + posixName + " to group \"" + groupName +
                           "\": errno " + std::to_string(errno));
  }
}

}  // namespace

bool IsGlobalSectionName(std::string_view name) { return StartsWithNoCase(name, kGlobalPrefix); }

std::string SharedMemoryName(std::string_view name) {
  if (StartsWithNoCase(name, kGlobalPrefix)) {
    name.remove_prefix(kGlobalPrefix.size());
  } else if (StartsWithNoCase(name, kLocalPrefix)) {
    name.remove_prefix(kLocalPrefix.size());
  }
  std::string posixName = "/";
  const char* prefix = std::getenv("VIDORA_SHM_PREFIX");
  if (prefix != nullptr) posixName += prefix;
  posixName += name;
  // A POSIX name has exactly one slash, the leading one.
  for (std::size_t i = 1; i < posixName.size(); ++i) {
    if (posixName[i] == '/' || posixName[i] == '\\' || posixName[i] == '\0') posixName[i] = '_';
  }
  return posixName;
}

std::string ClientGroupName() {
  const char* env = std::getenv("VIDORA_CLIENT_GROUP");
  if (env != nullptr && *env != '\0') return env;
  auto stored = RegistryGetString(
      RegistryPath{Hive::kLocalMachine, "", "SOFTWARE\\Orvanta\\VidoraService"}, "ClientGroup");
  if (stored && !stored->empty()) return *stored;
  return "scanner";
}

SharedMemorySection::SharedMemorySection(std::string posixName, void* data, std::size_t size,
                                         bool owner, unsigned long long device,
                                         unsigned long long inode)
    : posixName_(std::move(posixName)),
      data_(data),
      size_(size),
      owner_(owner),
      device_(device),
      inode_(inode) {}

SharedMemorySection::~SharedMemorySection() {
  if (data_ != nullptr) ::munmap(data_, size_);
  if (!owner_) return;
  // The usual replacement pattern creates the new section before the old object is
  // destroyed; unlinking by name alone would remove the new one.
  int fd = ::shm_open(posixName_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return;
  struct stat info {};
  bool same = ::fstat(fd, &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
  ::close(fd);
  if (same) ::shm_unlink(posixName_.c_str());
}

std::unique_ptr<SharedMemorySection> SharedMemorySection::Create(std::string_view name,
                                                                 std::size_t size) {
  if (size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  std::string posixName = SharedMemoryName(name);
  bool global = IsGlobalSectionName(name);
  mode_t mode = global ? kGlobalMode : kPrivateMode;

  // A fresh object every time: readers that still map the old one keep its pages, and
  // nobody ever sees it shrink. O_EXCL guards against a racing creator.
  int fd = -1;
  for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
    ::shm_unlink(posixName.c_str());
    fd = ::shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return nullptr;
  }
  if (fd < 0) return nullptr;

  auto fail = [&]() -> std::unique_ptr<SharedMemorySection> {
    int saved = errno;
    ::close(fd);
    ::shm_unlink(posixName.c_str());
    errno = saved;
    return nullptr;
  };
  // The umask has cut the mode given to shm_open.
  if (::fchmod(fd, mode) != 0) return fail();
  if (global) SetGlobalOwnership(fd, posixName);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail();
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return fail();
  ::close(fd);
  return std::unique_ptr<SharedMemorySection>(
      new SharedMemorySection(std::move(posixName), data, size, true, info.st_dev, info.st_ino));
}

std::unique_ptr<SharedMemorySection> SharedMemorySection::Open(std::string_view name, Mode mode) {
  std::string posixName = SharedMemoryName(name);
  bool writable = mode == Mode::kReadWrite;
  int fd = ::shm_open(posixName.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  if (info.st_size <= 0) {
    // Caught between the creator's shm_open and its ftruncate.
    ::close(fd);
    errno = EAGAIN;
    return nullptr;
  }
  auto size = static_cast<std::size_t>(info.st_size);
  void* data =
      ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  int saved = errno;
  ::close(fd);
  if (data == MAP_FAILED) {
    errno = saved;
    return nullptr;
  }
  return std::unique_ptr<SharedMemorySection>(
      new SharedMemorySection(std::move(posixName), data, size, false, info.st_dev, info.st_ino));
}

std::size_t RemoveSectionsWithPrefix(std::string_view prefix) {
  // An empty prefix would name every section on the machine, the real service's too.
  if (prefix.empty()) return 0;
  std::size_t removed = 0;
  std::error_code error;
  // glibc keeps POSIX shared memory as files in /dev/shm.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0 && ::shm_unlink(("/" + name).c_str()) == 0)
      ++removed;
  }
  return removed;
}

bool SharedMemorySection::Unlink(std::string_view name) {
  return ::shm_unlink(SharedMemoryName(name).c_str()) == 0;
}

}  // namespace platform
