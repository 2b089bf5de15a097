// Named shared-memory sections (POSIX shm_open).
//
// A name as the service spells it ("vidora_FullImage", "Global\\vidora_PreviewColor1")
// maps to "/" + $VIDORA_SHM_PREFIX + base name. Sections whose name carries the
// "Global\" prefix are readable by the client group (mode 0640, group = ClientGroupName());
// all others are private to the service's account (0600).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The POSIX name for a section name, e.g. "Global\\vidora_X" -> "/<prefix>vidora_X".
std::string SharedMemoryName(std::string_view name);
// True when the name asks for a section readable by the client group.
bool IsGlobalSectionName(std::string_view name);
// The group whose members may call the service and read global sections:
// $VIDORA_CLIENT_GROUP, else the registry value HKLM\SOFTWARE\Orvanta\VidoraService
// "ClientGroup" written at registration, else "scanner".
std::string ClientGroupName();
// Removes every section whose POSIX name starts with "/" + prefix (a test run's or a
// killed service's leftovers; a SIGKILL leaves no chance to unlink). Returns how many.
std::size_t RemoveSectionsWithPrefix(std::string_view prefix);

class SharedMemorySection {
 public:
  enum class Mode { kReadOnly, kReadWrite };

  // Creates the section with the given size, zero-filled. An existing section
  // of that name is unlinked first (its current mappers keep their copy), so
  // a section is never shrunk under a reader. Returns null on failure (errno set).
  static std::unique_ptr<SharedMemorySection> Create(std::string_view name, std::size_t size);
  // Opens an existing section and maps its whole current size.
  static std::unique_ptr<SharedMemorySection> Open(std::string_view name, Mode mode);
  // Removes the name; mappings stay valid.
  static bool Unlink(std::string_view name);

  // Unmaps; unlinks the name if this object created it, Release() was not called and the
  // name still refers to this object's section (not to a newer one of the same name).
  ~SharedMemorySection();
  SharedMemorySection(const SharedMemorySection&) = delete;
  SharedMemorySection& operator=(const SharedMemorySection&) = delete;

  void* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  const std::string& Name() const { return posixName_; }
  // Keeps the name alive after this object is destroyed.
  void Release() { owner_ = false; }

 private:
  SharedMemorySection(std::string posixName, void* data, std::size_t size, bool owner,
                      unsigned long long device, unsigned long long inode);
  std::string posixName_;
  void* data_;
  std::size_t size_;
  bool owner_;
  unsigned long long device_;  // identity of the object, so that the destructor
  unsigned long long inode_;   // never unlinks a newer section of the same name
};

}  // namespace platform
