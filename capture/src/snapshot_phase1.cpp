// Snapshot phase 1: status copies, device preparation, the snapshot sound, the flash decision
// and the full-frame read from the device.
//
// Runs on a client thread; the device is touched only under CameraLock().
#include <algorithm>
#include <atomic>
#include <string>

#include "camera/CameraTypes.h"
#include "capture/SnapshotCamera.h"
#include "diagnostics/driver_log.h"
#include "ovgraphic/ovgraphic.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sound.h"
#include "snapshot_common.h"

namespace capture {

namespace {

// Used when the light brightness setting is below 1; settings above 255 are capped at 255.
constexpr int kDefaultFlashBrightness = 125;

// A missing sound file or player is worth one line, not one per snapshot.
std::atomic<bool> soundFileMissingLogged{false};
// exchange(true) returns the old value, so only the first miss of each kind logs, for every camera
// in the process.
std::atomic<bool> soundPlayerMissingLogged{false};

// A board setting taken only when it reads 0 to 255.
template <class T>
void TakeByteSetting(const core::DriverContext& context, const char* name, T& field) {
  // -1 is read when the setting is absent. That, like any value outside 0 to 255, leaves the field
  // as it was.
  const int value = context.GetSettingInt(name, -1);
  if (value >= 0 && value <= 255) field = static_cast<T>(value);
}

}  // namespace

// Outputs the full-scale document size, turned for landscape-sensor models, and stores it with
// type for CaptureFullFrame to repeat. A non-zero type turns on the sound. Every return pairs
// ReportBegin(970) with ReportEnd(970).
bool SnapshotCamera::Phase1(std::int32_t& width, std::int32_t& height, std::int32_t type) {
  core::DriverContext& state = context_;
  ReportBegin(970);
  context_.ClearTimeSteps();
  const std::int64_t phaseStart = platform::PerformanceCounter();
  captureStart_ = phaseStart;
  context_.LogText("7750::FreezeFullFrameExt");

  soundFlag_ = type != 0;
  frameRead_ = false;
  const SensorRegion region = ReadSensorRegion(GetCutOffRectangle(), camType_);
  width = region.width;
  height = region.height;
  snapshotWidth_ = region.width;
  snapshotHeight_ = region.height;
  snapshotType_ = type;
  context_.LogText("FreezeFullFrameExt 1");
  context_.LogText("7750::FreezeFullFrame");
  diag::DriverLogTimerStart("Vorverarbeitung");

  // Without a connection nothing else is touched: the snapshot flag is not set and no lock is
  // taken.
  if (camStatus_ != camera::eCAM_CONNECTED) {
    platform::Beep(3000, 500);
    ReportEnd(970);
    return false;
  }

  {
    platform::MutexLocker lock(state.StatusLock);
    // The snapshot status keeps the detection state from the moment the snapshot starts, copied
    // under the lock the service status uses.
    state.SnapshotStatus.CopyDetectionFrom(state.ServiceStatus);
  }
  diag::DriverLogTimerStart("Bild_gemacht");

  // For multi-selection the result holds 30 documents of 4 corners each. The list is copied out
  // under its own lock before the update, and slots past the detected documents get -1, -1.
  if (state.ServiceCommand.Get().MultiSelection == 1) {
    std::vector<core::Quadrilateral> documents;
    {
      platform::MutexLocker lock(state.MultiDetectLock);
      documents = state.MultiDetectResult;
    }
    state.SnapshotResult.Update([&documents](core::VidoraSnapshotResult& result) {
      for (std::size_t index = 0; index < 30; ++index) {
        for (std::size_t corner = 0; corner < 4; ++corner) {
          result.Points[index * 4 + corner] = index < documents.size()
                                                  ? documents[index][corner]
                                                  : core::VidoraSnapshotResult::Point{-1, -1};
        }
      }
    });
  }

  // Reset on every snapshot, so it says only whether this snapshot turned the laser off.
  laserOffForSnapshot_ = false;
  if (const OVGHandle histogram = Histogram(0)) {
    OVGraphicHistogramSetJumpToPos(histogram, GetBrightness());
  }
  context_.LogText("FreezeFullFrame 1");
  diag::DriverLogTimerStop("Vorverarbeitung");
  diag::DriverLogTimerWrite("Vorverarbeitung", "7750::FreezeFullFrame Vorberarbeitung");
  diag::DriverLogTimerStart("TDFDeviceImageGet");
  diag::FreezeTimeMeasurement::StartPhase(1);

  // Set before waiting for the camera lock, and cleared on each failure after this point.
  state.SnapshotActive = true;
  platform::MutexLocker cameraLock(CameraLock());
  const bool demo = context_.DemoMode();
  camera::Device& device = GetDevice();
  if (!demo) {
    std::int64_t step = platform::PerformanceCounter();
    const int init = device.Init();
    AddStep(500, "FreezeFullFrame_InitDevice", step);
    // A failed device init resets the connection state, and the camera lock is released before the
    // flag is cleared.
    if (init != 0) {
      context_.LogTextValue(init, "7750::FreezeFullFrame DFDeviceInit error=");
      ResetConnectionState();
      cameraLock.unlock();
      state.SnapshotActive = false;
      ReportEnd(970);
      return false;
    }
    step = platform::PerformanceCounter();
    CamSendBrightness(false, false);
    AddStep(501, "FreezeFullFrame_SendBrightness", step);
    // The laser is turned off only when it is on and full-image processing is not skipped;
    // CamSetLaser applies laserWish_ at 0.
    if (context_.GetSettingInt("SkipProcessingFullImage", 0) == 0 && laserState_ == 1) {
      step = platform::PerformanceCounter();
      laserWish_ = 0;
      CamSetLaser();
      laserOffForSnapshot_ = true;
      AddStep(502, "FreezeFullFrame_SetLaser_Off", step);
    }
  }

  // The sound plays after device preparation and before the read, in demo mode too.
  PlaySnapshotSound();

  // Demo mode counts the snapshot but reads no frame, so frameRead_ stays false.
  if (demo) {
    ++state.SnapshotCounter;
    cameraLock.unlock();
    ReportEnd(970);
    return true;
  }

  // The read time starts before the flash decision, so step 510 and SnapshotValues[0] include the
  // flash wait.
  const std::int64_t readStart = platform::PerformanceCounter();
  // The flash is handled only when the EPROM camera type is 1 or more.
  const bool board = GetCustomSettings().EpromCamType >= 1;
  if (board) {
    context_.MarkTime("10.01.01 FreezeFullFrame1_Flash start");
    DecideFlash();
    context_.MarkDuration(MillisecondsSince(readStart), "10.01.01 FreezeFullFrame1_Flash end");
  }

  int result = -1;
  {
    const std::int64_t getStart = platform::PerformanceCounter();
    context_.MarkTime("10.01.02 FreezeFullFrame1_Device.GetImage start");
    platform::MutexLocker lock(imageLock_);
    // The device image is created once and kept for later snapshots. If creation fails, result
    // stays -1 and the read counts as failed.
    if (!deviceFrame_) deviceFrame_ = device.CreateImage();
    if (deviceFrame_) result = device.GetFullFrame(*deviceFrame_);
    context_.MarkDuration(MillisecondsSince(getStart),
                          "10.01.02 FreezeFullFrame1_Device.GetImage end");
  }

  if (board) {
    // The flash is ready again: the preview's exposure goes back.
    const int light = LightBrightnessSetting();
    const auto brightness =
        static_cast<std::uint8_t>(light >= 1 ? std::min(light, 255) : kDefaultFlashBrightness);
    const camera::i2c_led::LedBoard flash = FlashController(brightness);
    // The preview brightness is sent again only when the flash board reports itself usable.
    if (camera::i2c_led::FlashUsable(device, flash) == 1) CamSendBrightness(true, false);
  }

  ++state.SnapshotCounter;
  const int readMs = MillisecondsSince(readStart);
  context_.AddTimeStep(510, "FreezeFullFrame_GetImageFromDevice", readMs);
  {
    platform::MutexLocker lock(state.StatusLock);
    state.ServiceStatus.SnapshotValues[0] = readMs;
  }
  diag::DriverLogTimerStop("TDFDeviceImageGet");
  diag::FreezeTimeMeasurement::StopPhase(1);
  diag::DriverLogTimerWrite("TDFDeviceImageGet", "7750::FreezeFullFrame DFDeviceImageGet");
  context_.LogTextValue(result, "FreezeFullFrame 5 - DFDeviceImageGet error=");
  cameraLock.unlock();
  // A failed read beeps, counts in failedReads_ and clears the snapshot flag. A good read leaves
  // the flag set and marks frameRead_.
  if (result != 0) {
    platform::Beep(1000, 100);
    ++failedReads_;
    state.SnapshotActive = false;
    ReportEnd(970);
    return false;
  }
  frameRead_ = true;
  ReportEnd(970);
  return true;
}

void SnapshotCamera::DecideFlash() {
  camera::Device& device = GetDevice();
  const int light = LightBrightnessSetting();
  const auto brightness =
      static_cast<std::uint8_t>(light >= 1 ? std::min(light, 255) : kDefaultFlashBrightness);
  camera::i2c_led::LedBoard flash = FlashController(brightness);

  camera::i2c_led::ExternalPower(device, flash);
  camera::i2c_led::ExternalPower(device, flash);
  int error = 0;
  // A failed status read is only logged, and the decision goes on.
  if (camera::i2c_led::GetStatusValue(device, 21, error) < 0) {
    context_.LogText("UseFlash: FAIL reading settings: " + std::to_string(error));
  }

  int use = camera::i2c_led::FlashUsable(device, flash);
  if (use >= 1) {
    ++flashSuccesses_;
    flashRefusals_ = 0;
  } else {
    // After a flash has worked, a board that briefly says "not ready" is overruled twice.
    if (flashSuccesses_ >= 1 && flashRefusals_ < 2) {
      context_.LogText("UseFlash overwrite");
      use = 1;
    }
    // Worked through: after a success the first refusal (count 0) and the second (count 1) become
    // use 1, while the third (count 2) stays a refusal. Any success resets the count.
    ++flashRefusals_;
  }
  const int power = camera::i2c_led::ExternalPower(device, flash);
  if (use < 0) context_.LogText("UseFlash: " + std::to_string(use));

  // DisableFlash returns here, after the counts above were already updated.
  if (context_.GetSettingInt("DisableFlash", 0) != 0) return;

  // The flash fires only when use is exactly 1, the LED state is 1 and external power reports 1. A
  // use of 2 counts as a success but does not fire.
  if (use == 1 && ledState_ == 1 && power == 1) {
    // Board settings override the duration and standby brightness of this local flash description
    // only.
    TakeByteSetting(context_, "FlashDuration", flash.flashDuration);
    TakeByteSetting(context_, "FlashStandbyBrightness", flash.standbyBrightness);
    camera::i2c_led::SetStandbyLight(device, flash, laserWish_ != 0);
    const int trigger = camera::i2c_led::TriggerFlash(device, flash);
    int firstError = 0;
    int secondError = 0;
    // The two status reads 50 ms apart are only logged.
    const int first = camera::i2c_led::GetStatusValue(device, 21, firstError);
    SleepMs(50);
    const int second = camera::i2c_led::GetStatusValue(device, 21, secondError);
    context_.LogText("UseFlash: FLASHNOW [ " + std::to_string(first) + " " +
                     std::to_string(second) + " ]_error = " + std::to_string(trigger));

    const std::int64_t start = platform::PerformanceCounter();
    if (NewBrightnessMode()) {
      CamSendBrightness(true, true);
      SleepMs(50);
      // One frame with the new exposure is dropped, so the full frame is the first lit one.
      if (auto preview = device.CreateImage()) device.GetPreview(*preview);
    } else {
      SleepMs(50);
      WriteFlashExposure();
    }
    // Either path waits at least 150 ms from start: a 60 ms path sleeps another 90.
    const int waited = MillisecondsSince(start);
    if (waited < 150) SleepMs(150 - waited);
    return;
  }
  std::string line = "UseFlash: no flash !!! _useflash=" + std::to_string(use) +
                     ", _external_power=" + std::to_string(power) + ", m_LEDStateSZ";
  line += static_cast<char>(ledState_.load());
  context_.LogText(line);
}

void SnapshotCamera::PlaySnapshotSound() {
  // Only a snapshot with a non-zero type plays the sound.
  if (!soundFlag_) return;
  const auto file = platform::ExecutableDir() / "snapshot.wav";
  // Failures are logged once per cause and never stop the snapshot.
  switch (platform::PlaySoundAsync(file)) {
    case platform::SoundResult::kStarted:
      break;
    case platform::SoundResult::kNoFile:
      if (!soundFileMissingLogged.exchange(true)) {
        context_.LogText("snapshot sound not played: no file " + file.string());
      }
      break;
    case platform::SoundResult::kNoPlayer:
      if (!soundPlayerMissingLogged.exchange(true)) {
        context_.LogText("snapshot sound not played: no sound player installed");
      }
      break;
  }
}

}  // namespace capture
