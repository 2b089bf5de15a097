// Owners for the imaging library's objects that the camera keeps for its preview, and the
// process-wide white-balance history.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/mutex.h"

namespace camera {

// One imaging-library handle with the Free call of its family; 0 when creation failed.
class ImagingHandle {
 public:
  using FreeFunction = int (*)(std::uint32_t);

  ImagingHandle() = default;
  ImagingHandle(std::uint32_t handle, FreeFunction free) : handle_(handle), free_(free) {}
  ImagingHandle(const ImagingHandle&) = delete;
  ImagingHandle& operator=(const ImagingHandle&) = delete;
  ImagingHandle(ImagingHandle&& other) noexcept { *this = std::move(other); }
  ImagingHandle& operator=(ImagingHandle&& other) noexcept;
  ~ImagingHandle() { Reset(); }

  std::uint32_t Get() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }
  void Reset();

 private:
  std::uint32_t handle_ = 0;
  FreeFunction free_ = nullptr;
};

// Factor triples sampled from frames that show the reference card; the preview adds one per
// such frame, each white balance cuts it back. Shared by the acquire thread, the snapshot
// and the client threads, hence its own lock.
class WhiteBalanceHistory {
 public:
  using Triple = std::array<double, 3>;

  static WhiteBalanceHistory& Process();

  void Append(const Triple& factors);
  // Keeps the newest `keep` triples.
  void CutBack(std::size_t keep);
  void Clear();
  std::vector<Triple> Entries() const;

  // A camera takes the history over when it is created (cleared) and clears
  // it when destroyed only while it still owns it: a camera destroyed late,
  // on an abandoned thread, must not wipe the history of the one after it.
  std::uint64_t Claim();
  void ClearIfClaimedBy(std::uint64_t claim);

 private:
  mutable platform::Mutex lock_;
  std::vector<Triple> entries_ VIDORA_GUARDED_BY(lock_);
  std::uint64_t claim_ VIDORA_GUARDED_BY(lock_) = 0;  // the latest Claim()
};

}  // namespace camera
