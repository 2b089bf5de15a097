// The driver's life: the manager thread, driver globals, start and stop of the worker
// threads, the camera poll.
//
// Thread contexts: ManagerThread is started once by the service host; StartDriver and
// StopDriver run on the manager thread only; the worker bodies each run on their own
// thread. Client calls use DriverState(), DriverAvailable() and camera::AskCam().
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace camera {
class CCamBase;
class CCam_7750;
}  // namespace camera

namespace driver {

enum class Worker { kRefresh, kController, kAcquire, kMultiDetect };

// What one started driver hands its worker threads. A worker that misses its stop
// request is abandoned (detached) by StopDriver; it keeps this context and every
// camera it still holds alive, and sees ShouldStop() true from then on, so it can
// never mistake a later driver's cleared flags for permission to go on.
class WorkerContext {
 public:
  explicit WorkerContext(Worker worker) : worker_(worker) {}
  Worker Kind() const { return worker_; }
  // Stop flag of this worker set, or this worker abandoned.
  bool ShouldStop() const;
  bool Abandoned() const { return abandoned_; }
  void Abandon() { abandoned_ = true; }
  bool Finished() const { return finished_; }
  void MarkFinished() { finished_ = true; }

 private:
  Worker worker_;
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> finished_{false};
};

using WorkerBody = std::function<void(WorkerContext&)>;

// The four thread bodies StartDriver runs. The default set is the real one; tests
// may install others (for example a worker that ignores its stop flag).
struct WorkerBodies {
  WorkerBody refresh;
  WorkerBody controller;
  WorkerBody acquire;
  WorkerBody multiDetect;
};
WorkerBodies DefaultWorkerBodies();
// Call while the driver is stopped; an empty body is replaced by the default one.
void SetWorkerBodies(WorkerBodies bodies);

// Manager thread body: creates the globals, keeps the driver started while
// SuspendRequested is clear, stops it when it is set, ends on QuitRequested.
void ManagerThread();

// The objects CreateDriverGlobals makes, each with its create and destroy step.
// Subsystems attach their objects here; the order of creation and teardown is fixed
// by CreateDriverGlobals / DestroyDriverGlobals, whatever the order of attaching.
enum class GlobalsPart {
  kServiceConfiguration,  // created first, destroyed (and saved) last but one
  kGlobalTimeMeasurement,
  kTimeMeasurement,
  kRecords,  // command, status and result records, status history queue
  kBrightnessCorrection,
  kPublishers,  // preview sections and full-image publishers
};
// Two empty steps restore what the build brings for that part (settings store, run log).
void SetGlobalsPart(GlobalsPart part, std::function<void()> create, std::function<void()> destroy);

void CreateDriverGlobals();
void DestroyDriverGlobals();

// Makes the two camera objects for StartDriver; tests may install their own.
struct CameraFactory {
  std::function<std::shared_ptr<camera::CCam_7750>()> real;
  std::function<std::shared_ptr<camera::CCamBase>()> none;
};
// An empty member restores the default maker.
void SetCameraFactory(CameraFactory factory);

// Opens the driver log, creates both camera objects, starts the four workers.
bool StartDriver();
// Stops the workers (1 s limit; a late one is abandoned after its beep and log line),
// resets the device, destroys the camera objects, closes the log.
void StopDriver();

// One camera poll (controller thread only).
void PollCamera(const WorkerContext& context);

// Worker bodies.
void ControllerThread(WorkerContext& context);
void RefreshStatusThread(WorkerContext& context);
void AcquireThread(WorkerContext& context);
void MultiDetectThread(WorkerContext& context);

// Hook for the multi-detection run, set by the detection code: runs one detection on
// the latest preview picture. Without it a request is answered at once.
void SetMultiDetectRunner(std::function<void()> runner);
// One cycle of the refresh thread: copies the camera's and the driver's current values into
// the live status record ServiceStatus (under StatusLock).
void RefreshServiceStatus();

}  // namespace driver
