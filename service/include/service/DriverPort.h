// What the service host and the client interface need from the driver core.
//
// The host and the D-Bus layer only ever talk to the driver through this
// interface, so that they can be exercised against a scripted driver in the
// unit tests. Every function is thread-safe: calls arrive from the service
// thread, the bus thread and the call workers at the same time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ClientInstance.h"
#include "core/PublisherSet.h"
#include "core/service_records.h"

namespace config {
class JsonDriverAccess;
}  // namespace config

namespace service {

// One client connection; the driver's registry holds the same object.
using core::ClientInstance;

// The fields of the live status record the interface reports.
struct StatusValues {
  std::int32_t connectionStatus = 0;  // 0 none, 3 connected
  std::int32_t armStatus = 1;         // 1 closed, 0 open
  std::int32_t liveStream = 0;
  std::int32_t frameCounter = 0;
  std::int32_t badFrameCounter = 0;
  std::int32_t brightness = 0;
  std::int32_t productId = 0;
  std::int32_t firmware = 0;
  std::int32_t serialNumber = 0;
  std::int32_t cameraType = -1;
  std::string serialText;  // empty when the record holds no serial text
};

// The front colour preview as GetPreviewFrameExt reports it: the publishers' values and whether
// the stream runs.
struct PreviewState : core::FrontPreviewValues {
  bool streamRunning = false;
};

using Quadrilateral = std::array<core::VidoraSnapshotResult::Point, 4>;

class DriverPort {
 public:
  virtual ~DriverPort() = default;

  // --- host side (service thread) ---
  // Clears QuitRequested and starts the manager thread.
  virtual void StartManager() = 0;
  // Sets QuitRequested; the manager thread stops the driver and ends.
  virtual void RequestQuit() = 0;
  virtual bool ManagerRunning() const = 0;
  // Called after the host's bounded wait: joins the manager thread when it
  // has ended, otherwise leaves it to finish on its own.
  virtual void ReleaseManager() = 0;
  // One line to the driver log; dropped while the log is closed.
  virtual void DriverLog(std::string_view line) = 0;
  // One line to the service trace (written only while tracing is switched on).
  virtual void TraceLog(std::string_view line) = 0;

  // --- driver state ---
  virtual bool DriverAvailable() const = 0;
  virtual bool DriverStarted() const = 0;
  virtual void SetSuspendRequested(bool on) = 0;
  virtual void RequestReset() = 0;        // ResetRequested := 1
  virtual void RequestCalibration() = 0;  // CalibrationRequested := 1
  virtual void SetBrightnessAuto(bool on) = 0;
  virtual void SetZoomMode(std::int32_t mode) = 0;
  virtual void SetColourMode(std::int32_t mode) = 0;
  virtual void SetWhiteBalanceCommand(std::int32_t value) = 0;  // ServiceCommand.WhiteBalance
  virtual void SetPublishCompressed(bool on) = 0;
  virtual int GetSettingInt(std::string_view name, int defaultValue) const = 0;
  virtual std::int32_t SnapshotCounter() const = 0;

  // --- client registry ---
  // False when the registry has no room left: the instance is not counted.
  virtual bool RegisterClient(ClientInstance* instance) = 0;
  virtual void UnregisterClient(ClientInstance* instance) = 0;
  virtual void RecountPlayingClients() = 0;
  virtual std::int32_t ClientCount() const = 0;
  virtual std::int32_t PlayingClientCount() const = 0;

  // --- status record ---
  // A copy of the status fields; under StatusLock when `locked`.
  virtual StatusValues ReadStatus(bool locked) const = 0;

  // --- records ---
  // A copy of the live status record, taken under StatusLock.
  virtual core::VidoraServiceStatus ReadServiceStatus() const = 0;
  // Changes the live status record under StatusLock.
  virtual void UpdateServiceStatus(
      const std::function<void(core::VidoraServiceStatus&)>& change) = 0;
  virtual core::VidoraServiceCommand ReadServiceCommand() const = 0;
  virtual void UpdateServiceCommand(
      const std::function<void(core::VidoraServiceCommand&)>& change) = 0;
  virtual void SetSnapshotCommand(const core::VidoraServiceCommand& command) = 0;
  virtual core::VidoraSnapshotResult ReadSnapshotResult() const = 0;
  // Hands out the status history queue and leaves it empty (under ResultQueueLock).
  virtual std::deque<core::VidoraServiceStatus> TakeStatusHistory() = 0;
  // The quadrilaterals of the latest multi-document detection.
  virtual std::vector<Quadrilateral> MultiDetectResult() const = 0;
  virtual PreviewState FrontPreview() const = 0;
  // Snapshot phases by the command's CaptureFullFrame value: 1 all, 2, 3, 4 the single phases.
  virtual bool RunSnapshotPhase(std::int32_t phase, std::int32_t* width, std::int32_t* height,
                                std::int32_t type) = 0;
  // The current camera's whole snapshot (phases 1 to 3 with type 0), its quick capture, and the
  // release of the published snapshot.
  virtual bool FreezeFullFrame() = 0;
  virtual bool QuickCaptureFullFrame() = 0;
  virtual bool ReleaseFullFrame() = 0;
  // Run-log marks: a step's start label, and its end label with the elapsed milliseconds.
  virtual void MarkTime(std::string_view label) = 0;
  virtual void MarkDuration(int milliseconds, std::string_view label) = 0;

  // --- current camera ---
  virtual bool CurrentCameraIsReal() const = 0;
  virtual void CameraSetBrightness(std::int32_t step) = 0;
  virtual void CameraCommand(std::int32_t code, std::int32_t value) = 0;
  virtual void RetriggerLaser() = 0;
  virtual void SwitchLaser(std::int32_t on) = 0;
  virtual void SwitchLED(bool on) = 0;
  virtual std::int32_t GetCamStatus() const = 0;
  virtual std::int32_t LaserWish() const = 0;
  virtual std::int32_t GetLEDStatus() const = 0;

  // --- JSON commands and information, histogram monitor ---
  // The driver's side of the JSON layer; lives as long as the driver object.
  virtual config::JsonDriverAccess& JsonAccess() = 0;
  // MonitorVisible and KeepPreviewActive := on.
  virtual void SetMonitorVisible(bool on) = 0;
  virtual bool MonitorVisible() const = 0;
  // CameraResetRequest := 2: device reset followed by the phase check.
  virtual void RequestCameraReset() = 0;
};

}  // namespace service
