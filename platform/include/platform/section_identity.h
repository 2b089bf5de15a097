// Which object a shared-memory section's name refers to right now. A section re-created under
// the same name (the full image, made anew for every published snapshot) has a new identity,
// which tells a client that a snapshot published without reading the section.
#pragma once

#include <optional>

#include <sys/types.h>

namespace platform {

struct SectionIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const SectionIdentity&) const = default;
};

// The identity of the section `name` (as the service names it), nothing when it does not exist.
std::optional<SectionIdentity> IdentityOfSection(const char* name);

}  // namespace platform
