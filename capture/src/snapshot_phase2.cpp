// Snapshot phase 2: the laser back on, a fresh full image, and GetFullImage (readout window,
// raw pixels, demo recording, white balance, normalisation, quality-station copy, the chain).
//
// Runs on a client thread after phase 1; touches the device only for the laser and the
// readout window, under CameraLock().
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/CameraTypes.h"
#include "capture/SnapshotCamera.h"
#include "capture/full_image_chain.h"
#include "diagnostics/FreezeTimeMeasurement.h"
#include "ovgraphic/ovgraphic.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/large_pages.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/shared_memory.h"
#include "snapshot_common.h"

namespace capture {

namespace {

namespace fs = std::filesystem;

// The minimum size of the quality-station section and the number of bytes cleared before each
// copy. A smaller or missing section makes CopyToQualityStation return without writing.
constexpr std::size_t kQsFullBytes = 3664u * 2748u * 3u;
// The byte distance between row starts in the quality-station section. Row y is written at y ×
// 10992, and a picture row with a wider step is cut to this many bytes.
constexpr std::size_t kQsRowPitch = 10992;

// Any filesystem error, such as a missing path or no access, stays in the error code and reads as
// "not present". Demo lookup and demo numbering therefore never throw.
bool FilePresent(const fs::path& file) {
  std::error_code error;
  return fs::is_regular_file(file, error);
}

}  // namespace

// Turns the laser back on only when phase 1 turned it off for the snapshot. It then wraps the
// reused pixel buffer in a fresh full-image handle sized to the sensor region, and times
// GetFullImage. Always returns true: a failed fetch shows only in the log, the beep and images
// left unset.
bool SnapshotCamera::Phase2() {
  ReportBegin(980);
  context_.LogText("FreezeFullFrame 6");
  if (laserOffForSnapshot_) {
    const std::int64_t step = platform::PerformanceCounter();
    // The wish is set before CamSetLaser runs, and both the wish and the device call follow the
    // laser-off flag from phase 1.
    laserWish_ = 1;
    {
      platform::MutexLocker lock(CameraLock());
      CamSetLaser();
    }
    AddStep(511, "FreezeFullFrame_SetLaser_On", step);
  }

  // If the region has zero width or height, fullImage_ stays reset. RunChain and phase 3 both test
  // fullImage_, so they then skip all processing.
  const SensorRegion region = ReadSensorRegion(GetCutOffRectangle(), camType_);
  {
    platform::MutexLocker lock(imageLock_);
    // The old handle is dropped under imageLock_ before create() can reallocate the pixels, so no
    // handle outlives the buffer it points into.
    fullImage_.Reset();
    if (region.width > 0 && region.height > 0) {
      // The pixels stay with the camera between snapshots, unless the last one's processing
      // freed them; only the handle is new.
      if (fullPixels_.rows != region.height || fullPixels_.cols != region.width) {
        fullPixels_.create(region.height, region.width, CV_8UC3);
        // Made afresh, their first touch in large pages costs a tenth of that in small ones.
        platform::AdviseLargePages(fullPixels_.data, fullPixels_.total() * fullPixels_.elemSize());
      }
      // The handle stays 0 unless OVGraphicImageCreate returns 0. The image describes fullPixels_
      // in place, with its row step, 24 bits and BGR layout. OVGraphicImageFree runs when
      // fullImage_ is reset. On failure fullImage_ stays empty and later stages skip.
      OVGHandle handle = 0;
      const std::string folder = DebugImageFolder();
      if (OVGraphicImageCreate(&handle, region.width, region.height,
                               static_cast<int>(fullPixels_.step), 24, kOVGLayoutBGR,
                               fullPixels_.data, folder.c_str()) == 0) {
        fullImage_ = camera::ImagingHandle(handle, OVGraphicImageFree);
      } else {
        context_.LogText("FreezeFullFrame2: full image not created");
      }
    }
  }

  diag::FreezeTimeMeasurement::StartPhase(2);
  const std::int64_t fetchStart = platform::PerformanceCounter();
  context_.MarkTime("10.02.01 FreezeFullFrame2_GetFullImage start");
  ReportBegin(981);
  GetFullImage();
  ReportEnd(981);
  // The same millisecond count feeds both the run-log mark and time step 690.
  const int fetchMs = MillisecondsSince(fetchStart);
  context_.MarkDuration(fetchMs, "10.02.01 FreezeFullFrame2_GetFullImage end");
  context_.AddTimeStep(690, "FreezeFullFrame_ProcessImage_1", fetchMs);
  ReportEnd(980);
  return true;
}

// Starts from the fixed readout origin and full-frame size, shifts and resizes by the zoom zone in
// quality-station mode, and writes the four values to the device. The result goes back through the
// two references and into readout_.
void SnapshotCamera::WriteReadoutWindow(int& frameWidth, int& frameHeight) {
  int column = kReadoutColumn;
  int row = kReadoutRow;
  frameWidth = kFullFrameWidth;
  frameHeight = kFullFrameHeight;
  const bool qs = context_.GetSettingInt("VidoraQS", 0) == 1;
  // In quality-station mode the named mutex is held from reading the zone settings until the
  // registers are written. Making it optional means other modes create no named mutex.
  std::optional<platform::NamedMutex> qsMutex;
  if (qs) {
    qsMutex.emplace("QS_Tool05");
    qsMutex->Lock();
    const int left = context_.GetSettingInt("ZoomMode_Zone_Left", -1);
    const int top = context_.GetSettingInt("ZoomMode_Zone_Top", -1);
    const int width = context_.GetSettingInt("ZoomMode_Zone_Width", -1);
    const int height = context_.GetSettingInt("ZoomMode_Zone_Height", -1);
    // A zone with any value unset keeps the whole window.
    if (context_.GetSettingInt("ZoomModeEnabled", 0) == 1 && left >= 0 && top >= 0 && width >= 0 &&
        height >= 0) {
      column += left;
      row += top;
      frameWidth = width;
      frameHeight = height;
    }
  }
  {
    platform::MutexLocker lock(CameraLock());
    camera::Device& device = GetDevice();
    // The four window values are written between the update-begin and update-end registers, all
    // under CameraLock.
    device.RegisterSet(camera::kRegUpdateBegin, 0);
    device.RegisterSet(65251, column);
    device.RegisterSet(65252, row);
    device.RegisterSet(65253, frameWidth);
    device.RegisterSet(65254, frameHeight);
    device.RegisterSet(camera::kRegUpdateEnd, 0);
  }
  // Released before imageLock_ is taken, so the named mutex and the image lock are never held
  // together.
  if (qsMutex) qsMutex->Unlock();
  platform::MutexLocker lock(imageLock_);
  readout_ = {column, row, frameWidth, frameHeight};
}

// Fills rawFrame_ with a one-channel frame, either from the next demo picture or from the device's
// last frame, and returns a byte count. It returns 0 when there is no frame. A device frame that
// is too small returns its nonzero size with rawFrame_ released, so callers must also check
// rawFrame_.
std::size_t SnapshotCamera::FetchRawFrame() {
  platform::MutexLocker lock(imageLock_);
  if (context_.DemoMode()) {
    // The lock is dropped while the file is read so disk input does not block other users of
    // imageLock_. It is taken again before rawFrame_ changes.
    lock.unlock();
    const fs::path file = platform::DemoDir() / NextDemoSnapshotName();
    cv::Mat picture =
        FilePresent(file) ? cv::imread(file.string(), cv::IMREAD_GRAYSCALE) : cv::Mat();
    lock.lock();
    if (picture.empty()) {
      context_.LogText("7750::GetFullImage no demo snapshot picture " + file.string());
      rawFrame_.release();
      return 0;
    }
    rawFrame_ = picture;
    // For a demo picture the size is step × rows. A 2000-wide grey picture with 1500 rows gives
    // 3,000,000.
    return rawFrame_.step * static_cast<std::size_t>(rawFrame_.rows);
  }
  if (!frameRead_ || !deviceFrame_ || deviceFrame_->Data() == nullptr) {
    rawFrame_.release();
    return 0;
  }
  const int width = deviceFrame_->Width();
  const int height = deviceFrame_->Height();
  const std::size_t size = deviceFrame_->Size();
  // A 100×50 frame needs at least 5000 bytes. Anything shorter releases rawFrame_, and
  // GetFullImage then rejects the frame as empty.
  if (width <= 0 || height <= 0 || size < static_cast<std::size_t>(width) * height) {
    // No whole frame: nothing of an earlier snapshot may pass for this one.
    rawFrame_.release();
    return size;
  }
  // Copied into the camera's own buffer (reused between snapshots): the normalisation and the
  // white balance change it, and the device's image is the library's.
  if (rawFrame_.rows != height || rawFrame_.cols != width || rawFrame_.type() != CV_8UC1) {
    rawFrame_.create(height, width, CV_8UC1);
  }
  // Only width × height bytes are copied, taking the device data as contiguous rows of width
  // bytes.
  std::memcpy(rawFrame_.data, deviceFrame_->Data(), static_cast<std::size_t>(width) * height);
  // The device's copy is not read again; a full frame's worth less through phases 2 and 3.
  deviceFrame_.reset();
  return size;
}

// Runs only when VidoraDemoRecording is 1. The frame is cloned under the lock and written outside
// it. The name takes the first free number from 1: with S1 and S2 present it picks 3, and a gap is
// filled first.
void SnapshotCamera::SaveDemoRecording() {
  if (context_.GetSettingInt("VidoraDemoRecording", -1) != 1) return;
  cv::Mat frame;
  {
    platform::MutexLocker lock(imageLock_);
    if (rawFrame_.empty()) return;
    frame = rawFrame_.clone();
  }
  platform::EnsureDir(platform::DemoDir());
  int number = 1;
  while (FilePresent(platform::DemoDir() / DemoFileName('S', number))) ++number;
  const fs::path file = platform::DemoDir() / DemoFileName('S', number);
  if (!cv::imwrite(file.string(), frame)) {
    context_.LogText("7750::GetFullImage demo recording not written: " + file.string());
  }
}

// Demosaics the raw Bayer frame to grey and finds the white level at which the brightest 0.5 % of
// pixels begin, with a floor of 20. It then scales raw by 180/white. With 1,000,000 pixels the
// threshold is 5000. If the count from 255 downward first passes it at level 200, the factor is
// 0.9. The floor limits the factor to 9.
double SnapshotCamera::NormaliseRawFrame(cv::Mat& raw) {
  if (raw.empty()) return 1.0;
  // A fresh frame-sized picture for every snapshot: on large pages its first touch is cheap.
  const platform::LargePageBuffer pages(raw.total());
  cv::Mat grey;
  if (pages.Data() != nullptr) grey = cv::Mat(raw.size(), CV_8UC1, pages.Data());
  cv::cvtColor(raw, grey, cv::COLOR_BayerGB2GRAY);
  std::array<std::uint64_t, 256> histogram{};
  std::uint64_t sum = 0;
  // Counted on the worker threads, each into counts of its own.
  std::mutex merge;
  cv::parallel_for_(cv::Range(0, grey.rows), [&](const cv::Range& rows) {
    std::array<std::uint64_t, 256> counted{};
    std::uint64_t added = 0;
    for (int y = rows.start; y < rows.end; ++y) {
      const std::uint8_t* row = grey.ptr<std::uint8_t>(y);
      for (int x = 0; x < grey.cols; ++x) {
        ++counted[row[x]];
        added += row[x];
      }
    }
    std::lock_guard lock(merge);
    for (int v = 0; v < 256; ++v)
      histogram[static_cast<std::size_t>(v)] += counted[static_cast<std::size_t>(v)];
    sum += added;
  });
  const std::uint64_t pixels = grey.total();
  // The white level: the brightest 0.5 % of the pixels lie at or above it.
  std::uint64_t counted = 0;
  int white = 0;
  for (int level = 255; level >= 0; --level) {
    counted += histogram[static_cast<std::size_t>(level)];
    // The comparison is strict. The first level whose running count exceeds 0.5 % of the pixels
    // becomes white.
    if (static_cast<double>(counted) > 0.005 * static_cast<double>(pixels)) {
      white = level;
      break;
    }
  }
  white = std::max(white, 20);
  // Integer division makes mean 0 whenever the average grey value is below 1, not only for a black
  // frame. Such frames keep factor 1.0.
  const std::uint64_t mean = pixels > 0 ? sum / pixels : 0;
  const double factor = mean == 0 ? 1.0 : 180.0 / white;
  // convertTo saturates. With white 90 the factor is 2.0, so every value above 127 becomes 255.
  if (factor != 1.0) raw.convertTo(raw, CV_8U, factor);
  return factor;
}

// Writes a BGR copy of the raw frame into an existing shared section. The frame is converted under
// imageLock_, with a blur model taken as grey and other models demosaiced. The section is then
// zeroed and filled row by row under the named mutex.
void SnapshotCamera::CopyToQualityStation() {
  auto section = platform::SharedMemorySection::Open(
      "OVService_Full_QS", platform::SharedMemorySection::Mode::kReadWrite);
  if (!section || section->Size() < kQsFullBytes) return;
  cv::Mat colour;
  {
    platform::MutexLocker lock(imageLock_);
    if (rawFrame_.empty()) return;
    if (camera::IsBlurModel(camType_) == 1) {
      cv::cvtColor(rawFrame_, colour, cv::COLOR_GRAY2BGR);
    } else {
      cv::cvtColor(rawFrame_, colour, cv::COLOR_BayerGB2BGR);
    }
  }
  platform::NamedMutex mutex("QS_Tool04");
  std::lock_guard guard(mutex);
  auto* target = static_cast<std::uint8_t*>(section->Data());
  std::memset(target, 0, kQsFullBytes);
  const std::size_t rowBytes = std::min(kQsRowPitch, colour.step[0]);
  // At most kFullFrameHeight rows are copied. A smaller picture leaves the rest of the section
  // zero from the memset.
  const int rows = std::min(colour.rows, kFullFrameHeight);
  for (int y = 0; y < rows; ++y) {
    std::memcpy(target + static_cast<std::size_t>(y) * kQsRowPitch, colour.ptr(y), rowBytes);
  }
}

// The order is: readout window (skipped in demo mode), fetch, demo recording, usability check,
// white balance, LED board queries, normalisation, published factors, test pattern,
// quality-station copy, chain. Returns false only when the frame is unusable.
bool SnapshotCamera::GetFullImage() {
  core::DriverContext& state = context_;
  context_.LogText("7750::GetFullImage");
  int frameWidth = kFullFrameWidth;
  int frameHeight = kFullFrameHeight;
  if (!context_.DemoMode()) WriteReadoutWindow(frameWidth, frameHeight);
  const bool zoom = context_.GetSettingInt("ZoomModeEnabled", 0) == 1;

  context_.MarkTime("10.02.01.01 GetFullImage_GetDataPointer_AutoWhiteBalance start");
  const std::int64_t labelStart = platform::PerformanceCounter();
  std::int64_t step = platform::PerformanceCounter();
  const std::size_t size = FetchRawFrame();
  SaveDemoRecording();
  AddStep(600, "GetFullImage_GetBuffer", step);
  // The error depends only on the returned size. The size is logged after a cast to int.
  const int error = size == 0 ? -1 : 0;
  context_.LogTextValue(error, "7750::GetFullImage DFImageGetBuffer error = ");
  context_.LogTextValue(static_cast<int>(size),
                        "7750::GetFullImage DFImageGetBuffer imageBufferSize=");
  bool usable = false;
  {
    platform::MutexLocker lock(imageLock_);
    // The minimum byte count is waived in zoom mode, where the readout window can be smaller than
    // the full frame.
    usable = error == 0 && !rawFrame_.empty() && (size >= kMinRawFrameBytes || zoom);
  }
  if (!usable) {
    platform::Beep(1000, 100);
    return false;
  }

  context_.LogText("GetFullImage 1");
  step = platform::PerformanceCounter();
  const core::VidoraServiceCommand command = state.ServiceCommand.Get();
  const std::int32_t camTypeNow = camType_;
  const bool board = GetCustomSettings().EpromCamType >= 1;
  {
    platform::MutexLocker lock(imageLock_);
    // The command is read once. White balance runs only when WhiteBalance is 2. Brightness
    // adaptation also needs a landscape sensor, an LED board and the old brightness mode.
    if (command.WhiteBalance == 2) {
      AutoWhiteBalance(rawFrame_, false);
      if (camera::IsLandscapeSensorModel(camTypeNow) == 1 && board && !NewBrightnessMode()) {
        AdaptBrightness(rawFrame_, false);
      }
    }
  }
  // With an LED board, the queries run under CameraLock in the order ExternalPower, FlashUsable,
  // ExternalPower.
  if (board) {
    platform::MutexLocker lock(CameraLock());
    camera::Device& device = GetDevice();
    camera::i2c_led::LedBoard query = camera::i2c_led::MakeLedBoard(
        GetCustomSettings().EpromCamType, static_cast<std::uint8_t>(125));
    camera::i2c_led::ExternalPower(device, query);
    camera::i2c_led::FlashUsable(device, query);
    camera::i2c_led::ExternalPower(device, query);
  }
  double factor = 1.0;
  context_.SetSettingInt("Preview_Factor", static_cast<int>(PreviewFactor() * 100));
  // NewBrightness defaults to 1, so normalisation runs unless the setting is 0 or below. Otherwise
  // factor 1.0 is stored.
  if (context_.GetSettingInt("NewBrightness", 1) >= 1) {
    platform::MutexLocker lock(imageLock_);
    factor = NormaliseRawFrame(rawFrame_);
  }
  snapshotFactor_ = factor;
  // Factors are published as truncated percentages, so 0.9 becomes 90 and 1.005 becomes 100.
  context_.SetSettingInt("Snapshot_Factor", static_cast<int>(factor * 100));
  // This duration covers white balance, the LED queries and normalisation. It goes to step 601
  // and, under StatusLock, to SnapshotValues[1].
  const int balanceMs = MillisecondsSince(step);
  context_.AddTimeStep(601, "GetFullImage_DoAutoWhiteBalance", balanceMs);
  {
    platform::MutexLocker lock(state.StatusLock);
    state.ServiceStatus.SnapshotValues[1] = balanceMs;
  }

  const int testPattern = context_.GetSettingInt("TestPattern", 0);
  {
    platform::MutexLocker lock(imageLock_);
    // A test pattern replaces every raw pixel with one value, clamped so 300 becomes 255. It is
    // applied after normalisation, so the pattern is not scaled.
    if (testPattern >= 1) rawFrame_.setTo(static_cast<std::uint8_t>(std::min(testPattern, 255)));
  }
  context_.LogText("GetFullImage 4");

  // The copy comes after the test pattern, so the station receives the same raw data the chain
  // gets.
  if (context_.GetSettingInt("VidoraQS", 0) == 1) CopyToQualityStation();
  context_.MarkDuration(MillisecondsSince(labelStart),
                        "10.02.01.01 GetFullImage_GetDataPointer_AutoWhiteBalance end");

  // Phase 3 reads the same setting and skips its processing too.
  if (context_.GetSettingInt("SkipProcessingFullImage", 0) != 1) RunChain();
  return true;
}

// Builds the chain request from the custom settings, the sensor region, the command and the
// settings, then runs the chain under the lens-map lock and imageLock_. Data version 1 selects the
// stored lens version and corners; any other version selects version 1 and the default corners.
void SnapshotCamera::RunChain() {
  core::DriverContext& state = context_;
  const camera::CustomSettings custom = GetCustomSettings();
  const core::VidoraServiceCommand command = state.ServiceCommand.Get();
  const SensorRegion region = ReadSensorRegion(GetCutOffRectangle(), camType_);

  FullImageChainRequest request;
  request.model = camType_;
  request.lensVersion = custom.dataVersion == 1 ? custom.LensVersion : 1;
  request.useGraphicLib = context_.GetSettingInt("UseGraphicLib", 0) == 1;
  request.fastMode = ProcessingFastMode(command);
  request.corners = custom.dataVersion == 1 ? custom.corners : camera::kDefaultCorners;
  request.calibration = CalibrationBytes();
  request.left = region.left;
  request.top = region.top;
  request.width = region.width;
  request.height = region.height;
  request.brightness = BrightnessStep();
  request.debugFolder = DebugImageFolder();

  std::array<double, 10> durations{};
  {
    // The lens map may not be replaced while the chain reads it.
    const camera::LensCorrection::Maps maps = Lens().Lock();
    const bool useMap = context_.GetSettingInt("LensCorrection2", 1) == 1 && !maps.Full().empty();
    request.lensMap = useMap ? &maps.Full() : nullptr;
    platform::MutexLocker lock(imageLock_);
    // Returns without recording times when there is no full image or raw frame.
    if (!fullImage_ || rawFrame_.empty()) return;
    // cv::Mat assignment shares the data, so the chain works in place on the camera's own raw and
    // full buffers.
    request.raw = rawFrame_;
    request.full = fullPixels_;
    durations = RunFullImageChain(context_, request);
  }
  // The chain itself stores its durations in the live status's timing slots.
  if (auto times = state.GlobalTimeMeasurement.Get()) {
    RecordChainTimes(*times, request.lensVersion, durations);
  }
}

}  // namespace capture
