// The 7750 camera with its snapshot: phase 1 exposes and reads the full frame, phase 2 fetches
// the raw pixels and runs the geometric chain, phase 3 runs the secondary processing and
// publishes the delivered picture.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "camera/CCam_7750.h"
#include "capture/SecondaryFullFrameProcess.h"
#include "diagnostics/FreezeTimeMeasurement.h"
#include "platform/mutex.h"

namespace capture {

// Size of the sensor readout window of a full frame.
inline constexpr int kFullFrameWidth = 3664;
inline constexpr int kFullFrameHeight = 2748;
inline constexpr int kReadoutColumn = 112;
inline constexpr int kReadoutRow = 8;
// A raw buffer below this size is no full frame (outside zoom mode).
inline constexpr std::size_t kMinRawFrameBytes = 1'000'000;

// The three phases are run by client threads, one snapshot at a time: `snapshotLock_` keeps a
// second client's snapshot from interleaving with a running one (its phase waits). The preview
// keeps running on the acquire thread; the two share the device only under CameraLock().
//
// State machine of one snapshot, per client call:
//   idle --phase 1 ok--> frame read (SnapshotActive) --phase 2--> full image
//        --phase 3--> idle (published, SnapshotActive cleared)
//   a failing phase 1 returns to idle with SnapshotActive cleared.
class SnapshotCamera : public camera::CCam_7750 {
 public:
  explicit SnapshotCamera(core::DriverContext& context,
                          std::unique_ptr<camera::Device> device = camera::CreateDfpdDevice());
  ~SnapshotCamera() override;

  bool ReleaseFullFrame() override;
  bool FreezeFullFrame() override;
  bool FreezeFullFrameExt(std::int32_t& width, std::int32_t& height, std::int32_t type) override;
  bool FreezeFullFrame2() override;
  bool FreezeFullFrame3() override;
  bool CaptureFullFrame(std::int32_t* width, std::int32_t* height, std::int32_t* type) override;
  bool QuickCaptureFullFrame() override;
  int InitCamDevice() override;

  // Inside phase 2: the raw frame's way into the full image. False when there was no usable
  // raw frame (nothing processed).
  bool GetFullImage();

  // Multiplies a raw Bayer frame so that its white level lands at 180; returns the factor
  // (1.0 for an all-black frame).
  static double NormaliseRawFrame(cv::Mat& raw);

  std::int32_t FailedReadCounter() const { return failedReads_; }
  std::int32_t PhaseSnapshotCounter() const { return snapshotCounter_; }
  std::int32_t FlashSuccesses() const { return flashSuccesses_; }
  std::int32_t FlashRefusals() const { return flashRefusals_; }
  bool SnapshotSoundFlag() const { return soundFlag_; }
  double SnapshotFactor() const { return snapshotFactor_; }
  // The readout window of the last phase 2 (column, row, width, height).
  std::array<int, 4> ReadoutWindow() const;
  // True while a full image exists (from phase 2 until phase 3 ends).
  bool HasFullImage() const;
  // The raw frame of the last phase 2, as normalised (empty before one).
  cv::Mat LastRawFrame() const;

  // Barcode reading and the pass-holder marker frame of phase 3. Set once, before the camera
  // is shared with other threads.
  void SetBarcodeReaders(SnapshotBarcodeReader barcodes, PassholderMarkerReader markers) {
    barcodes_ = std::move(barcodes);
    markers_ = std::move(markers);
  }

  // The names of the demo snapshot list (read from snapshot.txt by InitCamDevice).
  std::vector<std::string> DemoSnapshotNames() const;

 protected:
  // The flash decision between exposing and reading the frame; caller holds CameraLock().
  void DecideFlash() VIDORA_REQUIRES(CameraLock());

 private:
  // The phases without the snapshot lock (the caller holds it).
  bool Phase1(std::int32_t& width, std::int32_t& height, std::int32_t type);
  bool Phase2();
  bool Phase3();
  void PlaySnapshotSound();
  // The raw pixels of this snapshot into rawFrame_: the device's frame or a demo picture.
  std::size_t FetchRawFrame();
  void SaveDemoRecording();
  void WriteReadoutWindow(int& frameWidth, int& frameHeight);
  void RunChain();
  void LoadDemoSnapshotList();
  std::string NextDemoSnapshotName();
  void CopyToQualityStation();
  void ReportBegin(int code);
  void ReportEnd(int code);
  void AddStep(int number, const char* label, std::int64_t startTicks);

  // One snapshot at a time.
  platform::Mutex snapshotLock_;

  std::atomic<bool> soundFlag_{false};
  std::atomic<bool> laserOffForSnapshot_{false};
  // The device holds this snapshot's frame: set by a successful read, cleared when phase 1
  // starts, so a phase 2 after a failed read never processes an older frame.
  std::atomic<bool> frameRead_{false};
  std::atomic<std::int32_t> snapshotCounter_{0};
  std::atomic<std::int32_t> failedReads_{0};
  std::atomic<std::int32_t> flashSuccesses_{0};
  std::atomic<std::int32_t> flashRefusals_{0};
  std::atomic<double> snapshotFactor_{1.0};
  std::atomic<std::int64_t> captureStart_{0};
  std::atomic<std::int64_t> phase2Label_{0};

  mutable platform::Mutex imageLock_;
  std::unique_ptr<camera::DeviceImage> deviceFrame_ VIDORA_GUARDED_BY(imageLock_);
  // The full image's pixels; kept between snapshots so that no snapshot pays for fresh pages.
  cv::Mat fullPixels_ VIDORA_GUARDED_BY(imageLock_);
  camera::ImagingHandle fullImage_ VIDORA_GUARDED_BY(imageLock_);
  cv::Mat rawFrame_ VIDORA_GUARDED_BY(imageLock_);
  std::array<int, 4> readout_ VIDORA_GUARDED_BY(imageLock_){kReadoutColumn, kReadoutRow,
                                                            kFullFrameWidth, kFullFrameHeight};
  std::vector<std::string> demoNames_ VIDORA_GUARDED_BY(imageLock_);
  int demoNumber_ VIDORA_GUARDED_BY(imageLock_) = 1;

  SecondaryFullFrameState secondary_;
  SnapshotBarcodeReader barcodes_;
  PassholderMarkerReader markers_;
  diag::FreezeTimeMeasurement freezeTimes_;
  std::array<std::string, 4> events_;  // timing items of 970, 980, 981, 990
};

}  // namespace capture
