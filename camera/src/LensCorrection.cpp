// Finding, loading and scaling the lens-correction pictures.
#include "camera/LensCorrection.h"

#include <string>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/log.h"

namespace camera {
namespace {

// The picture of one file, or empty when it is missing or not an 8-bit picture.
cv::Mat ReadMap(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return {};
  cv::Mat picture = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
  if (picture.empty()) {
    VLOG(Camera, Error) << "lens correction " << file << " cannot be read as a picture";
    return {};
  }
  if (picture.depth() != CV_8U) {
    VLOG(Camera, Error) << "lens correction " << file << " is not 8 bits per channel";
    return {};
  }
  return picture;
}

// The preview's maps are blue-green-red whatever the file holds.
cv::Mat Scaled(const cv::Mat& full, int divisor) {
  cv::Mat bgr;
  switch (full.channels()) {
    case 1:
      cv::cvtColor(full, bgr, cv::COLOR_GRAY2BGR);
      break;
    case 4:
      cv::cvtColor(full, bgr, cv::COLOR_BGRA2BGR);
      break;
    default:
      bgr = full;
      break;
  }
  cv::Mat scaled;
  cv::resize(bgr, scaled, cv::Size(full.cols / divisor, full.rows / divisor), 0, 0,
             cv::INTER_LINEAR);
  return scaled;
}

}  // namespace

std::filesystem::path LensCorrection::Load(std::int32_t serialNumber,
                                           const std::filesystem::path& folder) {
  platform::MutexLocker lock(lock_);
  full_.release();
  quarter_.release();
  half_.release();
  // A camera's own file wins; an unreadable one is reported and the shared file serves.
  for (const std::filesystem::path& file :
       {folder / (std::to_string(serialNumber) + ".png"), folder / "default.png"}) {
    cv::Mat map = ReadMap(file);
    if (map.empty()) continue;
    if (map.cols < 4 || map.rows < 4) {
      VLOG(Camera, Error) << "lens correction " << file << " is too small: " << map.cols << "x"
                          << map.rows;
      continue;
    }
    quarter_ = Scaled(map, 4);
    half_ = Scaled(map, 2);
    full_ = std::move(map);
    VLOG(Camera, Info) << "lens correction for " << serialNumber << " from " << file;
    return file;
  }
  VLOG(Camera, Info) << "no lens correction for " << serialNumber << " in " << folder;
  return {};
}

bool LensCorrection::IsSet() const {
  platform::MutexLocker lock(lock_);
  return !full_.empty();
}

}  // namespace camera
