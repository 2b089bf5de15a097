// The process-wide driver state: camera pointers, thread flags, heartbeats, client registry.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/PublisherSet.h"
#include "core/service_records.h"

namespace camera {
class CCamBase;
class CCam_7750;
}  // namespace camera

namespace driver {

// A driver flag: one writer per transition, polled by every thread.
using Flag = std::atomic<bool>;

// Holds one camera object. Readers take a shared reference that keeps the object
// alive for as long as they use it, so a COM call or an abandoned worker that races
// StopDriver never touches a freed camera. Thread-safe.
template <class T>
class CameraSlot {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mutex_);
    return camera_;
  }
  // For identity comparisons only; never dereference.
  const void* Peek() const { return raw_.load(); }
  void Set(std::shared_ptr<T> camera) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mutex_);
      old = std::move(camera_);
      camera_ = std::move(camera);
      raw_ = camera_.get();
    }
    // `old` is released outside the lock: a camera destructor may log or sleep.
  }
  explicit operator bool() const { return raw_.load() != nullptr; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> camera_;
  std::atomic<const void*> raw_{nullptr};
};

using CurrentCameraSlot = CameraSlot<camera::CCamBase>;

// A record that client threads write and the preview and snapshot read. Readers take a copy;
// writers change it in one step, so nobody sees a half-written record. Thread-safe.
template <class T>
class LockedRecord {
 public:
  T Get() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  void Set(const T& record) {
    std::lock_guard lock(mutex_);
    record_ = record;
  }
  template <class Fn>
  void Update(Fn&& change) {
    std::lock_guard lock(mutex_);
    change(record_);
  }

 private:
  mutable std::mutex mutex_;
  T record_{};
};

// One multi-document quadrilateral, corners in preview pixels.
using Quadrilateral = std::array<core::VidoraSnapshotResult::Point, 4>;

// One client connection as the registry sees it. The service owns the instance
// and must unregister it before releasing it.
class ClientInstance {
 public:
  std::atomic<bool> PlayFlag{false};
};

inline constexpr int kMaxClients = 100;

enum class Heartbeat { kManager, kController, kRefresh, kAcquire };

struct DriverStateData {
  // Camera pointers and status.
  CurrentCameraSlot CurrentCamera;
  std::atomic<CurrentCameraSlot*> CurrentCameraRef{nullptr};
  CameraSlot<camera::CCam_7750> RealCamera;
  CurrentCameraSlot NoCamera;
  std::atomic<std::int32_t> CameraStatus{0};
  Flag StreamRunning{false};
  Flag ResetRequested{false};
  Flag SnapshotActive{false};
  Flag KeepPreviewActive{false};
  Flag CalibrationRequested{false};
  std::atomic<std::int32_t> BrightnessTarget{13};
  Flag BrightnessAuto{true};
  Flag MonitorVisible{false};
  std::atomic<std::int32_t> CameraResetRequest{0};
  Flag NullObjectOverride{false};
  Flag PassholderActive{false};
  std::atomic<std::int32_t> MultiDetectRequest{0};
  Flag PublishCompressed{false};
  std::atomic<std::int32_t> SnapshotCounter{0};
  // Product id of the connected camera, asked by the camera poll at connect.
  std::atomic<std::int32_t> ProductId{0};
  // Last values given to SetZoomMode and SetColourMode.
  std::atomic<std::int32_t> ZoomMode{0};
  std::atomic<std::int32_t> ColourMode{0};

  // Thread control.
  Flag QuitRequested{false};
  Flag SuspendRequested{false};
  Flag DriverStarted{false};
  Flag ManagerRunning{false};
  Flag ControllerStop{false};
  Flag ControllerRunning{false};
  Flag RefreshStop{false};
  Flag RefreshRunning{false};
  Flag AcquireStop{false};
  Flag AcquireRunning{false};
  Flag MultiDetectRunning{false};
  // Spare flag handed to UpdateStreamState.
  Flag StreamSpare{false};

  // Stand-ins for the fast-mode option of the command record and the live status
  // record until those records exist; the records take them over.
  Flag CommandFastMode{false};
  Flag StatusFastMode{false};

  std::int64_t PerformanceFrequency = 0;

  // Guards the four heartbeats only.
  std::mutex HeartbeatLock;
  std::uint64_t ManagerHeartbeat = 0;
  std::uint64_t ControllerHeartbeat = 0;
  std::uint64_t RefreshHeartbeat = 0;
  std::uint64_t AcquireHeartbeat = 0;
  // Guards the live status record ServiceStatus and SnapshotStatus.
  std::mutex StatusLock;
  // Guards the status history queue.
  std::mutex ResultQueueLock;

  // The records clients exchange (created with their initial values by CreateDriverGlobals).
  // ServiceCommand accumulates the client commands; SnapshotCommand is reset per snapshot.
  LockedRecord<core::VidoraServiceCommand> ServiceCommand;
  LockedRecord<core::VidoraServiceCommand> SnapshotCommand;
  core::VidoraServiceStatus ServiceStatus;   // guarded by StatusLock
  core::VidoraServiceStatus SnapshotStatus;  // guarded by StatusLock
  LockedRecord<core::VidoraSnapshotResult> SnapshotResult;
  // Copies of the live status record appended after each processed frame.
  std::deque<core::VidoraServiceStatus> StatusHistory;  // guarded by ResultQueueLock
  // The quadrilaterals of the latest multi-document detection.
  std::mutex MultiDetectLock;
  std::vector<Quadrilateral> MultiDetectResult;  // guarded by MultiDetectLock

  // Every published picture, from CreateDriverGlobals to DestroyDriverGlobals.
  CameraSlot<core::PublisherSet> Publishers;

  // Client registry; ClientLock guards Clients (the counts are also read without it).
  std::mutex ClientLock;
  std::array<ClientInstance*, kMaxClients> Clients{};
  std::atomic<std::int32_t> ClientCount{0};
  std::atomic<std::int32_t> PlayingClientCount{0};

  // The interactive user's security id for the timing heartbeat.
  std::mutex UserSidLock;
  std::string CurrentUserSid;
};

// The one instance; lives until process end and is never destroyed, so a detached
// worker can still read it while the process exits.
DriverStateData& DriverState();

// Puts every field back to its value at process start (tests; only while no driver
// thread runs).
void ResetDriverState();

// True when the driver is started and no suspend is requested: the guard of every
// camera-touching client call.
bool DriverAvailable();

void SetHeartbeat(Heartbeat which, std::uint64_t fileTime);
std::uint64_t GetHeartbeat(Heartbeat which);

std::string GetCurrentUserSid();
void SetCurrentUserSid(std::string sid);

// Client registry. RegisterClient returns false when the instance could not be
// stored because all entries are in use (logged). Thread-safe.
bool RegisterClient(ClientInstance* instance);
void UnregisterClient(ClientInstance* instance);
void RecountPlayingClients();

}  // namespace driver
