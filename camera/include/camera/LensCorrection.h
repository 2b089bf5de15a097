// Lens-correction pictures per camera: the full map as stored, and the quarter and half maps
// the preview adds at its two sizes.
#pragma once

#include <cstdint>
#include <filesystem>

#include <opencv2/core/mat.hpp>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace camera {

// Thread-safe: the controller (a new camera), client threads (the reload command), the acquire
// thread (preview) and a snapshot share one object; Lock() keeps a map from being replaced
// while a caller works with it.
class LensCorrection {
 public:
  // The maps while the lock is held. Empty matrices mean no map is loaded.
  class Maps {
   public:
    // A Maps object holds the owner's lock for its whole life, which the analysis cannot
    // follow through the member.
    const cv::Mat& Full() const VIDORA_NO_THREAD_SAFETY_ANALYSIS { return owner_.full_; }
    const cv::Mat& Quarter() const VIDORA_NO_THREAD_SAFETY_ANALYSIS { return owner_.quarter_; }
    const cv::Mat& Half() const VIDORA_NO_THREAD_SAFETY_ANALYSIS { return owner_.half_; }

   private:
    friend class LensCorrection;
    explicit Maps(const LensCorrection& owner) VIDORA_NO_THREAD_SAFETY_ANALYSIS
        : lock_(owner.lock_),
          owner_(owner) {}
    platform::MutexLocker lock_;
    const LensCorrection& owner_;
  };

  // Loads "<folder>/<serial>.png", or "<folder>/default.png" when there is none; with neither
  // (or neither readable) all maps are released. Returns the file used, empty for none.
  std::filesystem::path Load(std::int32_t serialNumber, const std::filesystem::path& folder);
  bool IsSet() const;
  Maps Lock() const { return Maps(*this); }

 private:
  mutable platform::Mutex lock_;
  cv::Mat full_ VIDORA_GUARDED_BY(lock_);
  cv::Mat quarter_ VIDORA_GUARDED_BY(lock_);
  cv::Mat half_ VIDORA_GUARDED_BY(lock_);
};

}  // namespace camera
