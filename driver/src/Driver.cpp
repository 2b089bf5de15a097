// Manager thread, driver globals, StartDriver and StopDriver.
#include "driver/Driver.h"

#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "analysis/snapshot_barcode_readers.h"
#include "camera/CCamBase.h"
#include "camera/CCam_7750.h"
#include "capture/SnapshotCamera.h"
#include "diagnostics/OVGlobalTimeMeasurement.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/log.h"

namespace driver {

namespace {

using namespace std::chrono_literals;
using core::Flag;
using core::GlobalsPart;
using core::GlobalsSteps;
using core::Heartbeat;
using core::RunningWorker;

// The 7750 camera with its snapshot and the barcode reading of its snapshots.
std::shared_ptr<camera::CCam_7750> MakeSnapshotCamera(DriverContext& s) {
  auto camera = std::make_shared<capture::SnapshotCamera>(s);
  // The readers are installed before the camera is returned, so they are in place before
  // StartDriver stores it in RealCamera.
  analysis::InstallBarcodeReaders(*camera, s);
  return camera;
}

void Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Running is indexed by the Worker value, so the array needs one entry for each enumerator.
RunningWorker& Slot(DriverContext& s, Worker worker) {
  return s.Running[static_cast<std::size_t>(worker)];
}

// The records start with their initial values and the status history empty.
void ResetRecords(DriverContext& s) {
  // The same function serves as both the create step and the destroy step of kRecords, so
  // destroying leaves the records at their initial values instead of freeing them.
  s.ServiceCommand.Set({});
  s.SnapshotCommand.Set({});
  s.SnapshotResult.Set({});
  {
    // These two records are plain fields guarded by StatusLock, unlike the self-locking records
    // above.
    platform::MutexLocker lock(s.StatusLock);
    s.ServiceStatus = {};
    s.SnapshotStatus = {};
  }
  platform::MutexLocker lock(s.ResultQueueLock);
  s.StatusHistory.clear();
}

void CreatePublishers(DriverContext& s) {
  // The lambda holds s by reference, so the publisher set must be released (the kPublishers
  // destroy step) while s still exists.
  s.Publishers.Set(std::make_shared<core::PublisherSet>(
      s.PublishCompressed, core::SectionEncoder(),
      [&s](int entry, std::string_view label, int ms) { s.AddTimeStep(entry, label, ms); }));
}

// What the driver brings for one part: the backend's settings store and run log, the
// records and the publishers.
GlobalsSteps DefaultPart(DriverContext& s, GlobalsPart part) {
  // env is captured by reference in the steps below, so they are valid only while that backend
  // object lives.
  core::Backend& env = s.Env();
  switch (part) {
    case GlobalsPart::kServiceConfiguration:
      return GlobalsSteps{[&env] { env.CreateSettingsStore(); },
                          [&env] { env.DestroySettingsStore(); }};
    case GlobalsPart::kGlobalTimeMeasurement:
      // Bound to the settings store through the backend, whose store the first part made.
      return GlobalsSteps{
          [&s] {
            // This only works after kServiceConfiguration has run, which is why
            // CreateDriverGlobals runs it second.
            s.GlobalTimeMeasurement.Set(std::make_shared<diag::OVGlobalTimeMeasurement>(s.Env()));
          },
          [&s] { s.GlobalTimeMeasurement.Set(nullptr); }};
    case GlobalsPart::kTimeMeasurement:
      return GlobalsSteps{[&env] { env.CreateRunLog(); }, [&env] { env.DestroyRunLog(); }};
    case GlobalsPart::kRecords:
      return GlobalsSteps{[&s] { ResetRecords(s); }, [&s] { ResetRecords(s); }};
    case GlobalsPart::kPublishers:
      return GlobalsSteps{[&s] { CreatePublishers(s); }, [&s] { s.Publishers.Set(nullptr); }};
    // Parts without a driver default, such as kBrightnessCorrection, get empty steps, and
    // RunCreate and RunDestroy then do nothing unless a pair was installed.
    default:
      return {};
  }
}

GlobalsSteps PartSteps(DriverContext& s, GlobalsPart part) {
  const GlobalsSteps& installed = s.Globals[static_cast<std::size_t>(part)];
  // An installed pair with either step set replaces the default entirely. If only create is
  // installed, the part has no destroy step.
  if (installed.create || installed.destroy) return installed;
  return DefaultPart(s, part);
}

void RunCreate(DriverContext& s, GlobalsPart part) {
  if (auto step = PartSteps(s, part).create) step();
}

void RunDestroy(DriverContext& s, GlobalsPart part) {
  if (auto step = PartSteps(s, part).destroy) step();
}

// ---- The running workers (manager thread only) -----------------------------------------

Flag& RunningFlag(DriverContext& s, Worker worker) {
  // kMultiDetect and any value outside the enumerators fall through to MultiDetectRunning.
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

// Bodies installed in the context replace the built-in thread functions, one worker at a time.
core::WorkerBody BodyOf(const DriverContext& s, Worker worker) {
  switch (worker) {
    case Worker::kRefresh:
      return s.Bodies.refresh ? s.Bodies.refresh : RefreshStatusThread;
    case Worker::kController:
      return s.Bodies.controller ? s.Bodies.controller : ControllerThread;
    case Worker::kAcquire:
      return s.Bodies.acquire ? s.Bodies.acquire : AcquireThread;
    case Worker::kMultiDetect:
      break;
  }
  return s.Bodies.multiDetect ? s.Bodies.multiDetect : MultiDetectThread;
}

// Starts one worker; the thread owns a share of its context (and of the driver context when
// that is shared) for as long as it runs. The running flag is set here, before the thread
// exists, so a stop that comes before the thread is scheduled still waits for it.
bool Launch(DriverContext& s, Worker worker) {
  RunningWorker& slot = Slot(s, worker);
  auto context = std::make_shared<WorkerContext>(s, worker);
  // This is empty when the context is not owned by a shared_ptr. The thread then keeps only its
  // WorkerContext alive.
  std::shared_ptr<DriverContext> keepAlive = s.weak_from_this().lock();
  core::WorkerBody body = BodyOf(s, worker);
  RunningFlag(s, worker) = true;
  try {
    slot.thread = std::thread([context, keepAlive, body] {
      pthread_setname_np(pthread_self(), ThreadName(context->Kind()));
      body(*context);
      DriverContext& driver = context->Driver();
      {
        // The flag is cleared under the same lock Release and StopDriver take to abandon. An
        // abandoned worker therefore leaves the flag alone, so it cannot clear the flag of a
        // worker of the same kind launched after it.
        platform::MutexLocker lock(driver.RunningFlagLock);
        if (!context->Abandoned()) RunningFlag(driver, context->Kind()) = false;
      }
      // This is marked only after the flag is handled, so when Release sees Finished() the join
      // has nothing left to wait for but the thread's exit.
      context->MarkFinished();
    });
  } catch (const std::system_error&) {
    RunningFlag(s, worker) = false;
    return false;
  }
  // The context is stored only on success, so a failed launch leaves the slot unjoinable and
  // Release skips it.
  slot.context = std::move(context);
  return true;
}

// Joins a finished worker or abandons one that is still running.
void Release(DriverContext& s, RunningWorker& slot) {
  // Not joinable means the worker was never launched or has already been released.
  if (!slot.thread.joinable()) return;
  if (slot.context->Finished()) {
    slot.thread.join();
  } else {
    // Abandon and the flag reset happen under RunningFlagLock, so the worker's own check in Launch
    // sees the abandon before it could touch the flag.
    platform::MutexLocker lock(s.RunningFlagLock);
    slot.context->Abandon();
    RunningFlag(s, slot.context->Kind()) = false;
    slot.thread.detach();
  }
  slot.context.reset();
}

void DropCameras(DriverContext& s) {
  // Set(nullptr) drops only the slot's share. A reader that still holds one from Get keeps its
  // camera until it lets go.
  s.CurrentCamera.Set(nullptr);
  s.RealCamera.Set(nullptr);
  s.NoCamera.Set(nullptr);
}

}  // namespace

// ---- Globals ---------------------------------------------------------------------------

void CreateDriverGlobals(DriverContext& s) {
  // The settings store comes first because the global time measurement is built on it.
  RunCreate(s, GlobalsPart::kServiceConfiguration);
  RunCreate(s, GlobalsPart::kGlobalTimeMeasurement);
  // All four heartbeats start at the same current time, so none reads as zero before its thread
  // first beats.
  const std::uint64_t now = platform::FileTimeNow();
  for (Heartbeat h :
       {Heartbeat::kManager, Heartbeat::kController, Heartbeat::kRefresh, Heartbeat::kAcquire}) {
    s.SetHeartbeat(h, now);
  }
  RunCreate(s, GlobalsPart::kTimeMeasurement);
  RunCreate(s, GlobalsPart::kRecords);
  RunCreate(s, GlobalsPart::kBrightnessCorrection);
  // The target is set after the brightness-correction part has run, whatever that part did to it.
  s.BrightnessTarget = 13;
  RunCreate(s, GlobalsPart::kPublishers);
  s.BrightnessAuto = true;
  s.SuspendRequested = false;
  s.CalibrationRequested = false;
  // The fixed fallback is used only when the platform constant is not positive.
  s.PerformanceFrequency =
      platform::kPerformanceFrequency > 0 ? platform::kPerformanceFrequency : 5'000'000;
}

// The parts are destroyed in reverse order of creation, so the publishers, whose callback uses the
// context, go first.
void DestroyDriverGlobals(DriverContext& s) {
  RunDestroy(s, GlobalsPart::kPublishers);
  RunDestroy(s, GlobalsPart::kRecords);
  RunDestroy(s, GlobalsPart::kBrightnessCorrection);
  RunDestroy(s, GlobalsPart::kTimeMeasurement);
  RunDestroy(s, GlobalsPart::kGlobalTimeMeasurement);
  // Saves the configuration file; only the heartbeat lock outlives it.
  RunDestroy(s, GlobalsPart::kServiceConfiguration);
}

// ---- Start and stop --------------------------------------------------------------------

bool StartDriver(DriverContext& s) {
  // The stop flags are cleared before any worker is launched. Otherwise a new worker would see the
  // previous stop and end at once.
  s.ControllerStop = false;
  s.AcquireStop = false;
  s.RefreshStop = false;
  s.KeepPreviewActive = false;
  s.CameraResetRequest = 0;

  if (!s.DriverLogOpen()) s.OpenDriverLog();

  // Factory functions, when set, replace the built-in cameras. The current camera then starts out
  // as the no-camera object.
  s.RealCamera.Set(s.Factory.real ? s.Factory.real(s) : MakeSnapshotCamera(s));
  s.NoCamera.Set(s.Factory.none ? s.Factory.none(s) : std::make_shared<camera::CCamBase>(s));
  s.CurrentCamera.Set(s.NoCamera.Get());
  s.CurrentCameraRef = &s.CurrentCamera;

  s.LogText("StartDriver 1");
  s.StreamRunning = false;
  s.ResetRequested = false;
  s.ZoomMode = 0;
  s.LogText("StartDriver 2");

  s.TraceLog("start Thread RefreshStatusThread");
  // The refresh and multi-detect results are ignored. Only a failed controller or acquire launch
  // fails the start.
  Launch(s, Worker::kRefresh);
  s.TraceLog("start Thread ControllerThread");
  const bool controller = Launch(s, Worker::kController);
  s.TraceLog("start Thread AcquireThread");
  const bool acquire = Launch(s, Worker::kAcquire);
  s.TraceLog("start Thread MultiDetectThread");
  Launch(s, Worker::kMultiDetect);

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
    for (RunningWorker& worker : s.Running) Release(s, worker);
    DropCameras(s);
    // Clearing the reference together with the cameras leaves the context as it was before this
    // attempt, and ManagerThread tries again on its next cycle.
    s.CurrentCameraRef = nullptr;
    return false;
  }

  // DriverStarted is set only after the required workers are running, so DriverAvailable stays
  // false during the whole start.
  s.DriverStarted = true;
  s.LogText("StartDriver 3");
  return true;
}

void StopDriver(DriverContext& s) {
  s.LogText("StopDriver 1");
  s.RefreshStop = true;
  s.ControllerStop = true;
  s.AcquireStop = true;
  s.StreamRunning = false;
  s.LogText("StopDriver 2");

  // The wait is at most 10 × 100 ms = 1 s and ends early once all three flags are clear. The
  // multi-detection thread is not counted here.
  for (int i = 0; i < 10 && (s.ControllerRunning || s.AcquireRunning || s.RefreshRunning); ++i) {
    Sleep(100ms);
  }
  s.LogText("StopDriver 3");

  // A thread cannot be ended safely from outside: a late worker is abandoned instead.
  // It keeps its context and cameras alive and ends at its next flag check.
  struct Late {
    Worker worker;
    unsigned frequency;
    const char* line;
  };
  // Each late worker gets its own first Beep argument, so the three cases can be told apart
  // without the log.
  const Late late[] = {
      {Worker::kController, 1000, "StopDriver: ControllerThread killed."},
      {Worker::kAcquire, 600, "StopDriver: AcquireThread killed."},
      {Worker::kRefresh, 400, "StopDriver: RefreshStatusThread killed."},
  };
  for (const Late& entry : late) {
    Flag& flag = RunningFlag(s, entry.worker);
    if (!flag) continue;
    platform::Beep(entry.frequency, 1000);
    {
      // The abandon and the flag reset happen under the lock that the worker's exit path takes,
      // matching Release.
      platform::MutexLocker lock(s.RunningFlagLock);
      if (auto& context = Slot(s, entry.worker).context) context->Abandon();
      flag = false;
    }
    s.LogText(entry.line);
    VLOG(Driver, Warning) << entry.line;
  }

  s.LogText("StopDriver 4");
  // Get holds a share of the camera, so the camera outlives this call even if another thread
  // replaces the slot.
  if (auto current = s.CurrentCamera.Get()) current->ResetDevice();
  s.LogText("StopDriver 5");
  DropCameras(s);
  s.LogText("StopDriver 6");

  // The log is closed before the workers are released, so an abandoned worker's later log lines
  // are dropped.
  s.CloseDriverLog();
  // The multi-detection thread ends by itself on AcquireStop; give it one step.
  const RunningWorker& multiDetect = Slot(s, Worker::kMultiDetect);
  // This gives the thread up to 3 × 50 ms = 150 ms to finish. If it is still running after that,
  // Release abandons it.
  for (int i = 0; i < 3 && multiDetect.context && !multiDetect.context->Finished(); ++i) {
    Sleep(50ms);
  }
  for (RunningWorker& worker : s.Running) Release(s, worker);
  s.DriverStarted = false;
}

// ---- Manager ---------------------------------------------------------------------------

void ManagerThread(DriverContext& s) {
  pthread_setname_np(pthread_self(), "VidoraManager");
  // The globals are created once per manager thread and last across every stop and start cycle.
  // StartDriver and StopDriver do not touch them.
  s.ManagerRunning = true;
  CreateDriverGlobals(s);
  s.DriverStarted = false;

  // Once quit is requested the sleep is skipped, so shutdown is not delayed.
  auto sleepUnlessQuit = [&s] {
    if (!s.QuitRequested) Sleep(100ms);
  };

  bool firstCycle = true;
  while (!s.QuitRequested) {
    if (firstCycle) s.TraceLog("ManagerThread FirstRun 1");
    s.SetHeartbeat(Heartbeat::kManager, platform::FileTimeNow());

    bool skipStart = false;
    // Suspend is checked again after each 100 ms wait. A request cleared within that time neither
    // stops the driver nor prevents the next start.
    if (s.SuspendRequested) {
      sleepUnlessQuit();
      if (s.SuspendRequested && s.DriverStarted) StopDriver(s);
      if (s.SuspendRequested) {
        sleepUnlessQuit();
        skipStart = s.SuspendRequested;
      }
    }
    if (!skipStart && !s.QuitRequested) {
      // A failed StartDriver leaves DriverStarted false, so it is retried on the next cycle, about
      // 500 ms later.
      if (!s.DriverStarted) StartDriver(s);
      if (s.SuspendRequested) sleepUnlessQuit();
    }
    // This only ever sets KeepPreviewActive. Once set it stays on until the next StartDriver
    // clears it.
    if (s.GetSettingInt("NoSleep", 0) == 1) s.KeepPreviewActive = true;

    // The pause is up to 5 × 100 ms and ends early on suspend or quit.
    for (int i = 0; i < 5 && !s.QuitRequested; ++i) {
      if (s.SuspendRequested) break;
      Sleep(100ms);
    }
    if (s.SuspendRequested) sleepUnlessQuit();

    if (firstCycle) {
      s.TraceLog("ManagerThread FirstRun 2");
      firstCycle = false;
    }
  }

  // The driver is stopped before the globals are destroyed, because the stop still uses the log
  // and the cameras.
  if (s.DriverStarted) StopDriver(s);
  DestroyDriverGlobals(s);
  s.ManagerRunning = false;
}

}  // namespace driver
