// The driver context: the state the driver threads, the cameras and client calls share,
// the backend they report through, and the machinery the driver runs (worker bodies,
// camera makers, the globals steps). The service host makes one and hands it down.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/Backend.h"
#include "core/ClientInstance.h"
#include "core/PublisherSet.h"
#include "core/service_records.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace diag {
class OVGlobalTimeMeasurement;
}  // namespace diag

// The camera objects are only held here, never called.
namespace camera {
class CCamBase;
class CCam_7750;
}  // namespace camera

namespace core {

// A driver flag: one writer per transition, polled by every thread.
using Flag = std::atomic<bool>;

// Holds one shared object. Readers take a shared reference that keeps the object
// alive for as long as they use it, so a client call or an abandoned worker that races
// StopDriver never touches a freed camera. Thread-safe.
template <class T>
class CameraSlot {
 public:
  std::shared_ptr<T> Get() const {
    platform::MutexLocker lock(mutex_);
    return camera_;
  }
  // For identity comparisons only; never dereference.
  const void* Peek() const { return raw_.load(); }
  void Set(std::shared_ptr<T> camera) {
    std::shared_ptr<T> old;
    {
      platform::MutexLocker lock(mutex_);
      old = std::move(camera_);
      camera_ = std::move(camera);
      raw_ = camera_.get();
    }
    // `old` is released outside the lock: a camera destructor may log or sleep.
  }
  explicit operator bool() const { return raw_.load() != nullptr; }

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<T> camera_ VIDORA_GUARDED_BY(mutex_);
  std::atomic<const void*> raw_{nullptr};
};

using CurrentCameraSlot = CameraSlot<camera::CCamBase>;

// A record that client threads write and the preview and snapshot read. Readers take a copy;
// writers change it in one step, so nobody sees a half-written record. Thread-safe.
template <class T>
class LockedRecord {
 public:
  T Get() const {
    platform::MutexLocker lock(mutex_);
    return record_;
  }
  void Set(const T& record) {
    platform::MutexLocker lock(mutex_);
    record_ = record;
  }
  // `change` runs under the record's lock: it must not take another driver lock.
  template <class Fn>
  void Update(Fn&& change) {
    platform::MutexLocker lock(mutex_);
    change(record_);
  }

 private:
  mutable platform::Mutex mutex_;
  T record_ VIDORA_GUARDED_BY(mutex_){};
};

// One multi-document quadrilateral, corners in preview pixels.
using Quadrilateral = std::array<VidoraSnapshotResult::Point, 4>;

inline constexpr int kMaxClients = 100;

enum class Heartbeat { kManager, kController, kRefresh, kAcquire };

// The driver's worker threads; the value indexes DriverContext::Running.
enum class Worker { kRefresh, kController, kAcquire, kMultiDetect };
inline constexpr std::size_t kWorkerCount = 4;

class DriverContext;

// What one started driver hands one of its worker threads. A worker that misses its stop
// request is abandoned (detached) by StopDriver; it keeps this context, the driver context
// and every camera it still holds alive, and sees ShouldStop() true from then on, so it can
// never mistake a later driver's cleared flags for permission to go on.
class WorkerContext {
 public:
  WorkerContext(DriverContext& driver, Worker worker) : driver_(driver), worker_(worker) {}
  Worker Kind() const { return worker_; }
  DriverContext& Driver() const { return driver_; }
  // Stop flag of this worker set, or this worker abandoned.
  bool ShouldStop() const;
  bool Abandoned() const { return abandoned_; }
  void Abandon() { abandoned_ = true; }
  bool Finished() const { return finished_; }
  void MarkFinished() { finished_ = true; }

 private:
  DriverContext& driver_;
  Worker worker_;
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> finished_{false};
};

using WorkerBody = std::function<void(WorkerContext&)>;

// The four thread bodies StartDriver runs; an empty one runs the driver's own.
struct WorkerBodies {
  WorkerBody refresh;
  WorkerBody controller;
  WorkerBody acquire;
  WorkerBody multiDetect;
};

// Makes the two camera objects for StartDriver; an empty member makes the driver's own.
struct CameraFactory {
  std::function<std::shared_ptr<camera::CCam_7750>(DriverContext&)> real;
  std::function<std::shared_ptr<camera::CCamBase>(DriverContext&)> none;
};

// The objects CreateDriverGlobals makes, each with its create and destroy step. The order of
// creation and teardown is fixed by CreateDriverGlobals / DestroyDriverGlobals.
enum class GlobalsPart {
  kServiceConfiguration,  // created first, destroyed (and saved) last but one
  kGlobalTimeMeasurement,
  kTimeMeasurement,
  kRecords,  // command, status and result records, status history queue
  kBrightnessCorrection,
  kPublishers,  // preview sections and full-image publishers
};
inline constexpr std::size_t kGlobalsPartCount = 6;

// Two empty steps run what the driver brings for that part.
struct GlobalsSteps {
  std::function<void()> create;
  std::function<void()> destroy;
};

// One started worker thread (manager thread only).
struct RunningWorker {
  std::shared_ptr<WorkerContext> context;
  std::thread thread;
};

// Fields are public and keep the names the driver has always given them; each says what
// guards it. Every field starts with the value the driver expects at process start, so a
// fresh context is a fresh driver. The machinery members (Backend, Bodies, Factory, Globals)
// are set before the manager thread starts and not changed while it runs.
class DriverContext : public std::enable_shared_from_this<DriverContext> {
 public:
  // A null backend selects the default one (defaults only, logs dropped).
  explicit DriverContext(std::shared_ptr<Backend> backend = nullptr);
  DriverContext(const DriverContext&) = delete;
  DriverContext& operator=(const DriverContext&) = delete;

  // ---- Machinery ---------------------------------------------------------------------
  Backend& Env() const { return *backend_; }
  const std::shared_ptr<Backend>& SharedBackend() const { return backend_; }
  WorkerBodies Bodies;
  CameraFactory Factory;
  std::array<GlobalsSteps, kGlobalsPartCount> Globals;
  // Replaces the driver's own detection of the latest preview picture (tests). May be set
  // while the driver runs.
  void SetMultiDetectRunner(std::function<void()> runner);
  std::function<void()> MultiDetectRunner() const;

  // The workers of the started driver, indexed by Worker (manager thread only).
  std::array<RunningWorker, kWorkerCount> Running;
  // Serialises "abandon and clear the running flag" against a worker's own "still mine? then
  // clear it", so an abandoned worker can never clear the flag of a later driver's worker.
  // Guards no field: the flags are atomics that others poll without it.
  platform::Mutex RunningFlagLock;

  // ---- Camera pointers and status ----------------------------------------------------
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

  // ---- Thread control ----------------------------------------------------------------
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
  // record; the camera reads them on every frame.
  Flag CommandFastMode{false};
  Flag StatusFastMode{false};

  std::atomic<std::int64_t> PerformanceFrequency{0};

  // Each lock below is a leaf: no other driver lock is taken while one is held. The service's
  // client registry lock is taken before ClientLock.
  platform::Mutex HeartbeatLock;
  std::uint64_t ManagerHeartbeat VIDORA_GUARDED_BY(HeartbeatLock) = 0;
  std::uint64_t ControllerHeartbeat VIDORA_GUARDED_BY(HeartbeatLock) = 0;
  std::uint64_t RefreshHeartbeat VIDORA_GUARDED_BY(HeartbeatLock) = 0;
  std::uint64_t AcquireHeartbeat VIDORA_GUARDED_BY(HeartbeatLock) = 0;
  // The refresh thread holds it only for a copy, never while it asks the camera, so a client's
  // status call never waits for the device.
  platform::Mutex StatusLock;
  platform::Mutex ResultQueueLock;

  // The records clients exchange. ServiceCommand accumulates the client commands;
  // SnapshotCommand is reset per snapshot.
  LockedRecord<VidoraServiceCommand> ServiceCommand;
  LockedRecord<VidoraServiceCommand> SnapshotCommand;
  VidoraServiceStatus ServiceStatus VIDORA_GUARDED_BY(StatusLock);
  VidoraServiceStatus SnapshotStatus VIDORA_GUARDED_BY(StatusLock);
  LockedRecord<VidoraSnapshotResult> SnapshotResult;
  // Copies of the live status record appended after each processed frame.
  std::deque<VidoraServiceStatus> StatusHistory VIDORA_GUARDED_BY(ResultQueueLock);
  // The quadrilaterals of the latest multi-document detection.
  platform::Mutex MultiDetectLock;
  std::vector<Quadrilateral> MultiDetectResult VIDORA_GUARDED_BY(MultiDetectLock);

  // Every published picture, from CreateDriverGlobals to DestroyDriverGlobals.
  CameraSlot<PublisherSet> Publishers;
  // The step durations of the running snapshot, written into the configuration at its end;
  // made with the driver globals (bound to the settings store) and released with them.
  CameraSlot<diag::OVGlobalTimeMeasurement> GlobalTimeMeasurement;

  // Client registry; the counts are also read without ClientLock.
  platform::Mutex ClientLock;
  std::array<ClientInstance*, kMaxClients> Clients VIDORA_GUARDED_BY(ClientLock){};
  std::atomic<std::int32_t> ClientCount{0};
  std::atomic<std::int32_t> PlayingClientCount{0};

  // The interactive user's security id for the timing heartbeat.
  mutable platform::Mutex UserSidLock;
  std::string CurrentUserSid VIDORA_GUARDED_BY(UserSidLock);

  // ---- Operations --------------------------------------------------------------------

  // True when the driver is started and no suspend is requested: the guard of every
  // camera-touching client call.
  bool DriverAvailable() const;

  void SetHeartbeat(Heartbeat which, std::uint64_t fileTime) VIDORA_EXCLUDES(HeartbeatLock);
  std::uint64_t GetHeartbeat(Heartbeat which) VIDORA_EXCLUDES(HeartbeatLock);

  std::string GetCurrentUserSid() const;
  void SetCurrentUserSid(std::string sid);

  // Client registry. RegisterClient returns false when the instance could not be
  // stored because all entries are in use (logged). Thread-safe.
  bool RegisterClient(ClientInstance* instance) VIDORA_EXCLUDES(ClientLock);
  void UnregisterClient(ClientInstance* instance) VIDORA_EXCLUDES(ClientLock);
  void RecountPlayingClients() VIDORA_EXCLUDES(ClientLock);

  // The backend's services, for brevity at the many call sites.
  int GetSettingInt(std::string_view name, int defaultValue) const {
    return backend_->GetSettingInt(name, defaultValue);
  }
  std::string GetSettingText(std::string_view name) const { return backend_->GetSettingText(name); }
  void SetSettingInt(std::string_view name, int value) const {
    backend_->SetSettingInt(name, value);
  }
  void SetSettingText(std::string_view name, std::string_view text) const {
    backend_->SetSettingText(name, text);
  }
  void OpenDriverLog() const { backend_->OpenDriverLog(); }
  void CloseDriverLog() const { backend_->CloseDriverLog(); }
  bool DriverLogOpen() const { return backend_->DriverLogOpen(); }
  void LogText(std::string_view text) const { backend_->LogText(text); }
  void LogTextValue(int value, std::string_view text) const { backend_->LogTextValue(value, text); }
  void SetDriverLogging(bool on) const { backend_->SetDriverLogging(on); }
  void TraceLog(std::string_view text) const { backend_->TraceLog(text); }
  bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName) const {
    return backend_->ReadRegistryFlag(keyPath, valueName);
  }
  void MarkTime(std::string_view label) const { backend_->MarkTime(label); }
  void MarkDuration(int milliseconds, std::string_view label) const {
    backend_->MarkDuration(milliseconds, label);
  }
  std::unique_ptr<TimingReporter> MakeTimingReporter() const {
    return backend_->MakeTimingReporter();
  }
  // A numbered step of the global time measurement (also handed to the backend).
  void AddTimeStep(int number, std::string_view label, int milliseconds) const;
  // The start and the end of one snapshot's measurement: empty the steps, write them out.
  void ClearTimeSteps() const;
  void FlushTimeSteps() const;
  // The registry flag "VidoraDemo": frames come from recorded pictures instead of the device.
  bool DemoMode() const;

 private:
  std::uint64_t& HeartbeatField(Heartbeat which) VIDORA_REQUIRES(HeartbeatLock);
  void RecountLocked() VIDORA_REQUIRES(ClientLock);

  const std::shared_ptr<Backend> backend_;
  mutable platform::Mutex hookLock_;
  std::function<void()> multiDetectRunner_ VIDORA_GUARDED_BY(hookLock_);
};

}  // namespace core
