// The worker thread bodies and the camera poll.
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "camera/CAskCam.h"
#include "camera/CCamBase.h"
#include "camera/CCam_7750.h"
#include "driver/Driver.h"
#include "driver/multi_detection_pass.h"
#include "platform/clock.h"

namespace driver {

namespace {

using namespace std::chrono_literals;
using core::Heartbeat;

void Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// A sleep step that is skipped while a suspend is requested, so the worker reaches
// its stop check at once (a 1 ms yield keeps a skipped chain from spinning hard).
void SleepUnlessSuspended(const DriverContext& s, std::chrono::milliseconds duration) {
  if (s.SuspendRequested) {
    Sleep(1ms);
  } else {
    Sleep(duration);
  }
}

int ElapsedMs(std::int64_t since) {
  // Divides the counter difference by 1,000,000 and truncates it to int. For example, a difference
  // of 25,400,000 gives 25.
  return static_cast<int>((platform::PerformanceCounter() - since) / 1'000'000);
}

}  // namespace

void RefreshServiceStatus(DriverContext& s) {
  // The CAskCam is built on the driver context, and every value below is asked of it before any
  // lock is taken.
  const camera::CAskCam cam(s);
  // Asked before taking StatusLock: the camera may wait for its device, and client calls that
  // read the record must not wait for that.
  core::VidoraServiceStatus fresh;
  fresh.ArmStatus = cam.GetArmStatus();
  fresh.AutoCrop = s.ServiceCommand.Get().AutoCrop;
  fresh.BadFrameCounter = cam.BadFrameCounter();
  fresh.Brightness = cam.GetBrightness();
  fresh.CamType = cam.CamType();
  fresh.ConnectionStatus = s.CameraStatus;
  fresh.Firmware = cam.GetFirmwareVersion();
  fresh.FrameCounter = cam.FrameCounter();
  // Any laser state other than 1 reports as 0; for example, 2 becomes 0.
  fresh.LaserStatus = cam.LaserState() == 1 ? 1 : 0;
  cam.GetLastConnectedFirmware(fresh.LastConnectedFirmware);
  cam.GetLastConnectedSerialNumber(fresh.LastConnectedSerialNumber);
  fresh.LEDStatus = cam.GetLEDStatus();
  fresh.ProductId = cam.GetProductId();
  fresh.SerialNumber = cam.GetSerialNumber();
  fresh.LiveStream = s.StreamRunning ? 1 : 0;
  fresh.SerialNumberString = cam.SerialText();
  cam.GetLastConnectedSerialNumberString(fresh.LastConnectedSerialNumberString);

  // Copies field by field under StatusLock, so readers never see a record that is half old and
  // half new. The strings are moved because `fresh` is discarded afterwards.
  platform::MutexLocker lock(s.StatusLock);
  core::VidoraServiceStatus& status = s.ServiceStatus;
  status.ArmStatus = fresh.ArmStatus;
  status.AutoCrop = fresh.AutoCrop;
  status.BadFrameCounter = fresh.BadFrameCounter;
  status.Brightness = fresh.Brightness;
  status.CamType = fresh.CamType;
  status.ConnectionStatus = fresh.ConnectionStatus;
  status.Firmware = fresh.Firmware;
  status.FrameCounter = fresh.FrameCounter;
  status.LaserStatus = fresh.LaserStatus;
  status.LastConnectedFirmware = fresh.LastConnectedFirmware;
  status.LastConnectedSerialNumber = fresh.LastConnectedSerialNumber;
  status.LEDStatus = fresh.LEDStatus;
  status.ProductId = fresh.ProductId;
  status.SerialNumber = fresh.SerialNumber;
  status.LiveStream = fresh.LiveStream;
  status.SerialNumberString = std::move(fresh.SerialNumberString);
  status.LastConnectedSerialNumberString = std::move(fresh.LastConnectedSerialNumberString);
}

void PollCamera(const WorkerContext& context) {
  DriverContext& s = context.Driver();
  // A nonzero CameraStatus means a camera was connected, so only its status is refreshed. When it
  // drops to 0, the NoCamera object takes its place, unless the context reports Abandoned().
  if (s.CameraStatus != 0) {
    auto current = s.CurrentCamera.Get();
    const std::int32_t status = current ? current->_GetCamStatus() : 0;
    s.CameraStatus = status;
    if (status == 0 && !context.Abandoned()) s.CurrentCamera.Set(s.NoCamera.Get());
    return;
  }

  // CameraStatus is 0 here. Connecting needs three things in order: the device is reported
  // connected, InitCamDevice returns 0, and the status becomes nonzero. A failure at any step
  // waits for the next poll.
  auto real = s.RealCamera.Get();
  if (!real) return;
  if (!real->QueryDeviceConnected()) {
    // While no device is attached, the NoCamera object's type is reset to unknown.
    if (auto none = s.NoCamera.Get()) none->SetCamType(camera::kCamTypeUnknown);
    return;
  }
  if (real->InitCamDevice() != 0) return;
  const std::int32_t status = real->_GetCamStatus();
  if (status == 0) return;

  // The camera is marked connected first and published only if the context is not Abandoned().
  // CameraStatus is set after CurrentCamera, so a nonzero status always comes with the real camera
  // in place.
  real->MarkConnected();
  if (context.Abandoned()) return;
  s.CurrentCamera.Set(real);
  s.CameraStatus = status;
  s.ProductId = real->GetProductId();
  real->ReadEpromSettings();
}

void ControllerThread(WorkerContext& context) {
  DriverContext& s = context.Driver();
  while (!context.ShouldStop()) {
    s.SetHeartbeat(Heartbeat::kController, platform::FileTimeNow());
    PollCamera(context);

    // Five steps between polls: about 500 ms when CameraStatus is not 3, and about 1 s when it is
    // 3. ShouldStop is checked before each step.
    auto step = 100ms;
    // Only status 3 keeps a stream. Any other status clears StreamRunning and parks the NoCamera
    // object as the current camera.
    if (s.CameraStatus != 3) {
      s.StreamRunning = false;
      if (!context.Abandoned()) s.CurrentCamera.Set(s.NoCamera.Get());
    } else {
      if (auto current = s.CurrentCamera.Get()) {
        // When cam_arm_always_open is 1, an arm value of 0 is passed instead of the camera's own
        // arm status.
        const int arm =
            s.GetSettingInt("cam_arm_always_open", 0) == 1 ? 0 : current->GetArmStatus();
        current->UpdateStreamState(arm, s.ResetRequested, s.SuspendRequested, s.StreamSpare,
                                   s.StreamRunning);
      }
      step = 200ms;
    }
    for (int i = 0; i < 5 && !context.ShouldStop(); ++i) Sleep(step);
  }
}

void RefreshStatusThread(WorkerContext& context) {
  DriverContext& s = context.Driver();
  bool firstRun = true;
  while (!context.ShouldStop()) {
    if (firstRun) s.TraceLog("RefreshStatusThread FirstRun 1");
    s.SetHeartbeat(Heartbeat::kRefresh, platform::FileTimeNow());

    // While a snapshot is active, the refresh is skipped and only the wait runs.
    if (s.SnapshotActive) {
      SleepUnlessSuspended(s, 100ms);
    } else {
      RefreshServiceStatus(s);
    }
    if (firstRun) {
      s.TraceLog("RefreshStatusThread FirstRun 2");
      firstRun = false;
    }

    // With a playing client the wait is one 100 ms step; otherwise it is five, about 500 ms. Both
    // add to the time the refresh itself takes.
    const int sleeps = s.PlayingClientCount != 0 ? 1 : 5;
    for (int i = 0; i < sleeps && !context.ShouldStop(); ++i) SleepUnlessSuspended(s, 100ms);
  }
}

void AcquireThread(WorkerContext& context) {
  DriverContext& s = context.Driver();
  // This thread's own timing heartbeat entry.
  std::unique_ptr<core::TimingReporter> timing = s.MakeTimingReporter();
  bool firstFrame = true;
  bool firstRun = true;
  while (!context.ShouldStop()) {
    if (firstRun) s.TraceLog("AcquireThread FirstRun 1");
    // The user SID is read again on every cycle, so a SID set through the JSON layer reaches the
    // timing entry on the next pass.
    timing->SetUserSid(s.GetCurrentUserSid());
    timing->RegisterGroups();
    s.SetHeartbeat(Heartbeat::kAcquire, platform::FileTimeNow());

    auto current = s.CurrentCamera.Get();
    const bool real = current && current->IsRealCamera();

    // Three cases: a streaming real camera takes frames; a missing camera re-arms the single
    // preview frame; a real camera that is not streaming takes one frame after its arm closes.
    if (s.StreamRunning && real) {
      if (s.SnapshotActive) {
        Sleep(50ms);
      } else {
        if (!s.SuspendRequested) {
          s.LogTextValue(current->GetProductId(), "AcquireThread loop PID=");
          int frameStatus = 0;
          // Codes 950 (get frame) and 960 (process frame) pair each BeginEvent with its EndEvent.
          std::string event = timing->BeginEvent(950);
          s.MarkTime("01 AcquireThread_GetPreviewImage start");
          std::int64_t started = platform::PerformanceCounter();
          // The 10 ms sleeps fall inside the measured span, so each logged duration includes about
          // 20 ms of sleep.
          Sleep(10ms);
          current->_DoGetRawFrame(frameStatus, s.ResetRequested, s.StreamRunning);
          Sleep(10ms);
          s.MarkDuration(ElapsedMs(started), "01 AcquireThread_GetPreviewImage end");
          timing->EndEvent(event, 950);

          // Suspend is checked again after the raw frame, so a request that arrives mid-frame
          // skips the processing step.
          if (!s.SuspendRequested) {
            event = timing->BeginEvent(960);
            s.MarkTime("02 AcquireThread_ProcessRawFrame start");
            started = platform::PerformanceCounter();
            Sleep(10ms);
            current->_DoProcessRawFrame(frameStatus);
            Sleep(10ms);
            s.MarkDuration(ElapsedMs(started), "02 AcquireThread_ProcessRawFrame end");
            timing->EndEvent(event, 960);
          }
        }
        // Cleared after any streaming cycle, even a suspended one, so the arm-closed frame is
        // taken only after the stream stops.
        firstFrame = false;
      }
    } else if (!real) {
      firstFrame = true;
    } else if (!s.SuspendRequested) {
      if (current->IsArmClosed() == 1) {
        // One frame after the arm closes, so the preview shows how it was left.
        if (firstFrame) {
          int frameStatus = 0;
          current->_DoGetRawFrame(frameStatus, s.ResetRequested, s.StreamRunning);
          firstFrame = false;
          s.LogText("RealcamObject and Arm closed - Get one preview frame.");
        }
        s.LogText("RealcamObject and Arm closed.");
        for (int i = 0; i < 4 && !context.ShouldStop(); ++i) SleepUnlessSuspended(s, 50ms);
      }
    }
    if (firstRun) {
      s.TraceLog("AcquireThread FirstRun 2");
      firstRun = false;
    }

    // The pause counts 50 ms steps. An interval of 12 waits 600 ms, but with no clients any
    // interval of 10 or more becomes 60, which is 3 s. Without a real camera it is always 30 (1.5
    // s), so the -1 for a null camera is never used.
    int pause = current ? current->GetSleepInterval() : -1;
    if (s.ClientCount == 0 && pause >= 10) pause = 60;
    if (!real) pause = 30;
    for (int i = 0; i < pause && !context.ShouldStop(); ++i) SleepUnlessSuspended(s, 50ms);

    if (current && current->IsResetRequired()) {
      // Stops the stream and sets ResetRequested. The next cycle's camera calls are handed that
      // flag.
      s.StreamRunning = false;
      s.ResetRequested = true;
    }
  }
}

void MultiDetectThread(WorkerContext& context) {
  DriverContext& s = context.Driver();
  // Its own log, paused until someone resumes it for a diagnosis.
  const std::unique_ptr<diag::LogFile> log = diag::OpenMultiDetectLog();
  analysis::VidoraMultiDetection detector;
  while (!context.ShouldStop()) {
    // Request protocol: 1 means a detection is wanted, and the thread answers with 2 once the
    // attempt ends, even after an exception.
    if (s.MultiDetectRequest == 1) {
      // When an installed runner exists, it replaces the built-in detection pass.
      const std::function<void()> runner = s.MultiDetectRunner();
      try {
        if (runner) {
          runner();
        } else {
          RunMultiDetectionPass(s, detector, log.get());
        }
      } catch (...) {
        // A failed detection must not end the thread; the request is still answered.
      }
      s.MultiDetectRequest = 2;
    } else {
      Sleep(100ms);
    }
  }
}

}  // namespace driver
