// Lens-correction pictures per camera: the full map as stored, and the quarter and half maps
// the preview adds at its two sizes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

#include <opencv2/core/mat.hpp>

namespace camera {

// Thread-safe: the controller (a new camera), client threads (the reload command), the acquire
// thread (preview) and a snapshot share one object; Lock() keeps a map from being replaced
// while a caller works with it.
class LensCorrection {
 public:
  // The maps while the lock is held. Empty matrices mean no map is loaded.
  class Maps {
   public:
    const cv::Mat& Full() const { return owner_.full_; }
    const cv::Mat& Quarter() const { return owner_.quarter_; }
    const cv::Mat& Half() const { return owner_.half_; }

   private:
    friend class LensCorrection;
    explicit Maps(const LensCorrection& owner) : lock_(owner.lock_), owner_(owner) {}
    std::unique_lock<std::mutex> lock_;
    const LensCorrection& owner_;
  };

  // Loads "<folder>/<serial>.png", or "<folder>/default.png" when there is none; with neither
  // (or neither readable) all maps are released. Returns the file used, empty for none.
  std::filesystem::path Load(std::int32_t serialNumber, const std::filesystem::path& folder);
  bool IsSet() const;
  Maps Lock() const { return Maps(*this); }

 private:
  mutable std::mutex lock_;
  cv::Mat full_;
  cv::Mat quarter_;
  cv::Mat half_;
};

}  // namespace camera
