// Forwarder from client requests to the current camera.
#include "camera/CAskCam.h"

namespace camera {

namespace {

// Takes the current camera once as a shared_ptr, so the camera stays alive for the whole call even
// if the slot is replaced meanwhile. Calls fn on it, or returns noCamera when there is none. R is
// deduced from noCamera, so fn's result is converted to that type: std::int32_t{eCAM_UNPLUGGED}
// makes R std::int32_t.
template <class Fn, class R>
R Forward(const CAskCam& ask, Fn&& fn, R noCamera) {
  auto cam = ask.Current();
  return cam ? fn(*cam) : noCamera;
}

// Without a camera nothing runs, so output arguments keep whatever the caller put in them; for
// example, GetEpromSettings then leaves camType, lensVersion and primeLight unchanged.
template <class Fn>
void ForwardVoid(const CAskCam& ask, Fn&& fn) {
  if (auto cam = ask.Current()) fn(*cam);
}

}  // namespace

// Null when the context has no slot pointer or the slot is empty. The slot is read again on every
// call, so two successive requests may reach different cameras.
std::shared_ptr<CCamBase> CAskCam::Current() const {
  core::CurrentCameraSlot* ref = context_.CurrentCameraRef;
  return ref ? ref->Get() : nullptr;
}

// Without a camera the status is eCAM_UNPLUGGED (0).
std::int32_t CAskCam::GetCamStatus() const {
  return Forward(
      *this, [](CCamBase& c) { return c.GetCamStatus(); }, std::int32_t{eCAM_UNPLUGGED});
}
// Without a camera both arm queries answer 1; IsArmClosed in CCamBase answers 1 as well.
int CAskCam::GetArmStatus() const {
  return Forward(
      *this, [](CCamBase& c) { return c.GetArmStatus(); }, 1);
}
int CAskCam::IsArmClosed() const {
  return Forward(
      *this, [](CCamBase& c) { return c.IsArmClosed(); }, 1);
}
// -100 without a camera, the same value CCamBase::GetLEDStatus returns.
int CAskCam::GetLEDStatus() const {
  return Forward(
      *this, [](CCamBase& c) { return c.GetLEDStatus(); }, -100);
}
int CAskCam::GetBrightness() const {
  return Forward(
      *this, [](CCamBase& c) { return c.GetBrightness(); }, 0);
}
void CAskCam::SetBrightness(int step) const {
  ForwardVoid(*this, [&](CCamBase& c) { c.SetBrightness(step); });
}
void CAskCam::SwitchLaser(int on) const {
  ForwardVoid(*this, [&](CCamBase& c) { c.SwitchLaser(on); });
}
void CAskCam::SwitchLED(int on) const {
  ForwardVoid(*this, [&](CCamBase& c) { c.SwitchLED(on); });
}
void CAskCam::RetriggerLaser() const {
  ForwardVoid(*this, [](CCamBase& c) { c.RetriggerLaser(); });
}
void CAskCam::CameraCommand(int code, int value) const {
  ForwardVoid(*this, [&](CCamBase& c) { c.CameraCommand(code, value); });
}
// Each freeze, release and capture request reports false when there is no camera.
bool CAskCam::FreezeFullFrame() const {
  return Forward(
      *this, [](CCamBase& c) { return c.FreezeFullFrame(); }, false);
}
bool CAskCam::FreezeFullFrameExt(std::int32_t& width, std::int32_t& height,
                                 std::int32_t type) const {
  return Forward(
      *this, [&](CCamBase& c) { return c.FreezeFullFrameExt(width, height, type); }, false);
}
bool CAskCam::FreezeFullFrame2() const {
  return Forward(
      *this, [](CCamBase& c) { return c.FreezeFullFrame2(); }, false);
}
bool CAskCam::FreezeFullFrame3() const {
  return Forward(
      *this, [](CCamBase& c) { return c.FreezeFullFrame3(); }, false);
}
bool CAskCam::ReleaseFullFrame() const {
  return Forward(
      *this, [](CCamBase& c) { return c.ReleaseFullFrame(); }, false);
}
// The pointers go to the camera as they are; without a camera they are never written.
bool CAskCam::CaptureFullFrame(std::int32_t* width, std::int32_t* height,
                               std::int32_t* type) const {
  return Forward(
      *this, [&](CCamBase& c) { return c.CaptureFullFrame(width, height, type); }, false);
}
bool CAskCam::QuickCaptureFullFrame() const {
  return Forward(
      *this, [](CCamBase& c) { return c.QuickCaptureFullFrame(); }, false);
}
void CAskCam::GetEpromSettings(std::int32_t& camType, std::int32_t& lensVersion,
                               std::int32_t& primeLight) const {
  ForwardVoid(*this, [&](CCamBase& c) { c.GetEpromSettings(camType, lensVersion, primeLight); });
}
int CAskCam::GetExternalPowerStatus() const {
  return Forward(
      *this, [](CCamBase& c) { return c.GetExternalPowerStatus(); }, 0);
}
int CAskCam::GetFlashSupport() const {
  return Forward(
      *this, [](CCamBase& c) { return c.GetFlashSupport(); }, 0);
}
int CAskCam::IsSixthGeneration() const {
  return Forward(
      *this, [](CCamBase& c) { return c.IsSixthGeneration(); }, 0);
}
// Without a camera both temperature texts are "0.0", the same text CCamBase returns.
std::string CAskCam::GetTemperatureCase() const {
  return Forward(
      *this, [](CCamBase& c) { return c.GetTemperatureCase(); }, std::string("0.0"));
}
std::string CAskCam::GetTemperatureHeatSink() const {
  return Forward(
      *this, [](CCamBase& c) { return c.GetTemperatureHeatSink(); }, std::string("0.0"));
}
int CAskCam::GetSerialNumber() const {
  return Forward(
      *this, [](CCamBase& c) { return c.GetSerialNumber(); }, 0);
}
int CAskCam::GetFirmwareVersion() const {
  return Forward(
      *this, [](CCamBase& c) { return c.GetFirmwareVersion(); }, 0);
}
int CAskCam::GetProductId() const {
  return Forward(
      *this, [](CCamBase& c) { return c.GetProductId(); }, 0);
}
void CAskCam::GetLastConnectedSerialNumber(std::int32_t& serial) const {
  ForwardVoid(*this, [&](CCamBase& c) { c.GetLastConnectedSerialNumber(serial); });
}
void CAskCam::GetLastConnectedSerialNumberString(std::string& serial) const {
  ForwardVoid(*this, [&](CCamBase& c) { c.GetLastConnectedSerialNumberString(serial); });
}
void CAskCam::GetLastConnectedFirmware(std::int32_t& firmware) const {
  ForwardVoid(*this, [&](CCamBase& c) { c.GetLastConnectedFirmware(firmware); });
}
// -1 for both the sleep-interval query and its setter without a camera, matching the CCamBase
// answers.
int CAskCam::GetSleepInterval() const {
  return Forward(
      *this, [](CCamBase& c) { return c.GetSleepInterval(); }, -1);
}
int CAskCam::SetSleepInterval(int interval) const {
  return Forward(
      *this, [&](CCamBase& c) { return c.SetSleepInterval(interval); }, -1);
}
int CAskCam::SetFlashBrightness(int index, int value) const {
  return Forward(
      *this, [&](CCamBase& c) { return c.SetFlashBrightness(index, value); }, 0);
}
int CAskCam::SetFlashGain(int index, int value) const {
  return Forward(
      *this, [&](CCamBase& c) { return c.SetFlashGain(index, value); }, 0);
}
void CAskCam::SetBarcodeConfiguration(const std::string& text) const {
  ForwardVoid(*this, [&](CCamBase& c) { c.SetBarcodeConfiguration(text); });
}
void CAskCam::GetBarcodeResult(std::string& text) const {
  ForwardVoid(*this, [&](CCamBase& c) { c.GetBarcodeResult(text); });
}
void CAskCam::GetBrightnessInformation(std::string& text) const {
  ForwardVoid(*this, [&](CCamBase& c) { c.GetBrightnessInformation(text); });
}
bool CAskCam::IsLensCorrectionImageSet() const {
  return Forward(
      *this, [](CCamBase& c) { return c.IsLensCorrectionImageSet(); }, false);
}
void CAskCam::SetCurrentUserSID(const std::string& sid) const {
  ForwardVoid(*this, [&](CCamBase& c) { c.SetCurrentUserSID(sid); });
}

// The frame counters answer 0 and the stream state false without a camera.
std::int32_t CAskCam::FrameCounter() const {
  return Forward(
      *this, [](CCamBase& c) { return c.FrameCounter(); }, 0);
}
std::int32_t CAskCam::BadFrameCounter() const {
  return Forward(
      *this, [](CCamBase& c) { return c.BadFrameCounter(); }, 0);
}
bool CAskCam::StreamActive() const {
  return Forward(
      *this, [](CCamBase& c) { return c.StreamActive(); }, false);
}
bool CAskCam::IsRealCamera() const {
  return Forward(
      *this, [](CCamBase& c) { return c.IsRealCamera(); }, false);
}
std::int32_t CAskCam::LaserWish() const {
  return Forward(
      *this, [](CCamBase& c) { return c.LaserWish(); }, 0);
}
// The braces reject a narrowing conversion at compile time, so the camera's laser-state type must
// fit std::int32_t. The answer is 255 without a camera.
std::int32_t CAskCam::LaserState() const {
  return Forward(
      *this, [](CCamBase& c) { return std::int32_t{c.LaserState()}; }, 255);
}
// An empty serial text without a camera.
std::string CAskCam::SerialText() const {
  return Forward(
      *this, [](CCamBase& c) { return c.SerialText(); }, std::string());
}
// kCamTypeUnknown (-1) without a camera.
std::int32_t CAskCam::CamType() const {
  return Forward(
      *this, [](CCamBase& c) { return c.CamType(); }, kCamTypeUnknown);
}

}  // namespace camera
