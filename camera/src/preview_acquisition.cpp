// The 7750's preview acquisition: the raw frame's way into the corrected colour preview bitmap
// (raw copy, demo pictures and recording, white balance, normalisation, blur, histogram,
// lens-version conversion, lightness lift, quality-station copies).
//
// Runs on the acquire thread under the camera lock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/CCam_7750.h"
#include "camera/brightness.h"
#include "camera/preview_pictures.h"
#include "core/DriverContext.h"
#include "ovgraphic/ovgraphic.h"
#include "platform/debug.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/shared_memory.h"
#include "preview_images.h"

namespace camera {

namespace {

namespace fs = std::filesystem;

constexpr int kRawWidth = 916;
constexpr int kRawHeight = 687;
constexpr int kFastRawWidth = 1832;
constexpr int kFastRawHeight = 1374;
constexpr std::size_t kMinRawSize = 629292;       // 916 x 687
constexpr std::size_t kMinFastRawSize = 2513504;  // 1832 x 1374 minus a last partial row
constexpr int kSensorWidth = 3664;
constexpr int kSensorHeight = 2748;
constexpr std::size_t kQsUncutBytes = 1885128;

// The name is the kind followed by a seven-digit number: kind 'P' with number 12 gives
// P0000012.png in the demo directory.
fs::path DemoPicture(char kind, int number) {
  char name[32];
  std::snprintf(name, sizeof name, "%c%07d.png", kind, number);
  return platform::DemoDir() / name;
}

bool DemoFilePresent(const fs::path& file) {
  std::error_code error;
  return fs::is_regular_file(file, error);
}

}  // namespace

// The result is 1 when Filter is 0 to 2 or FastMode is 2. Setting FastProcessing to 1 forces 1,
// and a ServiceFastMode of 0 or more overrides both. For example, FastMode 2 with ServiceFastMode
// 0 gives 0.
int CCam_7750::ProcessingFastMode(const core::VidoraServiceCommand& command) const {
  int fast = (command.Filter >= 0 && command.Filter <= 2) || command.FastMode == 2 ? 1 : 0;
  if (context_.GetSettingInt("FastProcessing", -1) == 1) fast = 1;
  const int forced = context_.GetSettingInt("ServiceFastMode", -1);
  return forced >= 0 ? forced : fast;
}

// Returns a deep copy taken under rawCopyLock_, so the caller keeps a stable frame while later
// frames overwrite rawCopy_.
cv::Mat CCam_7750::RawCopy() const {
  platform::MutexLocker lock(rawCopyLock_);
  return rawCopy_.clone();
}

// Resizes the fast-mode bitmap into the preview bitmap's size. If either bitmap has no pixels,
// nothing happens.
void CCam_7750::ScaleFastModeBitmap() {
  cv::Mat large = BitmapView(fastModeBitmap_.Get());
  cv::Mat preview = BitmapView(previewBitmap_.Get());
  if (large.empty() || preview.empty()) return;
  cv::resize(large, preview, preview.size(), 0, 0, cv::INTER_LINEAR);
}

bool CCam_7750::GetPreviewImage(const DeviceImage* raw, std::uint32_t destination) {
  core::DriverContext& state = context_;
  const core::VidoraServiceCommand command = state.ServiceCommand.Get();
  const bool fast = state.CommandFastMode;
  const bool qs = QualityStationMode();
  const int type = camType_;
  const bool landscape = IsLandscapeSensorModel(type) == 1;

  // The window writes are bracketed by kRegUpdateBegin and kRegUpdateEnd, with the full 3664 x
  // 2748 sensor size.
  if (qs) {
    // The quality station looks at the whole sensor window.
    device_->RegisterSet(kRegUpdateBegin, 0);
    device_->RegisterSet(65251, 112);
    device_->RegisterSet(65252, 8);
    device_->RegisterSet(65253, kSensorWidth);
    device_->RegisterSet(65254, kSensorHeight);
    device_->RegisterSet(kRegUpdateEnd, 0);
  }

  // The raw pixels: a demo picture or the device's buffer.
  std::size_t size = 0;
  // Demo mode steps through the P pictures from demoPictureIndex_ and restarts at 1 when the
  // current number is missing. The index advances and the 100 ms sleep happens even when the
  // picture cannot be read, in which case size stays 0.
  if (context_.DemoMode()) {
    fs::path file = DemoPicture('P', demoPictureIndex_);
    if (!DemoFilePresent(file)) {
      demoPictureIndex_ = 1;
      file = DemoPicture('P', 1);
    }
    cv::Mat picture = cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++demoPictureIndex_;
    if (!picture.empty()) {
      rawWork_ = picture;
      size = picture.step * static_cast<std::size_t>(picture.rows);
    }
  } else if (raw != nullptr && raw->Data() != nullptr && raw->Width() > 0 && raw->Height() > 0 &&
             raw->Size() >= static_cast<std::size_t>(raw->Width()) * raw->Height()) {
    // The device buffer is copied into rawWork_, so every later in-place step works on rawWork_
    // and not on the device image.
    size = raw->Size();
    cv::Mat(raw->Height(), raw->Width(), CV_8UC1, const_cast<std::uint8_t*>(raw->Data()))
        .copyTo(rawWork_);
  }
  if (size > 0) {
    platform::MutexLocker lock(rawCopyLock_);
    // rawCopy_ is always 916 x 687 and cleared every frame, so a smaller frame leaves zeros in the
    // part it does not cover.
    if (rawCopy_.empty()) rawCopy_.create(kRawHeight, kRawWidth, CV_8UC1);
    rawCopy_.setTo(0);
    if (rawWork_.cols >= 2 * kRawWidth) {
      // A fast-mode frame: every second Bayer cell, so the copy keeps the mosaic's phases.
      const int rows = std::min(kRawHeight, rawWork_.rows / 2);
      for (int y = 0; y < rows; ++y) {
        // Keeps every second pair of rows and of columns. Copy rows 0, 1, 2, 3 come from source
        // rows 0, 1, 4, 5, and columns follow the same pattern.
        const std::uint8_t* src = rawWork_.ptr<std::uint8_t>((y & ~1) * 2 + (y & 1));
        std::uint8_t* dst = rawCopy_.ptr<std::uint8_t>(y);
        for (int x = 0; x < kRawWidth; ++x) dst[x] = src[(x & ~1) * 2 + (x & 1)];
      }
    } else {
      // Smaller frames are copied byte for byte in row order, up to the smaller of the two totals.
      const std::size_t bytes = std::min(rawCopy_.total(), rawWork_.total());
      std::memcpy(rawCopy_.data, rawWork_.data, bytes);
    }
  }

  // Recording writes rawWork_ under the first unused P number. It is skipped in demo mode, so demo
  // pictures are not recorded again.
  if (size > 0 && context_.GetSettingInt("VidoraDemoRecording", 0) == 1 && !context_.DemoMode()) {
    platform::EnsureDir(platform::DemoDir());
    int number = 1;
    while (DemoFilePresent(DemoPicture('P', number))) ++number;
    cv::imwrite(DemoPicture('P', number).string(), rawWork_);
  }

  context_.LogTextValue(static_cast<int>(size),
                        "7750::GetPreviewImage DFImageGetBuffer imageBufferSize=");
  if (size == 0) context_.LogTextValue(-1, "7750::GetPreviewImage DFImageGetBuffer error=");
  // A normal frame needs at least 916 columns, 686 rows and 629292 bytes; a fast frame needs 1832
  // x 1374 and 2513504 bytes. A shorter frame beeps and returns false before any processing.
  if (size == 0 || size < (fast ? kMinFastRawSize : kMinRawSize) ||
      rawWork_.cols < (fast ? kFastRawWidth : kRawWidth) ||
      rawWork_.rows < (fast ? kFastRawHeight : kRawHeight - 1)) {
    platform::Beep(1000, 100);
    return false;
  }

  // Rows of whole Bayer cells: 686 of the 687 preview rows.
  const int width = fast ? kFastRawWidth : kRawWidth;
  const int height = fast ? kFastRawHeight : kRawHeight - 1;
  // bayer is a view into rawWork_, not a copy, so white balance, normalisation and blur change
  // rawWork_ itself.
  cv::Mat bayer = rawWork_(cv::Rect(0, 0, width, height));

  // Service white balance 2 zeroes the first four calibration_ values, then balances and adapts
  // the brightness of the preview in place.
  if (command.WhiteBalance == 2) {
    // The picture is balanced here, so the region processing must not balance it again.
    for (int i = 0; i < 4; ++i) calibration_[i] = 0;
    AutoWhiteBalance(bayer, true);
    AdaptBrightness(bayer, true);
  }

  // Measures over 687 rows in normal mode, one more than bayer, so the partial row is normalised
  // too. The white point and factor are stored for later use.
  if (context_.GetSettingInt("NewBrightness", 1) >= 1) {
    cv::Mat whole =
        rawWork_(cv::Rect(0, 0, width, std::min(rawWork_.rows, height + (fast ? 0 : 1))));
    const brightness::PreviewStatistics statistics = brightness::MeasurePreview(whole);
    previewWhitePoint_ = statistics.whitePoint;
    previewFactor_ = brightness::NormalisePreview(whole, statistics);
  }

  const std::string folder = DebugImageFolder();
  WrappedImage rawImage(bayer, kOVGLayoutBayer, folder);
  // Processing stops with false when the Bayer picture cannot be wrapped.
  if (rawImage.Get() == 0) return false;

  // Blur models get a 2 x 2 box blur in place, and its duration in milliseconds is logged.
  if (IsBlurModel(type) == 1) {
    const auto started = std::chrono::steady_clock::now();
    cv::blur(bayer, bayer, cv::Size(2, 2));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    context_.MarkDuration(static_cast<int>(ms), "71g preview blur duration");
  }

  OVGraphicImageWriteDebugBitmap(rawImage.Get(), 121, 0);
  // Histogram 0 is rebuilt on every frame with flattening 10. SaveCalibrationValues reads it, so
  // the call must follow the build.
  if (const OVGHandle histogram = histograms_[0].Get()) {
    OVGraphicHistogramBuild(histogram, rawImage.Get());
    OVGraphicHistogramFlattenAllChannels(histogram, 10);
    OVGraphicHistogramSearchForMaximas(histogram);
    if (state.CalibrationRequested) SaveCalibrationValues();
  }
  // The second histogram is built only while the monitor is visible, with flattening 20.
  if (state.MonitorVisible) {
    if (const OVGHandle histogram = histograms_[1].Get()) {
      OVGraphicHistogramBuild(histogram, rawImage.Get());
      OVGraphicHistogramFlattenAllChannels(histogram, 20);
      OVGraphicHistogramSearchForMaximas(histogram);
    }
  }
  const int processingFast = ProcessingFastMode(command);
  OVGraphicProcessImageSetFastMode(processingFast);
  OVGraphicImageWriteDebugBitmap(rawImage.Get(), 1, 0);

  // The quality station gets the demosaiced BGR frame in its first shared section, under the named
  // mutex. The byte count is the smallest of the uncut size, the picture's bytes and the section's
  // size.
  if (qs && !qsSections_.empty()) {
    cv::Mat colour;
    cv::cvtColor(bayer, colour, cv::COLOR_BayerGB2BGR);
    platform::NamedMutex mutex("QS_Tool01");
    std::lock_guard lock(mutex);
    auto& section = *qsSections_[0];
    std::memcpy(section.Data(), colour.data,
                std::min({kQsUncutBytes, colour.total() * 3, section.Size()}));
  }

  // A failed conversion returns false before any lightness lift or quality-station copy.
  if (!ConvertPreview(bayer, destination, fast)) return false;

  // Lightness lift: the normalised preview is kept dark enough for the detection, the picture
  // the user sees is lifted to the client's brightness.
  cv::Mat picture = BitmapView(destination);
  // NewBrightness exactly 1 lifts the picture to the client's brightness target. Values above 1
  // still normalise but never lift. The fixed 1.5 lift applies only when the setting is not 1 and
  // a sixth-generation landscape model is in use.
  if (context_.GetSettingInt("NewBrightness", 1) == 1) {
    lift_.Apply(picture, preview::LightnessFactor(state.BrightnessTarget));
  } else if (IsSixthGeneration() == 1 && landscape) {
    lift_.Apply(picture, 1.5);
  }

  // The third section gets the lifted picture row by row, 3 bytes per pixel, stopping before the
  // first row that would overrun the section.
  if (qs && qsSections_.size() >= 3 && !picture.empty()) {
    platform::NamedMutex mutex("QS_Tool03");
    std::lock_guard lock(mutex);
    auto& section = *qsSections_[2];
    std::size_t offset = 0;
    const std::size_t row = static_cast<std::size_t>(picture.cols) * 3;
    for (int y = 0; y < picture.rows && offset + row <= section.Size(); ++y, offset += row) {
      std::memcpy(static_cast<std::uint8_t*>(section.Data()) + offset, picture.ptr(y), row);
    }
  }
  return true;
}

// The lens version comes from the custom settings only when dataVersion is 1, otherwise it is 1.
// The cut-off rectangle is divided by 4, or by 2 in fast mode: a left edge of 400 becomes 100, or
// 200. Landscape models swap the axes.
bool CCam_7750::ConvertPreview(cv::Mat& bayer, std::uint32_t destination, bool fast) {
  const CustomSettings custom = GetCustomSettings();
  const int lensVersion = custom.dataVersion == 1 ? custom.LensVersion : 1;
  const int type = camType_;
  const bool landscape = IsLandscapeSensorModel(type) == 1;
  const int scale = fast ? 2 : 4;
  const CutOffRectangle cut = GetCutOffRectangle();
  int left = cut.left / scale, top = cut.top / scale;
  int width = (cut.right - cut.left) / scale, height = (cut.bottom - cut.top) / scale;
  if (landscape) {
    std::swap(left, top);
    std::swap(width, height);
  }
  const std::string folder = DebugImageFolder();
  const std::array<std::uint8_t, 5> calibration = CalibrationBytes();
  const OVGraphicSection* undistort = nullptr;
  OVGraphicSection qsUndistort{};
  // In quality-station mode the second shared section is passed on as undistortion data; otherwise
  // it is null.
  if (QualityStationMode() && qsSections_.size() >= 2) {
    qsUndistort = {static_cast<std::uint8_t*>(qsSections_[1]->Data()), qsSections_[1]->Size()};
    undistort = &qsUndistort;
  }
  const int monitor = context_.MonitorVisible ? 1 : 0;
  const int step = brightnessStep_;

  const LensCorrection::Maps maps = lens_.Lock();
  // Lens versions other than 2 and 3 take the plain region path. Result 0 means success, and any
  // other result is logged.
  if (lensVersion != 2 && lensVersion != 3) {
    WrappedImage rawImage(bayer, kOVGLayoutBayer, folder);
    const int result =
        OVGraphicProcessImageROI(rawImage.Get(), destination, calibration.data(), type, left, top,
                                 width, height, folder.c_str(), monitor, step, undistort);
    if (result != 0) context_.LogTextValue(result, "7750::GetPreviewImage ProcessImageROI error=");
    return result == 0;
  }

  const double c[8] = {
      static_cast<double>(custom.corners[0]), static_cast<double>(custom.corners[1]),
      static_cast<double>(custom.corners[2]), static_cast<double>(custom.corners[3]),
      static_cast<double>(custom.corners[4]), static_cast<double>(custom.corners[5]),
      static_cast<double>(custom.corners[6]), static_cast<double>(custom.corners[7])};
  cv::Mat source = bayer;
  int frameWidth = kSensorWidth, frameHeight = kSensorHeight;
  // In normal mode the border is 64 x 48, 32 and 24 on each side. That widens the frame passed to
  // the perspective calculations to 3728 x 2796.
  if (lensVersion == 3) {
    // The corrections pull in a little from outside the frame: a border, white unless the
    // processing runs in its fast mode, keeps that from showing as a dark rim.
    const int borderX = fast ? 128 : 64, borderY = fast ? 96 : 48;
    const int processingFast = ProcessingFastMode(context_.ServiceCommand.Get());
    // Kept between frames: a fresh buffer every frame costs more in page faults than the copy.
    rawPadded_.create(bayer.rows + borderY, bayer.cols + borderX, CV_8UC1);
    rawPadded_.setTo(cv::Scalar(processingFast < 1 ? 255 : 0));
    bayer.copyTo(rawPadded_(cv::Rect(borderX / 2, borderY / 2, bayer.cols, bayer.rows)));
    source = rawPadded_;
    frameWidth += borderX;
    frameHeight += borderY;
  }
  int roiLeft = 0, roiTop = 0, roiWidth = 0, roiHeight = 0, outWidth = 0, outHeight = 0;
  OVGraphicProcessImageCalcRoiPerspective(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7],
                                          frameWidth, frameHeight, &roiLeft, &roiTop, &roiWidth,
                                          &roiHeight);
  OVGraphicProcessImageCalcRoiPerspectivePreview(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7],
                                                 frameWidth, frameHeight, &outWidth, &outHeight);
  // The preview size is doubled in fast mode and swapped for landscape. A zero size, or a
  // destination bitmap with no pixels, returns false.
  if (fast) {
    outWidth *= 2;
    outHeight *= 2;
  }
  if (landscape) std::swap(outWidth, outHeight);
  if (outWidth <= 0 || outHeight <= 0) return false;
  if (BitmapView(destination).empty()) return false;

  // The corrected picture of outWidth x outHeight only ever served to be scaled to the bitmap:
  // the correction's one backward map goes straight to the bitmap's size instead, the same
  // geometry interpolated once rather than twice.
  WrappedImage rawImage(source, kOVGLayoutBayer, folder);
  std::optional<WrappedImage> lensMap;
  // The half-size map is used in fast mode and the quarter-size map otherwise, but only if it is
  // 8-bit with 3 channels. Otherwise 0 is passed and no map is applied.
  if (context_.GetSettingInt("LensCorrection2", 1) == 1) {
    const cv::Mat& map = fast ? maps.Half() : maps.Quarter();
    if (!map.empty() && map.type() == CV_8UC3)
      lensMap.emplace(const_cast<cv::Mat&>(map), kOVGLayoutBGR, folder);
  }
  const int result = OVGraphicProcessImageROI2(
      rawImage.Get(), destination, calibration.data(), type, left, top, width, height,
      folder.c_str(), monitor, step, 1, undistort, lensVersion, c[0], c[1], c[2], c[3], c[4], c[5],
      c[6], c[7], lensMap ? lensMap->Get() : 0);
  if (result != 0) {
    context_.LogTextValue(result, "7750::GetPreviewImage ProcessImageROI2 error=");
    return false;
  }
  return true;
}

// The step must lie between 0 and 27. Gain and exposure from the chosen table are written between
// the update markers, then one preview is read into a temporary image and discarded.
bool CCam_7750::WriteFlashExposure() {
  const int step = brightnessStep_;
  if (step < 0 || step > 27) return false;
  const brightness::FlashTables table = FlashTable(IsLandscapeSensorModel(camType_) == 1 ? 1 : 0);
  device_->RegisterSet(kRegUpdateBegin, 0);
  device_->RegisterSet(kRegGain, table.gain[step]);
  device_->RegisterSet(kRegExposure, table.exposure[step]);
  device_->RegisterSet(kRegUpdateEnd, 0);
  if (auto temporary = device_->CreateImage()) device_->GetPreview(*temporary);
  return true;
}

// Summits come from histogram 0; a missing histogram or a failed read gives 0. The request is
// cleared after the five summits are read. All five settings are written even when no calibration
// was requested.
void CCam_7750::SaveCalibrationValues() {
  context_.LogText("7750::SaveCalibrationValues");
  core::DriverContext& state = context_;
  if (state.CalibrationRequested) {
    const OVGHandle histogram = histograms_[0].Get();
    auto summit = [histogram](int (*read)(OVGHandle, std::uint8_t*)) {
      std::uint8_t value = 0;
      if (histogram == 0 || read(histogram, &value) != 0) value = 0;
      return value;
    };
    calibration_[0] = summit(OVGraphicHistogramGetWhiteSummitRed);
    calibration_[1] = summit(OVGraphicHistogramGetWhiteSummitGreen);
    calibration_[2] = summit(OVGraphicHistogramGetWhiteSummitBlue);
    calibration_[3] = summit(OVGraphicHistogramGetWhiteSummitGreen2);
    calibration_[4] = summit(OVGraphicHistogramGetWhiteSummitGray);
    state.CalibrationRequested = false;
  }
  context_.SetSettingInt("7750_CalibrationSet4Preview_blue", calibration_[2]);
  context_.SetSettingInt("7750_CalibrationSet4Preview_gray", calibration_[4]);
  context_.SetSettingInt("7750_CalibrationSet4Preview_green", calibration_[1]);
  context_.SetSettingInt("7750_CalibrationSet4Preview_green2", calibration_[3]);
  context_.SetSettingInt("7750_CalibrationSet4Preview_red", calibration_[0]);
}

// By default the factors come from the Bayer picture itself. The alternative takes the history's
// sample, or else the stored defaults rotated, so defaults [a, b, c] give {b, c, a}. For full
// frames on sixth-generation models, flash support and external power are each queried up to
// twice, and the flash correction is applied only when both read 1 and ledState_ is 1.
void CCam_7750::AutoWhiteBalance(cv::Mat& raw, bool preview) {
  white_balance::Triple factors;
  if (context_.GetSettingInt("AlternativeWhiteBalance", 0) != 1) {
    factors = white_balance::BayerFactors(raw);
  } else {
    if (auto sampled = WhiteBalanceHistory::Process().TakeForBalance()) {
      factors = *sampled;
    } else {
      const std::array<double, 3> defaults = WhiteBalanceFactors();
      factors = {defaults[1], defaults[2], defaults[0]};
    }
    if (!preview && IsSixthGeneration() == 1) {
      auto board = BoardAfterPowerQueries();
      int usable = i2c_led::FlashSupport(*device_, board);
      if (usable < 1) usable = i2c_led::FlashSupport(*device_, board);
      int power = i2c_led::ExternalPower(*device_, board);
      if (power < 1) power = i2c_led::ExternalPower(*device_, board);
      if (usable == 1 && power == 1 && ledState_ == 1) {
        factors = white_balance::FlashCorrected(factors);
      }
    }
  }
  white_balance::ApplyWhiteBalance(raw, factors);
}

}  // namespace camera
