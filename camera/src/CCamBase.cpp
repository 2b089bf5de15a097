// The no-camera defaults of every camera operation.
#include "camera/CCamBase.h"

#include "diagnostics/FreezeTimeMeasurement.h"
#include "platform/mutex.h"

namespace camera {

// The white-balance factors start at 0.0. Logging is on only when the setting WriteLog is exactly
// 1. The SleepInterval setting defaults to 10, while the base GetSleepInterval still answers -1.
CCamBase::CCamBase(core::DriverContext& context) : context_(context) {
  for (auto& factor : whiteBalance_) factor = 0.0;
  writeLog_ = context_.GetSettingInt("WriteLog", 0) == 1;
  timeMeasurement_ = diag::ResetFreezePhaseDurations(context_.Env());
  sleepInterval_ = context_.GetSettingInt("SleepInterval", 10);
}

CCamBase::~CCamBase() = default;

// These defaults describe no camera: unplugged status, no frames, no freeze or capture, and -1
// from InitCamDevice.
std::int32_t CCamBase::_GetCamStatus() { return eCAM_UNPLUGGED; }
bool CCamBase::IsResetRequired() { return false; }
bool CCamBase::_DoProcessRawFrame(int) { return false; }
int CCamBase::_DoGetRawFrame(int&, core::Flag&, core::Flag&) { return 0; }
bool CCamBase::UpdateStreamState(std::int32_t, core::Flag&, core::Flag&, core::Flag&, core::Flag&) {
  return false;
}
int CCamBase::ReservedOperation(int) { return 0; }
bool CCamBase::ReleaseFullFrame() { return false; }
bool CCamBase::FreezeFullFrame() { return false; }
bool CCamBase::FreezeFullFrameExt(std::int32_t&, std::int32_t&, std::int32_t) { return false; }
bool CCamBase::FreezeFullFrame2() { return false; }
bool CCamBase::FreezeFullFrame3() { return false; }
bool CCamBase::CaptureFullFrame(std::int32_t*, std::int32_t*, std::int32_t*) { return false; }
bool CCamBase::QuickCaptureFullFrame() { return false; }
void CCamBase::ReleaseMemory() {}
void CCamBase::InitMemory() {}
int CCamBase::GetBrightness() { return 0; }
void CCamBase::SetBrightness(int) {}
bool CCamBase::ReservedQuery() { return false; }
bool CCamBase::ResetDevice() { return false; }
int CCamBase::InitCamDevice() { return -1; }

// In the base class this only records the wish; nothing reaches a device here.
void CCamBase::SwitchLaser(int on) {
  context_.LogText("CCamBase::SwitchLaser");
  laserWish_ = on;
}

// Records the wish and, as below, marks the actual LED state unknown.
void CCamBase::SwitchLED(int on) {
  context_.TraceLog(on ? "CCamBase::SwitchLED(TRUE) --> LEDWish = TRUE"
                       : "CCamBase::SwitchLED(FALSE) --> LEDWish = FALSE");
  context_.LogText("CCamBase::SwitchLED");
  ledWish_ = on;
  context_.TraceLog("SwitchLED --> SetLedStateSZ = -1");
  // Unknown state: the next CamSetLED writes the register.
  ledState_ = 255;
}

void CCamBase::ReadEpromSettings() {}
void CCamBase::GetEpromSettings(std::int32_t&, std::int32_t&, std::int32_t&) {}
// -100 is the same value the forwarder reports when there is no camera.
int CCamBase::GetLEDStatus() { return -100; }
int CCamBase::IsArmClosed() { return 1; }
int CCamBase::GetArmStatus() { return armStatus_; }
// Returns the stored camStatus_ rather than a fixed default, unlike _GetCamStatus above.
std::int32_t CCamBase::GetCamStatus() { return camStatus_; }
int CCamBase::GetExternalPowerStatus() { return 0; }
int CCamBase::GetFlashSupport() { return 0; }
int CCamBase::IsSixthGeneration() { return 0; }
std::string CCamBase::GetTemperatureCase() { return "0.0"; }
std::string CCamBase::GetTemperatureHeatSink() { return "0.0"; }
int CCamBase::GetSerialNumber() { return 0; }
int CCamBase::GetFirmwareVersion() { return 0; }
int CCamBase::GetProductId() { return 0; }
void CCamBase::CameraCommand(int, int) {}
void CCamBase::GetLastConnectedSerialNumber(std::int32_t&) {}
void CCamBase::GetLastConnectedSerialNumberString(std::string&) {}
void CCamBase::GetLastConnectedFirmware(std::int32_t&) {}
int CCamBase::GetSleepInterval() { return -1; }
int CCamBase::SetSleepInterval(int) { return -1; }
int CCamBase::SetFlashBrightness(int, int) { return 0; }
int CCamBase::SetFlashGain(int, int) { return 0; }
void CCamBase::RetriggerLaser() {}
void CCamBase::LoadLensCorrection(std::int32_t) {}
void CCamBase::SetBarcodeConfiguration(const std::string&) {}
void CCamBase::GetBarcodeResult(std::string&) {}
void CCamBase::GetBrightnessInformation(std::string&) {}
bool CCamBase::IsLensCorrectionImageSet() { return false; }
void CCamBase::SetCurrentUserSID(const std::string&) {}

// The serial text and the cut-off rectangle share textLock_. Each getter returns a copy made under
// the lock, so a reader never sees a half-written value.
std::string CCamBase::SerialText() const {
  platform::MutexLocker lock(textLock_);
  return serialText_;
}

void CCamBase::SetSerialText(std::string text) {
  platform::MutexLocker lock(textLock_);
  serialText_ = std::move(text);
}

CutOffRectangle CCamBase::GetCutOffRectangle() const {
  platform::MutexLocker lock(textLock_);
  return cutOffRect_;
}

void CCamBase::SetCutOffRectangle(const CutOffRectangle& rect) {
  platform::MutexLocker lock(textLock_);
  cutOffRect_ = rect;
}

// Each factor is a separate atomic load and no lock ties the three together, so a read that runs
// alongside SetWhiteBalanceFactors can return some factors from before the write and some from
// after it.
std::array<double, 3> CCamBase::WhiteBalanceFactors() const {
  return {whiteBalance_[0].load(), whiteBalance_[1].load(), whiteBalance_[2].load()};
}

// Three separate atomic stores, written in the order a, b, c.
void CCamBase::SetWhiteBalanceFactors(double a, double b, double c) {
  whiteBalance_[0] = a;
  whiteBalance_[1] = b;
  whiteBalance_[2] = c;
}

}  // namespace camera
