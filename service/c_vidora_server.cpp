// One client's instance of the server object: the methods of the client interface.
#include "c_vidora_server.h"

#include <chrono>
#include <thread>

namespace service {

namespace {

// The value GetCamStatus must return before the laser and LED states are reported.
constexpr std::int32_t kCameraConnected = 3;
// The LaserSwitch state that retriggers the laser instead of switching it.
constexpr std::int32_t kLaserRetrigger = 99;
constexpr std::int32_t kLaserTimerRestart = 0xC000;
// In SetBrightness, any value from this one upward selects automatic brightness.
constexpr std::int32_t kBrightnessAutomatic = 65535;
// Manual brightness accepts 0 to 27. Negative values and 28 to 65534 are rejected with S_FALSE.
constexpr std::int32_t kBrightnessSteps = 28;

// All out-parameters of a method with n of them.
constexpr std::uint32_t AllWritten(int n) { return (1u << n) - 1u; }

}  // namespace

// Each byte is taken as a code point below 256. For example, 0xE9 becomes 0xC0|(0xE9>>6) = 0xC3
// followed by 0x80|(0xE9&0x3F) = 0xA9.
std::string Latin1ToUtf8(std::string_view bytes) {
  std::string text;
  // This reservation is a lower bound, since every byte of 0x80 or above grows to two bytes.
  text.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return text;
}

// Destruction unregisters the client even when Release was never called. released_ keeps the
// unregistering to once.
CVidoraServer::~CVidoraServer() { Release(); }

// released_ is read and set under registryLock, so a concurrent Register cannot add the client
// back after this point.
void CVidoraServer::Release() {
  std::lock_guard lock(context_.registryLock);
  if (released_) return;
  released_ = true;
  Driver().UnregisterClient(this);
}

// The pid argument is ignored. If the client is already released, nothing is registered, yet S_OK
// is returned because counted stays true. refused_ is kept so that Play can turn the client away.
CVidoraServer::Hr CVidoraServer::Register(std::int32_t /*pid*/) {
  Driver().TraceLog("CVidoraServer::Register 1");
  bool counted = true;
  {
    std::lock_guard lock(context_.registryLock);
    if (!released_) {
      counted = Driver().RegisterClient(this);
      refused_ = !counted;
    }
  }
  Driver().TraceLog("CVidoraServer::Register 2");
  // All client entries in use: the caller must not believe it is counted.
  return counted ? S_OK : E_FAIL;
}

// Unlike Release, this does not set released_, so a later Register can count the client again.
CVidoraServer::Hr CVidoraServer::Unregister(std::int32_t /*pid*/) {
  std::lock_guard lock(context_.registryLock);
  refused_ = false;
  Driver().UnregisterClient(this);
  return S_OK;
}

CVidoraServer::Hr CVidoraServer::PerformReset() {
  Driver().RequestReset();
  return S_OK;
}

// With no driver, any value is accepted and ignored. Choosing a manual step also turns automatic
// brightness off.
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

// The second field is the mask of out-values written. It is 0 when there is no driver, so the
// caller knows the value was not set.
CVidoraServer::Out1 CVidoraServer::GetBrightness() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0};
  return {S_OK, 1, Driver().ReadStatus(false).brightness};
}

CVidoraServer::Out3 CVidoraServer::GetPreviewFrame() { return {E_NOTIMPL, 0, 0, 0, 0}; }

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

// playFlag is stored under registryLock, the same lock held while RecountPlayingClients runs.
CVidoraServer::Hr CVidoraServer::Pause() {
  std::lock_guard lock(context_.registryLock);
  playFlag.store(0, std::memory_order_relaxed);
  Driver().RecountPlayingClients();
  return S_OK;
}

CVidoraServer::Hr CVidoraServer::Play() {
  {
    std::lock_guard lock(context_.registryLock);
    // A client the full registry refused would play without being counted.
    if (refused_) return E_FAIL;
    playFlag.store(1, std::memory_order_relaxed);
    Driver().RecountPlayingClients();
  }
  // Restarts the camera's automatic laser-off timer.
  Driver().CameraCommand(kLaserTimerRestart, 0);
  return S_OK;
}

CVidoraServer::Hr CVidoraServer::EnableAutoLaser(std::int32_t /*autoLed*/) { return S_OK; }

// Any nonzero state other than kLaserRetrigger switches the laser on, and 0 switches it off.
CVidoraServer::Hr CVidoraServer::LaserSwitch(std::int32_t state) {
  if (!Driver().DriverAvailable()) return S_OK;
  if (state == kLaserRetrigger) {
    Driver().RetriggerLaser();
  } else {
    Driver().SwitchLaser(state != 0 ? 1 : 0);
  }
  return S_OK;
}

CVidoraServer::Hr CVidoraServer::FreezeSnapshot() { return E_NOTIMPL; }
CVidoraServer::Hr CVidoraServer::ReleaseSnapshot() { return E_NOTIMPL; }

// connection is reported as -1 while the driver is not started, even when status holds a value.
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

// Only posts the quit request, then returns at once.
CVidoraServer::Hr CVidoraServer::StopService() {
  context_.host.PostQuit();
  return S_OK;
}

CVidoraServer::Hr CVidoraServer::SetZoomMode(std::int32_t mode) {
  Driver().SetZoomMode(mode);
  return S_OK;
}

CVidoraServer::Out1 CVidoraServer::GetServiceKind() {
  return {S_OK, 1, context_.host.ServiceMode() ? 1 : 0};
}

// Only the listed styles act. Any other value is ignored but still returns S_OK.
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

CVidoraServer::Hr CVidoraServer::StartDriver() {
  Driver().SetSuspendRequested(false);
  return S_OK;
}

// Waits at most 10 × 200 ms = 2 s for the driver to stop. It returns S_OK even if the driver is
// still running after that.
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

CVidoraServer::Hr CVidoraServer::ShowHistogramm(std::int32_t /*show*/) { return E_NOTIMPL; }

CVidoraServer::Out6 CVidoraServer::GetPreviewFrameExt() { return {E_NOTIMPL, 0, 0, 0, 0, 0, 0, 0}; }

CVidoraServer::Hr CVidoraServer::SetColourMode(std::int32_t mode) {
  Driver().SetColourMode(mode);
  return S_OK;
}

// A camera that is not real gives zeros marked as written, AllWritten(3) = 7. A missing driver
// gives mask 0 instead.
CVidoraServer::Out3u CVidoraServer::GetCameraDetails() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0, 0, 0};
  if (!Driver().CurrentCameraIsReal()) return {S_OK, AllWritten(3), 0, 0, 0};
  const StatusValues status = Driver().ReadStatus(false);
  return {S_OK, AllWritten(3), static_cast<std::uint32_t>(status.productId),
          static_cast<std::uint32_t>(status.firmware),
          static_cast<std::uint32_t>(status.serialNumber)};
}

CVidoraServer::Hr CVidoraServer::QuickCapture() { return E_NOTIMPL; }

// Bit 0 marks device, and GetServiceStatus's mask moves up one bit. With AllWritten(6) = 0x3F the
// result is 1 | 0x7E = 0x7F, meaning all seven values are written.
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

CVidoraServer::Out1 CVidoraServer::GetLaserStatus() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0};
  // -1 marks a camera that is not connected, as distinct from the laser being off (0).
  if (Driver().GetCamStatus() != kCameraConnected) return {S_OK, 1, -1};
  return {S_OK, 1, Driver().LaserWish() == 1 ? 1 : 0};
}

CVidoraServer::Out1 CVidoraServer::GetLEDStatus() {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0};
  // -100 is the value reported while the camera is not connected.
  if (Driver().GetCamStatus() != kCameraConnected) return {S_OK, 1, -100};
  return {S_OK, 1, Driver().GetLEDStatus()};
}

CVidoraServer::Hr CVidoraServer::CalibrateNow() {
  if (!Driver().DriverAvailable()) return S_OK;
  Driver().RequestCalibration();
  return S_OK;
}

// The four arguments are ignored, and two zeros are returned marked as written.
CVidoraServer::Out2 CVidoraServer::GetSharpness(std::int32_t, std::int32_t, std::int32_t,
                                                std::int32_t) {
  if (!Driver().DriverAvailable()) return {S_OK, 0, 0, 0};
  return {S_OK, AllWritten(2), 0, 0};
}

CVidoraServer::Out3 CVidoraServer::FreezeSnapshotExt() { return {E_NOTIMPL, 0, 0, 0, 0}; }

// This method has no DriverAvailable check. An empty serial text gives mask 0.
CVidoraServer::OutString CVidoraServer::GetSerialNumberString() {
  const StatusValues status = Driver().ReadStatus(false);
  if (status.serialText.empty()) return {S_OK, 0, {}};
  return {S_OK, 1, Latin1ToUtf8(status.serialText)};
}

CVidoraServer::Out1 CVidoraServer::GetCamType() {
  return {S_OK, 1, Driver().ReadStatus(false).cameraType};
}

CVidoraServer::OutBytes CVidoraServer::GetVidoraServiceStatus() { return {E_NOTIMPL, 0, {}}; }

CVidoraServer::OutBytes CVidoraServer::SetVidoraServiceCommand(const std::vector<std::uint8_t>&) {
  return {E_NOTIMPL, 0, {}};
}

CVidoraServer::OutBytes CVidoraServer::SetVidoraServiceSnapshot(const std::vector<std::uint8_t>&) {
  return {E_NOTIMPL, 0, {}};
}

CVidoraServer::OutStatus3 CVidoraServer::GetServiceStatus3(std::int32_t requestType) {
  // Only request type 0 fills the first value. Any other type returns mask 0.
  if (requestType != 0) return {S_OK, 0, 0, 0, 0, 0, 0, 0, 0.0, 0.0};
  return {S_OK, 1, Driver().SnapshotCounter(), 0, 0, 0, 0, 0, 0.0, 0.0};
}

CVidoraServer::Out1 CVidoraServer::SetJsonCommand(const std::string&) { return {E_NOTIMPL, 0, 0}; }

CVidoraServer::OutJsonInfo CVidoraServer::GetJsonInformation(const std::string&) {
  return {E_NOTIMPL, 0, {}, 0};
}

}  // namespace service
