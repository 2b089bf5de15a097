// Snapshot phase 3 (the pre-processing, the secondary processing and the records around it)
// and the release of the published snapshot.
//
// Runs on a client thread after phase 2; works on memory only.
#include <opencv2/imgproc.hpp>

#include "camera/CameraTypes.h"
#include "capture/SecondaryFullFrameProcess.h"
#include "capture/SnapshotCamera.h"
#include "core/PublisherSet.h"
#include "diagnostics/FreezeTimeMeasurement.h"
#include "diagnostics/driver_log.h"
#include "platform/clock.h"
#include "snapshot_common.h"

namespace capture {

bool SnapshotCamera::Phase3() {
  core::DriverContext& state = context_;
  ReportBegin(990);
  if (context_.GetSettingInt("SkipProcessingFullImage", 0) != 0) {
    ++snapshotCounter_;
    state.SnapshotActive = false;
  } else {
    diag::FreezeTimeMeasurement::StopPhase(2);
    diag::DriverLogTimerStop("Bild_gemacht");
    context_.LogText("FreezeFullFrame 7");
    diag::FreezeTimeMeasurement::StartPhase(3);

    SecondaryFullFrameInputs inputs;
    inputs.command = state.SnapshotCommand.Get();
    {
      platform::MutexLocker lock(state.StatusLock);
      inputs.snapshotStatus = state.SnapshotStatus;
    }
    const camera::CustomSettings custom = GetCustomSettings();
    inputs.model = camType_;
    inputs.family = GetProductId();
    inputs.brightness = BrightnessStep();
    inputs.ledOn = ledState_ == 1;
    inputs.camType = custom.EpromCamType;
    inputs.primeLight = custom.PrimeLight;
    inputs.lensVersion = custom.dataVersion == 1 ? custom.LensVersion : 1;
    inputs.numericSerial = GetSerialNumber();
    inputs.passholder = state.PassholderActive;
    inputs.measuredDpi = MeasuredResolution() > 0.0 ? MeasuredResolution() : -1.0;
    inputs.debugFolder = DebugImageFolder();

    {
      platform::MutexLocker lock(imageLock_);
      if (fullImage_ && !fullPixels_.empty()) {
        std::int64_t step = platform::PerformanceCounter();
        if (camera::IsSModel(camType_) == 1) {
          cv::blur(fullPixels_, fullPixels_, cv::Size(2, 2));
        }
        AddStep(700, "FreezeFullFrame_PreProcessImage", step);

        step = platform::PerformanceCounter();
        context_.MarkTime("10.03.01 FreezeFullFrame3_SecondaryFullFrameProcess start");
        // The processing changes the pixels in place and may free them once no step reads
        // them, which keeps them out of the image processor's peak (at 400 dpi its delivered
        // picture does not fit in them); then the next snapshot makes them afresh.
        cv::Mat image = std::move(fullPixels_);
        inputs.releaseImage = true;
        SecondaryFullFrameProcess(context_, image, inputs, secondary_, barcodes_, markers_);
        if (image.empty()) {
          fullImage_.Reset();
        } else {
          fullPixels_ = std::move(image);
        }
        const int processMs = MillisecondsSince(step);
        context_.MarkDuration(processMs, "10.03.01 FreezeFullFrame3_SecondaryFullFrameProcess end");
        context_.AddTimeStep(899, "FreezeFullFrame_SecondaryFullFrameProcess", processMs);
      } else {
        context_.LogText("FreezeFullFrame3: no full image");
      }
    }
    context_.LogText("FreezeFullFrame 12");
    ++snapshotCounter_;
    diag::FreezeTimeMeasurement::StopPhase(3);
    diag::DriverLogTimerWrite("Bild_gemacht", "7750::FreezeFullFrame Bild gemacht");
    freezeTimes_.StorePhaseDurations();
    state.SnapshotActive = false;
    context_.LogText("FreezeFullFrame end");
  }

  {
    platform::MutexLocker lock(imageLock_);
    fullImage_.Reset();
  }
  context_.AddTimeStep(900, "FreezeFullFrameExt_complete_time", MillisecondsSince(captureStart_));
  context_.FlushTimeSteps();
  ReportEnd(990);
  return true;
}

bool SnapshotCamera::ReleaseFullFrame() {
  context_.LogText("7750::ReleaseFullFrame");
  context_.LogText("ReleaseSharedMemory 1");
  if (auto publishers = context_.Publishers.Get()) publishers->ReleaseSnapshot();
  context_.LogText("ReleaseSharedMemory 2");
  return true;
}

}  // namespace capture
