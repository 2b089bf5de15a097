/*
 * Holds two pieces of imaging state: a move-only owner of an imaging handle that calls its free
 * function when reset, and one process-wide history of white-balance factor triples behind a
 * single mutex. Claim empties the history and hands out a new claim number. ClearIfClaimedBy
 * empties it only while that number is still the latest, so an older holder cannot wipe entries
 * gathered after a newer claim.
 */
#include "camera/ImagingObjects.h"

#include <utility>

#include "platform/mutex.h"

namespace camera {

ImagingHandle& ImagingHandle::operator=(ImagingHandle&& other) noexcept {
  if (this != &other) {
    Reset();
    // The source is left with handle 0 and no free function, so its own Reset or destructor frees
    // nothing.
    handle_ = std::exchange(other.handle_, 0);
    free_ = std::exchange(other.free_, nullptr);
  }
  return *this;
}

void ImagingHandle::Reset() {
  if (handle_ != 0 && free_ != nullptr) free_(handle_);
  handle_ = 0;
}

WhiteBalanceHistory& WhiteBalanceHistory::Process() {
  static WhiteBalanceHistory history;
  return history;
}

void WhiteBalanceHistory::Append(const Triple& factors) {
  platform::MutexLocker lock(lock_);
  entries_.push_back(factors);
}

void WhiteBalanceHistory::CutBack(std::size_t keep) {
  platform::MutexLocker lock(lock_);
  if (entries_.size() > keep) {
    // Only the newest keep entries survive: with 10 entries and keep 3, the first 7 are erased.
    // With keep 0, everything goes.
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

void WhiteBalanceHistory::Clear() {
  platform::MutexLocker lock(lock_);
  entries_.clear();
  entries_.shrink_to_fit();
}

std::uint64_t WhiteBalanceHistory::Claim() {
  platform::MutexLocker lock(lock_);
  entries_.clear();
  entries_.shrink_to_fit();
  return ++claim_;
}

void WhiteBalanceHistory::ClearIfClaimedBy(std::uint64_t claim) {
  platform::MutexLocker lock(lock_);
  if (claim != claim_) return;
  entries_.clear();
  entries_.shrink_to_fit();
}

std::vector<WhiteBalanceHistory::Triple> WhiteBalanceHistory::Entries() const {
  platform::MutexLocker lock(lock_);
  return entries_;
}

}  // namespace camera
