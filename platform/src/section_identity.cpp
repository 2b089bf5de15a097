// Section identity from the file that backs a POSIX shared-memory object.
#include "platform/section_identity.h"

#include <string>

#include <sys/stat.h>

#include "platform/shared_memory.h"

namespace platform {

std::optional<SectionIdentity> IdentityOfSection(const char* name) {
  struct stat info {};
  const std::string path = "/dev/shm" + SharedMemoryName(name);
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return SectionIdentity{info.st_dev, info.st_ino};
}

}  // namespace platform
