// A driver without threads of its own beyond a small manager loop: the stand-in
// the host and the interface run against until (and, in tests, instead of) the
// real driver core. No camera is ever connected unless a test says so.
//
// The manager loop honours SuspendRequested and QuitRequested in 100 ms steps
// as the real manager thread does, so driver stop/start, suspend and shutdown
// timing can be exercised. The client registry follows the real algorithm
// (100 entries, packed, duplicates ignored).
//
// Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/JsonDriverAccess.h"
#include "platform/mutex.h"
#include "service/DriverPort.h"

namespace service {

// Mutex-guarded members hold the scripted data and recorded calls; the flags read by the manager
// thread are atomics, read without the lock.
class FakeDriver final : public DriverPort {
 public:
  FakeDriver();
  ~FakeDriver() override;

  // --- what tests script ---
  void SetStatus(const StatusValues& status);
  // Sets what CurrentCameraIsReal, GetCamStatus, LaserWish and GetLEDStatus answer; realness also
  // decides whether the JSON layer's SetSleepInterval answers 0 or -1.
  void SetCamera(bool real, std::int32_t camStatus, std::int32_t laserWish, std::int32_t ledStatus);
  // A driver that never stops its workers: the manager thread then ignores quit.
  void SetManagerHangs(bool hangs) { managerHangs_ = hangs; }
  // Recorded calls, e.g. "CameraCommand 49152 0", "SwitchLED 1", "DriverLog ...".
  std::vector<std::string> Calls() const;
  // Starts true until SetBrightnessAuto changes it.
  bool BrightnessAuto() const { return brightnessAuto_; }
  bool SuspendRequested() const { return suspendRequested_; }
  bool ResetRequested() const { return resetRequested_; }
  bool CalibrationRequested() const { return calibrationRequested_; }
  std::int32_t ZoomMode() const { return zoomMode_; }
  std::int32_t ColourMode() const { return colourMode_; }
  // Read through command_, so it also reflects edits made with UpdateServiceCommand.
  std::int32_t WhiteBalanceCommand() const { return ReadServiceCommand().WhiteBalance; }
  // Counts only starts made by the manager loop; ForceStarted does not raise it.
  int StartCount() const { return startCount_; }
  // Sets what SnapshotCounter answers.
  void SetSnapshotCounter(std::int32_t value) { snapshotCounter_ = value; }
  void SetSetting(const std::string& name, int value);
  void SetPreview(const PreviewState& state);
  void SetMultiDetectResult(std::vector<Quadrilateral> quads);
  void PushStatusHistory(const core::VidoraServiceStatus& entry);
  void SetSnapshotResult(const core::VidoraSnapshotResult& result);
  // Answers the last command given to SetSnapshotCommand.
  core::VidoraServiceCommand SnapshotCommand() const;
  bool PublishCompressed() const { return publishCompressed_; }
  // Starts or stops the driver at once, without the manager loop.
  void ForceStarted(bool started) { driverStarted_ = started; }

  // --- DriverPort ---
  void StartManager() override;
  // Only raises the flag; the loop reacts within one 100 ms step unless SetManagerHangs(true) is
  // in force.
  void RequestQuit() override;
  // True from StartManager until ManagerLoop returns.
  bool ManagerRunning() const override { return managerRunning_; }
  void ReleaseManager() override;
  void DriverLog(std::string_view line) override;
  void TraceLog(std::string_view line) override { Record("Trace " + std::string(line)); }
  // Turns false as soon as suspend is requested, about 100 ms before the loop records StopDriver.
  bool DriverAvailable() const override { return driverStarted_ && !suspendRequested_; }
  bool DriverStarted() const override { return driverStarted_; }
  // Also reached from the JSON layer's SetSuspendRequested.
  void SetSuspendRequested(bool on) override { suspendRequested_ = on; }
  void RequestReset() override { resetRequested_ = true; }
  void RequestCalibration() override { calibrationRequested_ = true; }
  void SetBrightnessAuto(bool on) override { brightnessAuto_ = on; }
  void SetZoomMode(std::int32_t mode) override { zoomMode_ = mode; }
  void SetColourMode(std::int32_t mode) override { colourMode_ = mode; }
  void SetWhiteBalanceCommand(std::int32_t value) override;
  std::int32_t SnapshotCounter() const override { return snapshotCounter_; }
  void SetPublishCompressed(bool on) override { publishCompressed_ = on; }
  int GetSettingInt(std::string_view name, int defaultValue) const override;
  core::VidoraServiceStatus ReadServiceStatus() const override;
  void UpdateServiceStatus(const std::function<void(core::VidoraServiceStatus&)>& change) override;
  core::VidoraServiceCommand ReadServiceCommand() const override;
  void UpdateServiceCommand(
      const std::function<void(core::VidoraServiceCommand&)>& change) override;
  void SetSnapshotCommand(const core::VidoraServiceCommand& command) override;
  core::VidoraSnapshotResult ReadSnapshotResult() const override;
  std::deque<core::VidoraServiceStatus> TakeStatusHistory() override;
  std::vector<Quadrilateral> MultiDetectResult() const override;
  PreviewState FrontPreview() const override;
  bool RunSnapshotPhase(std::int32_t phase, std::int32_t* width, std::int32_t* height,
                        std::int32_t type) override;
  bool FreezeFullFrame() override;
  bool QuickCaptureFullFrame() override;
  bool ReleaseFullFrame() override;
  void MarkTime(std::string_view label) override { Record("Mark " + std::string(label)); }
  // The duration is dropped, so Calls() cannot tell it from MarkTime with the same label.
  void MarkDuration(int, std::string_view label) override { Record("Mark " + std::string(label)); }
  // What the camera's snapshot operations answer (false by default).
  void SetSnapshotSucceeds(bool ok) { snapshotOk_ = ok; }
  bool RegisterClient(ClientInstance* instance) override;
  void UnregisterClient(ClientInstance* instance) override;
  void RecountPlayingClients() override;
  std::int32_t ClientCount() const override;
  std::int32_t PlayingClientCount() const override;
  StatusValues ReadStatus(bool locked) const override;
  bool CurrentCameraIsReal() const override;
  void CameraSetBrightness(std::int32_t step) override;
  void CameraCommand(std::int32_t code, std::int32_t value) override;
  void RetriggerLaser() override;
  void SwitchLaser(std::int32_t on) override;
  void SwitchLED(bool on) override;
  std::int32_t GetCamStatus() const override;
  std::int32_t LaserWish() const override;
  std::int32_t GetLEDStatus() const override;
  // The returned object lives as long as this driver.
  config::JsonDriverAccess& JsonAccess() override { return *json_; }
  void SetMonitorVisible(bool on) override { monitorVisible_ = on; }
  bool MonitorVisible() const override { return monitorVisible_; }
  // Always records the same fixed text.
  void RequestCameraReset() override { Record("CameraResetRequest 2"); }

 private:
  class FakeJsonAccess;
  // Size of the client registry; RegisterClient refuses more distinct instances.
  static constexpr int kMaxClients = 100;
  void ManagerLoop();
  void Record(std::string call);
  // Caller must hold mutex_.
  void RecountLocked();

  // Mutable so the const getters can lock it.
  mutable platform::Mutex mutex_;
  std::vector<std::string> calls_ VIDORA_GUARDED_BY(mutex_);
  StatusValues status_ VIDORA_GUARDED_BY(mutex_);
  // Packed: the first clientCount_ slots are in use and the rest hold nullptr.
  std::array<ClientInstance*, kMaxClients> clients_ VIDORA_GUARDED_BY(mutex_){};
  std::int32_t clientCount_ VIDORA_GUARDED_BY(mutex_) = 0;
  // A cached count, updated only by RecountLocked.
  std::int32_t playingCount_ VIDORA_GUARDED_BY(mutex_) = 0;
  bool cameraReal_ VIDORA_GUARDED_BY(mutex_) = false;
  std::int32_t camStatus_ VIDORA_GUARDED_BY(mutex_) = 0;
  std::int32_t laserWish_ VIDORA_GUARDED_BY(mutex_) = 1;
  std::int32_t ledStatus_ VIDORA_GUARDED_BY(mutex_) = -100;
  std::map<std::string, int, std::less<>> settings_ VIDORA_GUARDED_BY(mutex_);
  core::VidoraServiceStatus statusRecord_ VIDORA_GUARDED_BY(mutex_);
  core::VidoraServiceCommand command_ VIDORA_GUARDED_BY(mutex_);
  core::VidoraServiceCommand snapshotCommand_ VIDORA_GUARDED_BY(mutex_);
  core::VidoraSnapshotResult snapshotResult_ VIDORA_GUARDED_BY(mutex_);
  std::deque<core::VidoraServiceStatus> history_ VIDORA_GUARDED_BY(mutex_);
  std::vector<Quadrilateral> quads_ VIDORA_GUARDED_BY(mutex_);
  PreviewState preview_ VIDORA_GUARDED_BY(mutex_);

  // Read by the manager thread without mutex_, hence atomic.
  std::atomic<bool> quitRequested_{false};
  std::atomic<bool> suspendRequested_{false};
  std::atomic<bool> driverStarted_{false};
  std::atomic<bool> managerRunning_{false};
  // While true the loop keeps running after RequestQuit; the destructor clears it so it can join.
  std::atomic<bool> managerHangs_{false};
  std::atomic<bool> resetRequested_{false};
  std::atomic<bool> calibrationRequested_{false};
  std::atomic<bool> brightnessAuto_{true};
  std::atomic<std::int32_t> zoomMode_{0};
  std::atomic<std::int32_t> colourMode_{0};
  std::atomic<bool> publishCompressed_{false};
  std::atomic<std::int32_t> snapshotCounter_{0};
  std::atomic<bool> snapshotOk_{false};
  std::atomic<int> startCount_{0};
  std::atomic<bool> monitorVisible_{false};
  // Records every camera call of the JSON layer ("Json SetSleepInterval 5").
  std::unique_ptr<config::JsonDriverAccess> json_;
  // Joined by the destructor or ReleaseManager, or detached by ReleaseManager while still looping.
  std::thread manager_;
};

}  // namespace service
