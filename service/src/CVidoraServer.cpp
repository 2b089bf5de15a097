// One client's instance of the server object: the methods of the client interface.
#include "service/CVidoraServer.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "diagnostics/CMonitor.h"
#include "json/json_information_provider.h"
#include "platform/mutex.h"

namespace service {

namespace {

// GetLaserStatus and GetLEDStatus compare GetCamStatus() with this value; any other status makes
// them report their sentinel (-1 or -100) instead of reading the driver.
constexpr std::int32_t kCameraConnected = 3;
// A laser state of exactly 99 retriggers the laser instead of switching it; LaserSwitch and
// ApplySwitches both test for it before the on/off mapping.
constexpr std::int32_t kLaserRetrigger = 99;
constexpr std::int32_t kLaserTimerRestart = 0xC000;
// SetBrightness treats anything at or above this as a request for automatic brightness; values
// from 0 to kBrightnessSteps - 1 are manual steps.
constexpr std::int32_t kBrightnessAutomatic = 65535;
constexpr std::int32_t kBrightnessSteps = 28;

// All out-parameters of a method with n of them.
constexpr std::uint32_t AllWritten(int n) { return (1u << n) - 1u; }

// When the phase-by-phase snapshot's first phase started (process-wide: the phases may come
// from different client instances).
std::atomic<std::int64_t> capturePhasesStart{0};

// Milliseconds on the steady clock. Only differences between two readings mean anything; they time
// the snapshot phases below.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Release is idempotent, so the destructor may call it even after the client released the instance
// itself.
CVidoraServer::~CVidoraServer() { Release(); }

// released_ is set and read only under registryLock. Register checks it under the same lock, so
// once the instance is released it can never register again.
void CVidoraServer::Release() {
  platform::MutexLocker lock(context_.registryLock);
  if (released_) return;
  released_ = true;
  Driver().UnregisterClient(this);
}

// The pid argument is ignored. If the instance is already released, nothing is registered and
// counted stays true, so the call still returns S_OK. Otherwise RegisterClient's answer is stored
// in refused_, which Play checks later.
CVidoraServer::Hr CVidoraServer::Register(std::int32_t /*pid*/) {
  Driver().TraceLog("CVidoraServer::Register 1");
  bool counted = true;
  {
    platform::MutexLocker lock(context_.registryLock);
    if (!released_) {
      counted = Driver().RegisterClient(this);
      refused_ = !counted;
    }
  }
  Driver().TraceLog("CVidoraServer::Register 2");
  // All client entries in use: the caller must not believe it is counted.
  return counted ? S_OK : E_FAIL;
}

// Clears refused_ so the refusal no longer blocks Play, but leaves released_ alone, so a later
// Register can count this instance again.
CVidoraServer::Hr CVidoraServer::Unregister(std::int32_t /*pid*/) {
  platform::MutexLocker lock(context_.registryLock);
  refused_ = false;
  Driver().UnregisterClient(this);
  return S_OK;
}

CVidoraServer::Hr CVidoraServer::PerformReset() {
  Driver().RequestReset();
  return S_OK;
}

// Without a driver every value succeeds and nothing changes. Example: 5 turns automatic off and
// sets step 5; 70000 turns automatic on; 30 or -1 changes nothing and returns S_FALSE.
CVidoraServer::Hr CVidoraServer::SetBrightness(std::int32_t brightness) {
  if (!Driver().DriverAvailable()) return S_OK;
  if (brightness >= 0 && brightness < kBrightnessSteps) {
    Driver().SetBrightnessAuto(false);
    Driver().CameraSetBrightness(brightness);
    return S_OK;
  }
  if (brightness >= kBrightnessAutomatic) {
    Driver().SetBrightnessAuto(true);
    return S_OK;
  }
  return S_FALSE;
}

// Out1 is {result, written mask, value}. A mask of 0 tells the caller the value was not written
// and must be ignored.
CVidoraServer::Out1 CVidoraServer::GetBrightness() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0};
  return {S_OK, 1, Driver().ReadStatus(false).brightness};
}

// With no stream, all three values are still marked written, as -1, -1 and 0, so the caller can
// tell a stopped stream from a missing driver (mask 0).
CVidoraServer::Out3 CVidoraServer::GetPreviewFrame() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0, 0, 0};
  const PreviewState front = Driver().FrontPreview();
  if (!front.streamRunning) return {S_OK, AllWritten(3), -1, -1, 0};
  // FrameAvailable carries the front frame's brightness while the stream runs.
  return {S_OK, AllWritten(3), front.frameId, front.bufferNumber, front.brightness};
}

CVidoraServer::Out1 CVidoraServer::GetLiveStreamStatus() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0};
  return {S_OK, 1, Driver().ReadStatus(false).liveStream};
}

CVidoraServer::Out1 CVidoraServer::GetButtonStatus() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0};
  return {S_OK, 1, Driver().ReadStatus(false).armStatus};
}

CVidoraServer::Out1 CVidoraServer::GetConnectionStatus() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0};
  return {S_OK, 1, Driver().ReadStatus(false).connectionStatus};
}

// PlayFlag is changed under registryLock before the recount, so RecountPlayingClients sees this
// client's flag together with the registry.
CVidoraServer::Hr CVidoraServer::Pause() {
  platform::MutexLocker lock(context_.registryLock);
  PlayFlag = false;
  Driver().RecountPlayingClients();
  return S_OK;
}

CVidoraServer::Hr CVidoraServer::Play() {
  {
    platform::MutexLocker lock(context_.registryLock);
    // A client the full registry refused would play without being counted.
    if (refused_) return E_FAIL;
    // Set under the lock, together with the refused_ check above, so no client can start playing
    // between a refusal and this check.
    PlayFlag = true;
    Driver().RecountPlayingClients();
  }
  // Restarts the camera's automatic laser-off timer.
  Driver().CameraCommand(kLaserTimerRestart, 0);
  return S_OK;
}

CVidoraServer::Hr CVidoraServer::EnableAutoLaser(std::int32_t /*autoLed*/) { return S_OK; }

// 99 retriggers; 0 switches off; every other value, negative ones too, switches on (1).
CVidoraServer::Hr CVidoraServer::LaserSwitch(std::int32_t state) {
  if (!Driver().DriverAvailable()) return S_OK;
  if (state == kLaserRetrigger) {
    Driver().RetriggerLaser();
  } else {
    Driver().SwitchLaser(state != 0 ? 1 : 0);
  }
  return S_OK;
}

// S_FALSE reports that FreezeFullFrame failed; without a driver the call succeeds and does
// nothing.
CVidoraServer::Hr CVidoraServer::FreezeSnapshot() {
  if (!Driver().DriverAvailable()) return S_OK;
  return Driver().FreezeFullFrame() ? S_OK : S_FALSE;
}

CVidoraServer::Hr CVidoraServer::ReleaseSnapshot() {
  if (!Driver().DriverAvailable()) return S_OK;
  Driver().ReleaseFullFrame();
  return S_OK;
}

// Instances come from ClientCount, the rest from ReadStatus(true). Connection reads -1 while the
// driver has not started, even when the status holds an older value. All six values are written
// (mask 0x3F).
CVidoraServer::Out6 CVidoraServer::GetServiceStatus() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0, 0, 0, 0, 0, 0};
  const std::int32_t instances = Driver().ClientCount();
  const StatusValues status = Driver().ReadStatus(true);
  const std::int32_t connection = Driver().DriverStarted() ? status.connectionStatus : -1;
  return {S_OK,
          AllWritten(6),
          instances,
          connection,
          status.armStatus,
          status.liveStream,
          status.frameCounter,
          status.badFrameCounter};
}

// Only posts a quit event to the host's queue; the reply goes out before the service has stopped.
CVidoraServer::Hr CVidoraServer::StopService() {
  context_.host.PostQuit();
  return S_OK;
}

CVidoraServer::Hr CVidoraServer::SetZoomMode(std::int32_t mode) {
  Driver().SetZoomMode(mode);
  return S_OK;
}

// 1 when the host runs in systemd service mode, else 0; does not depend on the driver.
CVidoraServer::Out1 CVidoraServer::GetServiceKind() {
  return {S_OK, 1, context_.host.ServiceMode() ? 1 : 0};
}

// Each known style becomes one driver command: 100 and 101 send command 0 with 0 or 1, 200 and 201
// send command 200 with 1 or 0, 400 and 401 set white balance 0 or 2. Any other style does nothing
// and still returns S_OK.
CVidoraServer::Hr CVidoraServer::ResetCamera(std::int32_t resetStyle) {
  if (!Driver().DriverAvailable()) return S_OK;
  switch (resetStyle) {
    case 100:
      Driver().CameraCommand(0, 0);
      break;
    case 101:
      Driver().CameraCommand(0, 1);
      break;
    case 200:
      Driver().CameraCommand(200, 1);
      break;
    case 201:
      Driver().CameraCommand(200, 0);
      break;
    case 400:
      Driver().SetWhiteBalanceCommand(0);
      break;
    case 401:
      Driver().SetWhiteBalanceCommand(2);
      break;
    default:
      break;
  }
  return S_OK;
}

// Only withdraws the suspend request; starting the driver is left to whatever watches that flag.
CVidoraServer::Hr CVidoraServer::StartDriver() {
  Driver().SetSuspendRequested(false);
  return S_OK;
}

// Waits only when the driver was running, for at most 10 × 200 ms = 2 s, for DriverStarted to turn
// false. The result is S_OK even if it is still running then.
CVidoraServer::Hr CVidoraServer::StopDriver() {
  const bool wasStarted = Driver().DriverStarted();
  Driver().SetSuspendRequested(true);
  if (wasStarted) {
    for (int step = 0; step < 10 && Driver().DriverStarted(); ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return S_OK;
}

// With a monitor, its own state after toggling decides the new visibility; without one, the stored
// flag is inverted. Either way the driver's flag is updated to match.
CVidoraServer::Hr CVidoraServer::ShowHistogramm(std::int32_t /*show*/) {
  if (!Driver().DriverAvailable()) return S_OK;
  // Every call toggles, whatever its argument.
  const bool visible =
      context_.monitor != nullptr ? context_.monitor->ShowHistogramm() : !Driver().MonitorVisible();
  Driver().SetMonitorVisible(visible);
  return S_OK;
}

// With a stream, all six values are written (0x3F) and FrameAvailable is 1. Without one the mask
// is 0x3F & ~0x08 = 0x37: ids -1, FrameAvailable 0, and the brightness taken from the service
// status record.
CVidoraServer::Out6 CVidoraServer::GetPreviewFrameExt() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0, 0, 0, 0, 0, 0};
  const PreviewState front = Driver().FrontPreview();
  if (front.streamRunning) {
    return {S_OK, AllWritten(6),     front.frameId,    front.bufferNumber,
            1,    front.frameStatus, front.brightness, front.brightnessStatus};
  }
  // Without a stream FrameStatus (bit 3) stays as the caller had it.
  const std::int32_t brightness = Driver().ReadServiceStatus().Brightness;
  return {S_OK, AllWritten(6) & ~(1u << 3), -1, -1, 0, 0, brightness, 0};
}

CVidoraServer::Hr CVidoraServer::SetColourMode(std::int32_t mode) {
  Driver().SetColourMode(mode);
  return S_OK;
}

// For a camera that is not real, all three values are marked written as 0.
CVidoraServer::Out3u CVidoraServer::GetCameraDetails() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0, 0, 0};
  if (!Driver().CurrentCameraIsReal()) return {S_OK, AllWritten(3), 0, 0, 0};
  const StatusValues status = Driver().ReadStatus(false);
  return {S_OK, AllWritten(3), static_cast<std::uint32_t>(status.productId),
          static_cast<std::uint32_t>(status.firmware),
          static_cast<std::uint32_t>(status.serialNumber)};
}

CVidoraServer::Hr CVidoraServer::QuickCapture() {
  if (!Driver().DriverAvailable()) return S_OK;
  Driver().QuickCaptureFullFrame();
  return S_OK;
}

// GetServiceStatus's mask is shifted left one place so that bit 0 can mean the device id: a full
// 0x3F becomes 0x7F. The device id is always marked written.
CVidoraServer::Out7 CVidoraServer::GetServiceStatus2() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto [hr, written, instances, connection, arm, stream, frames, badFrames] =
      GetServiceStatus();
  const std::int32_t device = Driver().ReadStatus(false).productId;
  return {hr, 1u | (written << 1), device, instances, connection, arm, stream, frames, badFrames};
}

CVidoraServer::Hr CVidoraServer::LEDSwitch(std::int32_t state) {
  if (!Driver().DriverAvailable()) return S_OK;
  Driver().SwitchLED(state != 0);
  return S_OK;
}

// -1 when no camera is connected; otherwise 1 only when LaserWish is exactly 1, and 0 for any
// other wish.
CVidoraServer::Out1 CVidoraServer::GetLaserStatus() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0};
  if (Driver().GetCamStatus() != kCameraConnected) return {S_OK, 1, -1};
  return {S_OK, 1, Driver().LaserWish() == 1 ? 1 : 0};
}

// -100 marks an unconnected camera, which keeps it apart from any value GetLEDStatus might return.
CVidoraServer::Out1 CVidoraServer::GetLEDStatus() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0};
  if (Driver().GetCamStatus() != kCameraConnected) return {S_OK, 1, -100};
  return {S_OK, 1, Driver().GetLEDStatus()};
}

CVidoraServer::Hr CVidoraServer::CalibrateNow() {
  if (!Driver().DriverAvailable()) return S_OK;
  Driver().RequestCalibration();
  return S_OK;
}

// All four arguments are ignored; with a driver, both results are reported written as 0.
CVidoraServer::Out2 CVidoraServer::GetSharpness(std::int32_t, std::int32_t, std::int32_t,
                                                std::int32_t) {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0, 0};
  return {S_OK, AllWritten(2), 0, 0};
}

// Runs snapshot phase 1 with type 0. The width and height it fills in are thrown away, and only
// success or S_FALSE reaches the caller.
CVidoraServer::Out3 CVidoraServer::FreezeSnapshotExt() {
  // The size lives in the camera's members only: the out-parameters stay as the caller had them.
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0, 0, 0};
  std::int32_t width = 0;
  std::int32_t height = 0;
  const bool ok = Driver().RunSnapshotPhase(1, &width, &height, 0);
  return {ok ? S_OK : S_FALSE, 0, 0, 0, 0};
}

// Reads the status without checking DriverAvailable. An empty serial text gives mask 0 and an
// empty string.
CVidoraServer::OutString CVidoraServer::GetSerialNumberString() {
  const StatusValues status = Driver().ReadStatus(false);
  if (status.serialText.empty()) return {S_OK, 0, {}};
  return {S_OK, 1, config::WidenToUtf8(status.serialText)};
}

CVidoraServer::Out1 CVidoraServer::GetCamType() {
  return {S_OK, 1, Driver().ReadStatus(false).cameraType};
}

// The record is always returned. FastMode is taken from the current service command; with no
// driver, ConnectionStatus is forced to 0 whatever the record held.
CVidoraServer::OutBytes CVidoraServer::GetVidoraServiceStatus() {
  core::VidoraServiceStatus status = Driver().ReadServiceStatus();
  if (Driver().DriverAvailable()) {
    status.FastMode = Driver().ReadServiceCommand().FastMode;
  } else {
    status.ConnectionStatus = 0;
  }
  return {S_OK, 1, core::Pack(status)};
}

std::optional<core::VidoraServiceCommand> CVidoraServer::ReceiveCommand(
    const std::vector<std::uint8_t>& bytes, const char* method) {
  // An empty array carries nothing to apply; one longer than the receive buffer is not a record
  // of this interface. Either is refused before anything is read or changed.
  if (bytes.empty() || bytes.size() > core::kCommandReceiveBytes) {
    // The refusal is logged with the calling method's name and the array's size; the caller only
    // learns it from its own return value.
    Driver().DriverLog(std::string(method) + ": command array of " + std::to_string(bytes.size()) +
                       " bytes refused");
    return std::nullopt;
  }
  return core::UnpackCommand(bytes);
}

// -1 in Laser or Light means leave that switch alone. Both command methods use this, so the switch
// rules stay the same in each.
void CVidoraServer::ApplySwitches(const core::VidoraServiceCommand& command) {
  if (command.Laser != -1) {
    if (command.Laser == kLaserRetrigger) {
      Driver().RetriggerLaser();
    } else {
      Driver().SwitchLaser(command.Laser != 0 ? 1 : 0);
    }
  }
  if (command.Light != -1) Driver().SwitchLED(command.Light != 0);
}

// Each field set to -1, or outside its accepted values, leaves that setting as it is. A refused
// array gives E_INVALIDARG here, while SetVidoraServiceSnapshot answers the same array with S_OK.
CVidoraServer::OutBytes CVidoraServer::SetVidoraServiceCommand(
    const std::vector<std::uint8_t>& bytes) {
  if (!Driver().DriverAvailable()) return {S_OK, 0, {}};
  Driver().TraceLog("SetVidoraServiceCommand 1");
  Driver().TraceLog("SetVidoraServiceCommand 2");
  const std::optional<core::VidoraServiceCommand> received =
      ReceiveCommand(bytes, "SetVidoraServiceCommand");
  if (!received) return {E_INVALIDARG, 0, {}};
  Driver().TraceLog("SetVidoraServiceCommand 3");
  const core::VidoraServiceCommand& c = *received;

  const bool previewWanted = c.CapturePreview == 1;
  // 1 turns compressed publishing on, 0 off; any other value leaves it unchanged.
  if (c.SharedMemCompressedBitmaps == 1) Driver().SetPublishCompressed(true);
  if (c.SharedMemCompressedBitmaps == 0) Driver().SetPublishCompressed(false);
  if (c.AutoCrop != -1) Driver().UpdateServiceCommand([&](auto& g) { g.AutoCrop = c.AutoCrop; });
  if (c.Brightness != -1) {
    Driver().TraceLog("SetVidoraServiceCommand Brightness");
    // The NewBrightness setting, 1 when unset, picks the rule. Below 65536, mode 0 turns automatic
    // off before setting the value and other modes just set it. From 65536 up, other modes still
    // pass the value on, and mode 0 turns automatic on. Example: 70000 with mode 0 switches to
    // automatic.
    const int mode = Driver().GetSettingInt("NewBrightness", 1);
    if (c.Brightness < 65536) {
      if (mode == 0) Driver().SetBrightnessAuto(false);
      Driver().CameraSetBrightness(c.Brightness);
    } else if (mode != 0) {
      Driver().CameraSetBrightness(c.Brightness);
    } else {
      Driver().SetBrightnessAuto(true);
    }
  }
  if (c.Colormode != -1) {
    Driver().SetColourMode(c.Colormode);
    Driver().UpdateServiceCommand([&](auto& g) { g.Colormode = c.Colormode; });
  }
  // Contrast goes into the service status record, not into the command record like the fields
  // around it.
  if (c.Contrast != -1) Driver().UpdateServiceStatus([&](auto& s) { s.Contrast = c.Contrast; });
  ApplySwitches(c);
  if (c.Filter != -1) {
    // ForcedFilter gets the ForceFiltermode setting (-1 when unset), the requested filter and the
    // current one, and its answer is stored.
    const int force = Driver().GetSettingInt("ForceFiltermode", -1);
    Driver().UpdateServiceCommand(
        [&](auto& g) { g.Filter = core::ForcedFilter(force, c.Filter, g.Filter); });
  }
  if (c.WhiteBalance != -1) {
    Driver().TraceLog("SetVidoraServiceCommand WhiteBalance");
    // 1 starts a calibration, 0 and 2 go to SetWhiteBalanceCommand, and any other value does
    // nothing.
    if (c.WhiteBalance == 1) Driver().RequestCalibration();
    if (c.WhiteBalance == 0 || c.WhiteBalance == 2) Driver().SetWhiteBalanceCommand(c.WhiteBalance);
  }
  // One update for all these fields. Auto-crop values count only when they are 0 or more, so every
  // negative value is skipped, while FastMode and PowerFrequency are skipped only for -1.
  Driver().UpdateServiceCommand([&](core::VidoraServiceCommand& g) {
    if (c.AutoCropStartLineTop >= 0) g.AutoCropStartLineTop = c.AutoCropStartLineTop;
    if (c.AutoCropSensibility >= 0) g.AutoCropSensibility = c.AutoCropSensibility;
    if (c.AutoCropPauseObjWidth >= 0) g.AutoCropPauseObjWidth = c.AutoCropPauseObjWidth;
    if (c.AutoCropPauseObjHeight >= 0) g.AutoCropPauseObjHeight = c.AutoCropPauseObjHeight;
    if (c.AutoCropPauseObjTolerance >= 0) g.AutoCropPauseObjTolerance = c.AutoCropPauseObjTolerance;
    if (c.FastMode != -1) g.FastMode = c.FastMode;
    if (c.PowerFrequency != -1) g.PowerFrequency = c.PowerFrequency;
  });
  // 1 plays and every other value except -1 pauses, 0 and 2 alike. Play's result is ignored, so a
  // refused client still gets S_OK here.
  if (c.Play == 1) {
    Play();
  } else if (c.Play != -1) {
    Pause();
  }
  // Any value other than -1 registers, and Register's E_FAIL is not passed on.
  if (c.Register != -1) {
    Driver().TraceLog("SetVidoraServiceCommand Register");
    Register(0);
  }
  if (c.UnRegister != -1) Unregister(0);
  Driver().UpdateServiceCommand([&](core::VidoraServiceCommand& g) {
    // Only 0 and 1 are taken for these two flags; any other value leaves the stored one.
    if (c.LargePreviewFrames == 0 || c.LargePreviewFrames == 1) {
      g.LargePreviewFrames = c.LargePreviewFrames;
    }
    if (c.MultiSelection == 0 || c.MultiSelection == 1) g.MultiSelection = c.MultiSelection;
  });

  // Without CapturePreview == 1 the reply is S_OK with mask 0 and no bytes.
  if (!previewWanted) return {S_OK, 0, {}};
  core::VidoraSnapshotResult result;
  // FrameStatus keeps the record's "unknown" when GetPreviewFrameExt leaves it unwritten.
  const auto [hr, written, id, buffer, available, frameStatus, brightness, brightnessStatus] =
      GetPreviewFrameExt();
  // A mask of 0 means the driver became unavailable after the first check, so no preview record is
  // sent.
  if (hr != S_OK || written == 0) return {S_OK, 0, {}};
  result.FrameID = id;
  result.FrameBuffer = buffer;
  result.FrameAvailable = available;
  if ((written & (1u << 3)) != 0) result.FrameStatus = frameStatus;
  result.Brightness = brightness;
  result.BrightnessStatus = brightnessStatus;
  result.AuxValue = 0;
  // GetPreviewFrameExt does not return the size, so the width and height are read from
  // FrontPreview directly.
  const PreviewState front = Driver().FrontPreview();
  result.Width = front.width;
  result.Height = front.height;
  result.ResultKind = 0;
  core::VidoraServiceStatus status = Driver().ReadServiceStatus();
  // The status history taken from the driver is merged into the current status before its
  // detection fields are copied into the result.
  std::deque<core::VidoraServiceStatus> history = Driver().TakeStatusHistory();
  core::MergeStatusHistory(status, history);
  result.CopyDetectionFrom(status);
  // 30 slots of four corners; a slot without a document reads (-1, -1) four times.
  const std::vector<Quadrilateral> documents = Driver().MultiDetectResult();
  // Point p belongs to document p / 4, corner p % 4. Example: point 9 is corner 1 of document 2;
  // with only two documents, points 8 and up all read (-1, -1).
  for (std::size_t point = 0; point < result.Points.size(); ++point) {
    const std::size_t index = point / 4;
    result.Points[point] = index < documents.size() ? documents[index][point % 4]
                                                    : core::VidoraSnapshotResult::Point{-1, -1};
  }
  return {S_OK, 1, core::Pack(result)};
}

// Builds a fresh snapshot command from defaults and the chosen fields, stores it, runs the phase
// named by CaptureFullFrame, and returns the driver's snapshot result.
CVidoraServer::OutBytes CVidoraServer::SetVidoraServiceSnapshot(
    const std::vector<std::uint8_t>& bytes) {
  if (!Driver().DriverAvailable()) return {S_OK, 0, {}};
  const std::optional<core::VidoraServiceCommand> received =
      ReceiveCommand(bytes, "SetVidoraServiceSnapshot");
  // Nothing happens and the result stays untouched; the call itself still succeeds.
  if (!received) return {S_OK, 0, {}};
  const core::VidoraServiceCommand& c = *received;
  // The stored snapshot command goes back to defaults before the new one is built, so no field
  // from an earlier snapshot carries over.
  Driver().SetSnapshotCommand(core::VidoraServiceCommand{});

  if (c.SharedMemCompressedBitmaps == 1) Driver().SetPublishCompressed(true);
  if (c.SharedMemCompressedBitmaps == 0) Driver().SetPublishCompressed(false);
  core::VidoraServiceCommand snapshot;
  snapshot.AutoCrop = c.AutoCrop;
  snapshot.Colormode = c.Colormode;
  snapshot.Compression = c.Compression;
  snapshot.Contrast = c.Contrast;
  // The filter is forced against the default record's filter, not against the current service
  // command as in SetVidoraServiceCommand.
  if (c.Filter != -1) {
    snapshot.Filter = core::ForcedFilter(Driver().GetSettingInt("ForceFiltermode", -1), c.Filter,
                                         snapshot.Filter);
  }
  ApplySwitches(c);
  // The manual selection is taken only when all four edges are set; if any edge is -1, the
  // defaults stay.
  if (c.rectManualSelectionLeft != -1 && c.rectManualSelectionTop != -1 &&
      c.rectManualSelectionRight != -1 && c.rectManualSelectionBottom != -1) {
    snapshot.rectManualSelectionLeft = c.rectManualSelectionLeft;
    snapshot.rectManualSelectionTop = c.rectManualSelectionTop;
    snapshot.rectManualSelectionRight = c.rectManualSelectionRight;
    snapshot.rectManualSelectionBottom = c.rectManualSelectionBottom;
  }
  snapshot.Resolution = c.Resolution;
  snapshot.CropWithFullPageSize = c.CropWithFullPageSize;
  snapshot.PlaySnapshotWav = c.PlaySnapshotWav;
  snapshot.CaptureFullFrame = c.CaptureFullFrame;
  Driver().SetSnapshotCommand(snapshot);

  std::int32_t width = 0;
  std::int32_t height = 0;
  // Every phase run below gets type 1 only when PlaySnapshotWav is exactly 1.
  const std::int32_t type = c.PlaySnapshotWav == 1 ? 1 : 0;
  // 1 runs a single-phase capture. 2, 3 and 4 are the three phases of one capture, each timed; 2
  // stores the shared start and 4 reports the total. Any other value captures nothing.
  switch (c.CaptureFullFrame) {
    case 1:
      Driver().RunSnapshotPhase(1, &width, &height, type);
      break;
    case 2: {
      capturePhasesStart = NowMs();
      Driver().MarkTime("10 CaptureFullFrame start");
      Driver().MarkTime("10.01 FreezeFullFrame1 start");
      const std::int64_t started = NowMs();
      Driver().TraceLog("CVidoraServer::FreezeFullFrameExt 1");
      Driver().TraceLog("CVidoraServer::Phase 1 1");
      Driver().RunSnapshotPhase(2, &width, &height, type);
      Driver().TraceLog("CVidoraServer::Phase 1 2");
      Driver().TraceLog("CVidoraServer::FreezeFullFrameExt 2");
      Driver().MarkDuration(static_cast<int>(NowMs() - started), "10.01 FreezeFullFrame1 end");
      break;
    }
    case 3: {
      Driver().MarkTime("10.02 FreezeFullFrame2 start");
      const std::int64_t started = NowMs();
      Driver().TraceLog("CVidoraServer::Phase 2 1");
      Driver().RunSnapshotPhase(3, &width, &height, type);
      Driver().TraceLog("CVidoraServer::Phase 2 2");
      Driver().MarkDuration(static_cast<int>(NowMs() - started), "10.02 FreezeFullFrame2 end");
      break;
    }
    case 4: {
      Driver().MarkTime("10.03 FreezeFullFrame3 start");
      const std::int64_t started = NowMs();
      Driver().TraceLog("CVidoraServer::Phase 3 1");
      Driver().RunSnapshotPhase(4, &width, &height, type);
      Driver().TraceLog("CVidoraServer::Phase 3 2");
      const std::int64_t now = NowMs();
      Driver().MarkDuration(static_cast<int>(now - started), "10.03 FreezeFullFrame3 end");
      // The total is measured from the start that phase 2 last stored, in any client instance; if
      // no phase 2 has run since start-up, that start is 0.
      Driver().MarkDuration(static_cast<int>(now - capturePhasesStart.load()),
                            "10 CaptureFullFrame end");
      break;
    }
    default:
      break;
  }
  // The snapshot result is read and packed even when no phase ran.
  return {S_OK, 1, core::Pack(Driver().ReadSnapshotResult())};
}

// Only request type 0 is answered, with SnapshotCounter in the first value and zeros in the rest;
// any other type gives mask 0.
CVidoraServer::OutStatus3 CVidoraServer::GetServiceStatus3(std::int32_t requestType) {
  if (requestType != 0) return {S_OK, 0, 0, 0, 0, 0, 0, 0, 0.0, 0.0};
  return {S_OK, 1, Driver().SnapshotCounter(), 0, 0, 0, 0, 0, 0.0, 0.0};
}

// The UTF-8 command is converted with NarrowUtf8 before processing. A missing result gives mask 0;
// otherwise it is returned with bit 0 set.
CVidoraServer::Out1 CVidoraServer::SetJsonCommand(const std::string& command,
                                                  const config::CommandCaller& caller) {
  Driver().TraceLog("CVidoraServer::SetJsonCommand 1");
  const std::optional<std::int32_t> result =
      config::ProcessJsonCommand(config::NarrowUtf8(command), Driver().JsonAccess(), caller);
  Driver().TraceLog("CVidoraServer::SetJsonCommand 2");
  if (!result) return {S_OK, 0, 0};
  return {S_OK, 1, *result};
}

// Bit 0 marks the text and bit 1 the number; each is set only when the information holds it, so
// the mask can be 0, 1, 2 or 3.
CVidoraServer::OutJsonInfo CVidoraServer::GetJsonInformation(const std::string& key) {
  const config::JsonInformation information =
      config::GetJsonInformation(config::NarrowUtf8(key), Driver().JsonAccess());
  std::uint32_t written = 0;
  std::string text;
  std::int32_t result = 0;
  if (information.text) {
    written |= 1;
    text = config::WidenToUtf8(*information.text);
  }
  if (information.result) {
    written |= 2;
    result = *information.result;
  }
  return {S_OK, written, std::move(text), result};
}

}  // namespace service
