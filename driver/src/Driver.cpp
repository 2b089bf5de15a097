// Manager thread, driver globals, StartDriver and StopDriver.
#include "driver/Driver.h"

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "camera/CCamBase.h"
#include "camera/CCam_7750.h"
#include "driver/DriverState.h"
#include "driver/Environment.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/log.h"

namespace driver {

namespace {

using namespace std::chrono_literals;

void Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// ---- Configuration of the machinery (set while the driver is stopped) ------------------

std::mutex& ConfigLock() {
  static std::mutex lock;
  return lock;
}

WorkerBodies& InstalledBodies() {
  static WorkerBodies* bodies = new WorkerBodies(DefaultWorkerBodies());
  return *bodies;
}

CameraFactory DefaultCameraFactory() {
  return CameraFactory{[] { return std::make_shared<camera::CCam_7750>(); },
                       [] { return std::make_shared<camera::CCamBase>(); }};
}

CameraFactory& InstalledFactory() {
  static CameraFactory* factory = new CameraFactory(DefaultCameraFactory());
  return *factory;
}

struct PartSteps {
  std::function<void()> create;
  std::function<void()> destroy;
};

// The records start with their initial values and the status history empty.
void ResetRecords() {
  DriverStateData& s = DriverState();
  s.ServiceCommand.Set({});
  s.SnapshotCommand.Set({});
  s.SnapshotResult.Set({});
  {
    std::lock_guard lock(s.StatusLock);
    s.ServiceStatus = {};
    s.SnapshotStatus = {};
  }
  std::lock_guard lock(s.ResultQueueLock);
  s.StatusHistory.clear();
}

void CreatePublishers() {
  DriverStateData& s = DriverState();
  s.Publishers.Set(std::make_shared<core::PublisherSet>(
      s.PublishCompressed, core::SectionEncoder(),
      [](int entry, std::string_view label, int ms) { AddTimeStep(entry, label, ms); }));
}

void DestroyPublishers() { DriverState().Publishers.Set(nullptr); }

// The steps this build brings along: the settings store, the run log, the records and the
// publishers.
PartSteps DefaultPart(GlobalsPart part) {
  const GlobalsSteps defaults = DefaultGlobalsSteps();
  switch (part) {
    case GlobalsPart::kServiceConfiguration:
      return PartSteps{defaults.createSettings, defaults.destroySettings};
    case GlobalsPart::kTimeMeasurement:
      return PartSteps{defaults.createRunLog, defaults.destroyRunLog};
    case GlobalsPart::kRecords:
      return PartSteps{ResetRecords, ResetRecords};
    case GlobalsPart::kPublishers:
      return PartSteps{CreatePublishers, DestroyPublishers};
    default:
      return {};
  }
}

std::map<GlobalsPart, PartSteps>& Parts() {
  static auto* parts = new std::map<GlobalsPart, PartSteps>{
      {GlobalsPart::kServiceConfiguration, DefaultPart(GlobalsPart::kServiceConfiguration)},
      {GlobalsPart::kTimeMeasurement, DefaultPart(GlobalsPart::kTimeMeasurement)},
      {GlobalsPart::kRecords, DefaultPart(GlobalsPart::kRecords)},
      {GlobalsPart::kPublishers, DefaultPart(GlobalsPart::kPublishers)}};
  return *parts;
}

void RunCreate(GlobalsPart part) {
  std::function<void()> step;
  {
    std::lock_guard lock(ConfigLock());
    auto it = Parts().find(part);
    if (it != Parts().end()) step = it->second.create;
  }
  if (step) step();
}

void RunDestroy(GlobalsPart part) {
  std::function<void()> step;
  {
    std::lock_guard lock(ConfigLock());
    auto it = Parts().find(part);
    if (it != Parts().end()) step = it->second.destroy;
  }
  if (step) step();
}

// ---- The running workers (manager thread only) -----------------------------------------

struct RunningWorker {
  std::shared_ptr<WorkerContext> context;
  std::thread thread;
};

struct RunningDriver {
  std::array<RunningWorker, 4> workers;  // refresh, controller, acquire, multi-detect
};

RunningDriver& Running() {
  static RunningDriver* running = new RunningDriver;
  return *running;
}

Flag& RunningFlag(Worker worker) {
  DriverStateData& s = DriverState();
  switch (worker) {
    case Worker::kRefresh:
      return s.RefreshRunning;
    case Worker::kController:
      return s.ControllerRunning;
    case Worker::kAcquire:
      return s.AcquireRunning;
    case Worker::kMultiDetect:
      break;
  }
  return s.MultiDetectRunning;
}

const char* ThreadName(Worker worker) {
  switch (worker) {
    case Worker::kRefresh:
      return "VidoraRefresh";
    case Worker::kController:
      return "VidoraControl";
    case Worker::kAcquire:
      return "VidoraAcquire";
    case Worker::kMultiDetect:
      break;
  }
  return "VidoraMultiDet";
}

// Serialises "abandon and clear the running flag" against a worker's own
// "still mine? then clear it", so an abandoned worker can never clear the flag
// of a worker a later driver has started.
std::mutex& RunningFlagLock() {
  static std::mutex lock;
  return lock;
}

// Starts one worker; the thread owns a share of its context for as long as it runs.
// The running flag is set here, before the thread exists, so a stop that comes
// before the thread is scheduled still waits for it.
bool Launch(Worker worker, const WorkerBody& body, RunningWorker& slot) {
  auto context = std::make_shared<WorkerContext>(worker);
  RunningFlag(worker) = true;
  try {
    slot.thread = std::thread([context, body] {
      pthread_setname_np(pthread_self(), ThreadName(context->Kind()));
      body(*context);
      {
        std::lock_guard lock(RunningFlagLock());
        if (!context->Abandoned()) RunningFlag(context->Kind()) = false;
      }
      context->MarkFinished();
    });
  } catch (const std::system_error&) {
    RunningFlag(worker) = false;
    return false;
  }
  slot.context = std::move(context);
  return true;
}

// Joins a finished worker or abandons one that is still running.
void Release(RunningWorker& slot) {
  if (!slot.thread.joinable()) return;
  if (slot.context->Finished()) {
    slot.thread.join();
  } else {
    std::lock_guard lock(RunningFlagLock());
    slot.context->Abandon();
    RunningFlag(slot.context->Kind()) = false;
    slot.thread.detach();
  }
  slot.context.reset();
}

void DropCameras() {
  DriverStateData& s = DriverState();
  s.CurrentCamera.Set(nullptr);
  s.RealCamera.Set(nullptr);
  s.NoCamera.Set(nullptr);
}

}  // namespace

// ---- Public configuration --------------------------------------------------------------

bool WorkerContext::ShouldStop() const {
  if (abandoned_) return true;
  const DriverStateData& s = DriverState();
  switch (worker_) {
    case Worker::kRefresh:
      return s.RefreshStop;
    case Worker::kController:
      return s.ControllerStop;
    case Worker::kAcquire:
    case Worker::kMultiDetect:
      break;
  }
  return s.AcquireStop;
}

WorkerBodies DefaultWorkerBodies() {
  return WorkerBodies{RefreshStatusThread, ControllerThread, AcquireThread, MultiDetectThread};
}

void SetWorkerBodies(WorkerBodies bodies) {
  const WorkerBodies defaults = DefaultWorkerBodies();
  if (!bodies.refresh) bodies.refresh = defaults.refresh;
  if (!bodies.controller) bodies.controller = defaults.controller;
  if (!bodies.acquire) bodies.acquire = defaults.acquire;
  if (!bodies.multiDetect) bodies.multiDetect = defaults.multiDetect;
  std::lock_guard lock(ConfigLock());
  InstalledBodies() = std::move(bodies);
}

void SetCameraFactory(CameraFactory factory) {
  const CameraFactory defaults = DefaultCameraFactory();
  if (!factory.real) factory.real = defaults.real;
  if (!factory.none) factory.none = defaults.none;
  std::lock_guard lock(ConfigLock());
  InstalledFactory() = std::move(factory);
}

void SetGlobalsPart(GlobalsPart part, std::function<void()> create, std::function<void()> destroy) {
  PartSteps steps{std::move(create), std::move(destroy)};
  if (!steps.create && !steps.destroy) steps = DefaultPart(part);
  std::lock_guard lock(ConfigLock());
  Parts()[part] = std::move(steps);
}

// ---- Globals ---------------------------------------------------------------------------

void CreateDriverGlobals() {
  DriverStateData& s = DriverState();
  RunCreate(GlobalsPart::kServiceConfiguration);
  RunCreate(GlobalsPart::kGlobalTimeMeasurement);
  const std::uint64_t now = platform::FileTimeNow();
  for (Heartbeat h :
       {Heartbeat::kManager, Heartbeat::kController, Heartbeat::kRefresh, Heartbeat::kAcquire}) {
    SetHeartbeat(h, now);
  }
  RunCreate(GlobalsPart::kTimeMeasurement);
  RunCreate(GlobalsPart::kRecords);
  RunCreate(GlobalsPart::kBrightnessCorrection);
  s.BrightnessTarget = 13;
  RunCreate(GlobalsPart::kPublishers);
  s.BrightnessAuto = true;
  s.SuspendRequested = false;
  s.CalibrationRequested = false;
  s.PerformanceFrequency =
      platform::kPerformanceFrequency > 0 ? platform::kPerformanceFrequency : 5'000'000;
}

void DestroyDriverGlobals() {
  RunDestroy(GlobalsPart::kPublishers);
  RunDestroy(GlobalsPart::kRecords);
  RunDestroy(GlobalsPart::kBrightnessCorrection);
  RunDestroy(GlobalsPart::kTimeMeasurement);
  RunDestroy(GlobalsPart::kGlobalTimeMeasurement);
  // Saves the configuration file; only the heartbeat lock outlives it.
  RunDestroy(GlobalsPart::kServiceConfiguration);
}

// ---- Start and stop --------------------------------------------------------------------

bool StartDriver() {
  DriverStateData& s = DriverState();
  s.ControllerStop = false;
  s.AcquireStop = false;
  s.RefreshStop = false;
  s.KeepPreviewActive = false;
  s.CameraResetRequest = 0;

  if (!DriverLogOpen()) OpenDriverLog();

  WorkerBodies bodies;
  CameraFactory factory;
  {
    std::lock_guard lock(ConfigLock());
    bodies = InstalledBodies();
    factory = InstalledFactory();
  }

  s.RealCamera.Set(factory.real());
  s.NoCamera.Set(factory.none());
  s.CurrentCamera.Set(s.NoCamera.Get());
  s.CurrentCameraRef = &s.CurrentCamera;

  LogText("StartDriver 1");
  s.StreamRunning = false;
  s.ResetRequested = false;
  s.ZoomMode = 0;
  LogText("StartDriver 2");

  RunningDriver& running = Running();
  TraceLog("start Thread RefreshStatusThread");
  Launch(Worker::kRefresh, bodies.refresh, running.workers[0]);
  TraceLog("start Thread ControllerThread");
  const bool controller = Launch(Worker::kController, bodies.controller, running.workers[1]);
  TraceLog("start Thread AcquireThread");
  const bool acquire = Launch(Worker::kAcquire, bodies.acquire, running.workers[2]);
  TraceLog("start Thread MultiDetectThread");
  Launch(Worker::kMultiDetect, bodies.multiDetect, running.workers[3]);

  if (!controller || !acquire) {
    platform::Beep(1000, 1000);
    VLOG(Driver, Error) << "StartDriver: a worker thread could not be created";
    // Release what this attempt made, so the next manager cycle starts clean.
    s.RefreshStop = true;
    s.ControllerStop = true;
    s.AcquireStop = true;
    for (int i = 0; i < 10 && (s.ControllerRunning || s.AcquireRunning || s.RefreshRunning); ++i) {
      Sleep(100ms);
    }
    for (RunningWorker& worker : running.workers) Release(worker);
    DropCameras();
    s.CurrentCameraRef = nullptr;
    return false;
  }

  s.DriverStarted = true;
  LogText("StartDriver 3");
  return true;
}

void StopDriver() {
  DriverStateData& s = DriverState();
  LogText("StopDriver 1");
  s.RefreshStop = true;
  s.ControllerStop = true;
  s.AcquireStop = true;
  s.StreamRunning = false;
  LogText("StopDriver 2");

  for (int i = 0; i < 10 && (s.ControllerRunning || s.AcquireRunning || s.RefreshRunning); ++i) {
    Sleep(100ms);
  }
  LogText("StopDriver 3");

  // A thread cannot be ended safely from outside: a late worker is abandoned instead.
  // It keeps its context and cameras alive and ends at its next flag check.
  RunningDriver& running = Running();
  struct Late {
    Flag& flag;
    RunningWorker& worker;
    unsigned frequency;
    const char* line;
  };
  const Late late[] = {
      {s.ControllerRunning, running.workers[1], 1000, "StopDriver: ControllerThread killed."},
      {s.AcquireRunning, running.workers[2], 600, "StopDriver: AcquireThread killed."},
      {s.RefreshRunning, running.workers[0], 400, "StopDriver: RefreshStatusThread killed."},
  };
  for (const Late& entry : late) {
    if (!entry.flag) continue;
    platform::Beep(entry.frequency, 1000);
    {
      std::lock_guard lock(RunningFlagLock());
      if (entry.worker.context) entry.worker.context->Abandon();
      entry.flag = false;
    }
    LogText(entry.line);
    VLOG(Driver, Warning) << entry.line;
  }

  LogText("StopDriver 4");
  if (auto current = s.CurrentCamera.Get()) current->ResetDevice();
  LogText("StopDriver 5");
  DropCameras();
  LogText("StopDriver 6");

  CloseDriverLog();
  // The multi-detection thread ends by itself on AcquireStop; give it one step.
  for (int i = 0; i < 3 && running.workers[3].context && !running.workers[3].context->Finished();
       ++i) {
    Sleep(50ms);
  }
  for (RunningWorker& worker : running.workers) Release(worker);
  s.DriverStarted = false;
}

// ---- Manager ---------------------------------------------------------------------------

void ManagerThread() {
  pthread_setname_np(pthread_self(), "VidoraManager");
  DriverStateData& s = DriverState();
  s.ManagerRunning = true;
  CreateDriverGlobals();
  s.DriverStarted = false;

  auto sleepUnlessQuit = [&s] {
    if (!s.QuitRequested) Sleep(100ms);
  };

  bool firstCycle = true;
  while (!s.QuitRequested) {
    if (firstCycle) TraceLog("ManagerThread FirstRun 1");
    SetHeartbeat(Heartbeat::kManager, platform::FileTimeNow());

    bool skipStart = false;
    if (s.SuspendRequested) {
      sleepUnlessQuit();
      if (s.SuspendRequested && s.DriverStarted) StopDriver();
      if (s.SuspendRequested) {
        sleepUnlessQuit();
        skipStart = s.SuspendRequested;
      }
    }
    if (!skipStart && !s.QuitRequested) {
      if (!s.DriverStarted) StartDriver();
      if (s.SuspendRequested) sleepUnlessQuit();
    }
    if (GetSettingInt("NoSleep", 0) == 1) s.KeepPreviewActive = true;

    for (int i = 0; i < 5 && !s.QuitRequested; ++i) {
      if (s.SuspendRequested) break;
      Sleep(100ms);
    }
    if (s.SuspendRequested) sleepUnlessQuit();

    if (firstCycle) {
      TraceLog("ManagerThread FirstRun 2");
      firstCycle = false;
    }
  }

  if (s.DriverStarted) StopDriver();
  DestroyDriverGlobals();
  s.ManagerRunning = false;
}

}  // namespace driver
