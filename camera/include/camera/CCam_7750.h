// The 7750 camera: identity, detection, initialisation, status polling, reset,
// stream state, laser and LED.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camera/CCamBase.h"
#include "camera/Device.h"
#include "camera/ImagingObjects.h"
#include "camera/LensCorrection.h"
#include "camera/brightness.h"
#include "camera/i2c_led_functions.h"
#include "camera/multi_detect_handoff.h"
#include "camera/preview_pictures.h"
#include "camera/white_balance.h"
#include "platform/mutex.h"

namespace platform {
class SharedMemorySection;
}  // namespace platform

namespace camera {

// The custom-settings record from the device's EEPROM block.
struct CustomSettings {
  std::array<std::int16_t, 8> corners{};  // x, y of four trapezoid corners
  std::uint16_t dataVersion = 0;
  std::int16_t LensVersion = 0;
  std::int16_t EpromCamType = 0;
  std::int16_t PrimeLight = 0;
  double spare = 0.0;
  bool operator==(const CustomSettings&) const = default;
};

inline constexpr std::array<std::int16_t, 8> kDefaultCorners{124, 56, -36, 56, 128, -64, -36, -64};
inline constexpr CutOffRectangle kDefaultCutOff{60, 80, 2688, 3584};

// Registers.
inline constexpr std::uint16_t kRegArm = 65440;
inline constexpr std::uint16_t kRegLaser = 65441;
inline constexpr std::uint16_t kRegLED = 65442;
inline constexpr std::uint16_t kRegStreamMode = 65457;
inline constexpr std::uint16_t kRegLensShading = 14208;
inline constexpr std::uint16_t kRegUpdateBegin = 65249;
inline constexpr std::uint16_t kRegUpdateEnd = 65250;
inline constexpr std::uint16_t kRegGain = 65333;
inline constexpr std::uint16_t kRegExposure = 65024;

// Threads: the controller polls status and stream state, the acquire thread runs the
// per-frame device check and the laser/LED updates under CameraLock(), client threads
// switch wishes and retrigger the laser. Members are atomic or locked.
class CCam_7750 : public CCamBase {
 public:
  explicit CCam_7750(core::DriverContext& context,
                     std::unique_ptr<Device> device = CreateDfpdDevice());
  ~CCam_7750() override;

  // Overridden slots.
  std::int32_t _GetCamStatus() override;
  int _DoGetRawFrame(int& frameStatus, core::Flag& resetRequested,
                     core::Flag& streamRunning) override;
  bool _DoProcessRawFrame(int frameStatus) override;
  bool UpdateStreamState(std::int32_t armStatus, core::Flag& resetRequested,
                         core::Flag& suspendRequested, core::Flag& spare,
                         core::Flag& streamRunning) override;
  void ReleaseMemory() override;
  void InitMemory() override;
  bool ResetDevice() override;
  int InitCamDevice() override;
  void ReadEpromSettings() override;
  void GetEpromSettings(std::int32_t& camType, std::int32_t& lensVersion,
                        std::int32_t& primeLight) override;
  int GetLEDStatus() override;
  int IsArmClosed() override;
  int GetExternalPowerStatus() override;
  int GetFlashSupport() override;
  int IsSixthGeneration() override;
  std::string GetTemperatureCase() override;
  std::string GetTemperatureHeatSink() override;
  int GetSerialNumber() override;
  int GetFirmwareVersion() override;
  int GetProductId() override;
  void CameraCommand(int code, int value) override;
  void GetLastConnectedSerialNumber(std::int32_t& serial) override;
  void GetLastConnectedSerialNumberString(std::string& serial) override;
  void GetLastConnectedFirmware(std::int32_t& firmware) override;
  int GetSleepInterval() override;
  int SetSleepInterval(int interval) override;
  void RetriggerLaser() override;
  void SetBarcodeConfiguration(const std::string& text) override;
  // Hands out the last reading once: the stored result is cleared.
  void GetBarcodeResult(std::string& text) override;
  // The configuration text of the last "barcodeconfiguration" command (empty: none).
  std::string BarcodeConfiguration();
  // The barcode engine's reading of the last snapshot, kept until a client fetches it.
  void StoreBarcodeResult(std::string text);
  void SetCurrentUserSID(const std::string& sid) override;
  // Reads the picture for this serial number (or the shared one) from the lens-correction folder.
  void LoadLensCorrection(std::int32_t numericSerial) override;
  bool IsLensCorrectionImageSet() override;
  int GetBrightness() override;
  void SetBrightness(int step) override;
  int SetFlashBrightness(int index, int value) override;
  int SetFlashGain(int index, int value) override;
  void GetBrightnessInformation(std::string& text) override;

  // Detection and identity.
  bool QueryDeviceConnected();
  // The preview path's variant: also marks the camera unplugged when nothing is there.
  bool QueryDeviceConnectedPreview();
  bool ReadCameraIdentity();

  // The per-frame device check of the preview path.
  bool EnsureDeviceReady(int& result) VIDORA_REQUIRES(cameraLock_);
  void CheckPhaseShift();
  bool Check4ValidTestPattern();
  bool PerformCameraReset();

  void ApplyStreamState(bool live);

  // The device grab of one subsampled preview frame into the preview image.
  bool GetPreviewImageFromCamera();
  // Live preview (preview_acquisition.cpp, preview_processing.cpp); acquire thread only.
  // Turns the raw frame (null in demo mode) into the corrected colour picture `destination`.
  bool GetPreviewImage(const DeviceImage* raw, std::uint32_t destination);
  // Detection, events, status, brightness correction, contrast boost and the three previews of
  // one corrected picture (24-bit BGR, the preview bitmap's memory).
  void SecondaryPreviewProcess(cv::Mat& picture, int brightness);
  // Balances an 8-bit Bayer picture in place (`preview` false: a full frame of a snapshot).
  // Thread-safe: the snapshot calls it from a client thread.
  void AutoWhiteBalance(cv::Mat& raw, bool preview);
  void DrawAutoSelectionOnLargePreview(cv::Mat& large);
  // The last raw preview (copied under its lock), empty before the first frame.
  cv::Mat RawCopy() const;
  double PreviewFactor() const { return previewFactor_; }
  double MeasuredResolution() const { return measuredResolution_; }
  int PreviewWhitePoint() const { return previewWhitePoint_; }
  // What the preview hands the multi-document detection and takes back (thread-safe).
  MultiDetectHandOff& MultiDetect() { return multiDetect_; }
  // Reads the calibration white summits from the preview histogram when requested, and stores
  // the calibration bytes as settings.
  void SaveCalibrationValues();
  const DeviceImage* PreviewImage() const { return previewImage_.get(); }
  std::uint32_t PreviewBitmap() const { return previewBitmap_.Get(); }

  // The imaging library's processing fast mode for a command, as the preview's and the
  // snapshot's chains derive it.
  int ProcessingFastMode(const core::VidoraServiceCommand& command) const;

  // Brightness. Writes gain and exposure of the current step unless it is already written
  // (force writes anyway; halving the exposure is for a flash picture in the new mode).
  void CamSendBrightness(bool force, bool halveExposure);
  // The `NewBrightness` setting: the white-point loop instead of the library's suggestion.
  bool NewBrightnessMode() const;
  // The white-point step of one processed preview: moves the step (after the hold-off) and
  // returns the brightness status to publish (-1 while a large correction runs, else 0).
  int WhitePointLoopStep(int whitePoint);
  // Brightens a raw picture by the adaptation file (old mode, landscape-sensor models with
  // prime light only). True when it changed the picture.
  bool AdaptBrightness(cv::Mat& raw, bool preview);
  brightness::FlashTables FlashTable(int pair) const;
  // A flash picture in the old mode: the flash tables' exposure and gain for the current step
  // (the landscape-sensor pair on those models), then one preview grabbed and dropped so that
  // the next frame is exposed with them. Nothing for a step outside the tables (false). Caller
  // holds CameraLock().
  bool WriteFlashExposure();
  int LastGain() const { return lastGain_; }
  int LastExposure() const { return lastExposure_; }
  int LastStep() const { return lastStep_; }
  void SetBrightnessStep(int step) { brightnessStep_ = step; }
  void SetBrightnessHoldOff(int frames) { holdOff_ = frames; }

  // Laser, LED, arm.
  void CamSetLaser();
  void CamSetLED();
  // The automatic laser switch-off, run after every successful preview grab.
  void CheckAutoLaserOff();
  bool UpdateArmStatus();

  // Called by the driver when the camera becomes current after a connect.
  void MarkConnected();

  // Serialises every device access between preview and snapshot. Only the service's own
  // threads use the device, so an in-process lock is enough: it cannot fail, and no lock
  // file is left behind.
  platform::Mutex& CameraLock() VIDORA_RETURN_CAPABILITY(cameraLock_) { return cameraLock_; }
  const std::string& CameraLockName() const { return cameraLockName_; }
  Device& GetDevice() { return *device_; }

  CustomSettings GetCustomSettings() const;
  std::int32_t PhaseCheckCountdown() const { return phaseCheckCountdown_; }
  void SetPhaseCheckCountdown(std::int32_t value) { phaseCheckCountdown_ = value; }
  int PowerFrequency() const { return powerFrequency_; }
  std::array<std::uint8_t, 5> CalibrationBytes() const;
  int BrightnessStep() const { return brightnessStep_; }
  std::string DebugImageFolder() const;
  // The maps of the preview and the full-image chain; lock them while working with them.
  const LensCorrection& Lens() const { return lens_; }
  void* AutoCropInfo() const;
  bool HasFlashController() const;
  bool LaserAutoOffMark() const { return laserAutoOff_; }
  bool LaserOnMark() const { return laserOn_; }
  // Sections of the quality-station mode that exist (for checks).
  std::size_t QualityStationSectionCount() const { return qsSections_.size(); }
  // The imaging library's objects of the preview (0 when creation failed).
  std::uint32_t Detector() const { return detector_.Get(); }
  std::uint32_t FastBinarizer() const { return binarizer_.Get(); }
  std::uint32_t Histogram(std::size_t index) const { return histograms_.at(index).Get(); }
  // The standby brightness the light setting asks for, or -1.
  int LightBrightnessSetting() const;

 protected:
  // For the snapshot, which a subclass in a higher layer adds.
  // The timing heartbeat's events of this camera (the item id, empty while reporting is off).
  std::string BeginTimingEvent(int code);
  void EndTimingEvent(const std::string& id, int code);
  // The flash controller's board record, made by the first caller with the given standby
  // brightness and kept until the camera is unplugged.
  i2c_led::LedBoard FlashController(std::uint8_t standbyBrightness);
  // Back to "not connected, initialisation required": the controller connects anew.
  void ResetConnectionState();
  // The demo picture index of the preview (the number of the next preview picture).
  int DemoPictureIndex() const { return demoPictureIndex_; }
  bool QualityStationMode() const;

 private:
  void SetCustomSettings(const CustomSettings& settings);
  void CreatePreviewBitmaps();
  // Replaces the bitmap by one of the given size unless it has that size already.
  void EnsureBitmap(ImagingHandle& bitmap, int width, int height);
  // The picture of the fast-mode bitmap scaled into the preview bitmap.
  void ScaleFastModeBitmap();
  // The preview region and lens-version conversion of GetPreviewImage (caller holds the lens lock).
  bool ConvertPreview(cv::Mat& raw, std::uint32_t destination, bool fast);
  // Detector and binarizer for the picture's orientation.
  void EnsureDetectorOrientation(int width, int height);
  void ContrastBoost(cv::Mat& picture, int filterMode);
  // The grey and black-and-white previews from the colour one (in the publishing buffer), and
  // the standby picture on all three after the laser's auto-off.
  void PublishPreviews(cv::Mat& colour);
  void HandleMultiDetection(const cv::Mat& working, int option);
  // Old mode: the histogram's suggestion; returns the brightness status to publish.
  int OldModeBrightnessStep();
  // The stream-mode register sequence for a live or a stopped stream.
  void WriteStreamMode(bool live);
  // The board record with the configured standby light, after the two external-power
  // queries that both board operations start with.
  i2c_led::LedBoard BoardAfterPowerQueries();
  std::int64_t NowTicks() const;

  std::unique_ptr<Device> device_;
  std::unique_ptr<DeviceImage> previewImage_;
  std::string cameraLockName_;
  std::uint64_t whiteBalanceClaim_ = 0;  // our claim on the process-wide white-balance history
  platform::Mutex cameraLock_;
  LensCorrection lens_;                  // locks itself
  mutable platform::Mutex rawCopyLock_;  // raw copy of the last preview

  // Identity.
  std::atomic<std::int32_t> numericSerial_{0};
  std::atomic<std::int32_t> productId_{kProductId7750};
  std::atomic<std::int32_t> lastConnectedSerial_{0};
  std::atomic<std::int32_t> lastConnectedFirmware_{0};
  mutable platform::Mutex stateLock_;
  std::string lastConnectedSerialText_ VIDORA_GUARDED_BY(stateLock_);
  CustomSettings custom_ VIDORA_GUARDED_BY(stateLock_);
  std::string barcodeConfiguration_ VIDORA_GUARDED_BY(stateLock_);
  std::string lastBarcode_ VIDORA_GUARDED_BY(stateLock_);
  std::string debugImageFolder_ VIDORA_GUARDED_BY(stateLock_);
  std::string userSid_ VIDORA_GUARDED_BY(stateLock_);
  std::optional<i2c_led::LedBoard> flashController_ VIDORA_GUARDED_BY(stateLock_);

  std::atomic<std::int32_t> phaseCheckCountdown_{0};
  std::array<std::atomic<std::uint8_t>, 5> calibration_{};
  std::atomic<int> powerFrequency_{50};
  std::atomic<int> brightnessStep_{13};
  std::atomic<int> lastGain_{-1};
  std::atomic<int> lastExposure_{-1};
  std::atomic<int> lastStep_{-1};
  std::atomic<int> holdOff_{0};
  std::array<brightness::FlashTables, 2> flashTables_ = brightness::DefaultFlashTables();
  std::atomic<double> previewFactor_{1.0};
  std::atomic<double> snapshotFactor_{1.0};
  std::atomic<int> demoPictureIndex_{1};

  // Laser timing (monotonic nanoseconds).
  std::atomic<std::int64_t> lastLaserActivity_{0};
  std::atomic<bool> laserAutoOff_{false};
  std::atomic<bool> laserOn_{false};

  platform::Mutex timingLock_;  // the reporter is shared by client threads
  std::unique_ptr<core::TimingReporter> timing_ VIDORA_GUARDED_BY(timingLock_);
  std::unique_ptr<platform::SharedMemorySection> autoCropSection_;
  std::vector<std::unique_ptr<platform::SharedMemorySection>> qsSections_;

  ImagingHandle detector_;
  ImagingHandle binarizer_;
  std::array<ImagingHandle, 2> histograms_;
  // Touched only by the acquire thread (and the destructor).
  ImagingHandle previewBitmap_;
  ImagingHandle fastModeBitmap_;
  std::atomic<bool> bitmapsCreated_{false};
  int idleCounter_ = 0;
  std::int32_t lastPublishedFrame_ = -1;  // acquire thread only

  // Live preview state; acquire thread only unless said otherwise.
  cv::Mat rawCopy_;    // guarded by rawCopyLock_
  cv::Mat rawWork_;    // the raw frame being converted
  cv::Mat rawPadded_;  // the raw frame with the border of lens version 3
  std::atomic<int> previewWhitePoint_{0};
  std::atomic<double> measuredResolution_{0.0};
  std::atomic<bool> nullObjectMark_{false};
  int brightnessStatus_ = 0;  // published with the frame
  ImagingHandle brightnessCorrection_;
  cv::Size correctionSize_;
  preview::Sharpener sharpener_;
  preview::LightnessLift lift_;  // keeps its table while the factor stays
  preview::GrayPreviews grayPreviews_;
  std::unique_ptr<preview::StandbyOverlay> standby_;
  cv::Mat working_;  // the detection's copy of the preview, kept between frames
  std::vector<std::uint8_t> colourPicture_, grayPicture_, blackWhitePicture_;
  std::vector<std::uint8_t> largeColour_, largeGray_, largeBlackWhite_;
  bool largePicturesReady_ = false;
  MultiDetectHandOff multiDetect_;
};

}  // namespace camera
