// The 7750's preview processing: detection on the corrected preview, its events and status, the
// brightness correction and contrast boost, the colour, grey and black-and-white previews (and
// the large ones in fast mode), the brightness loops and the hand-over to the publishers.
//
// Runs on the acquire thread.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/CCam_7750.h"
#include "camera/brightness.h"
#include "camera/monitor_handoff.h"
#include "camera/multi_detect_handoff.h"
#include "camera/multi_detect_overlay.h"
#include "camera/preview_pictures.h"
#include "camera/white_balance.h"
#include "core/DriverContext.h"
#include "core/PublisherSet.h"
#include "core/preview_sections.h"
#include "core/text_filter.h"
#include "ovgraphic/ovgraphic.h"
#include "platform/paths.h"
#include "preview_images.h"

namespace camera {

namespace {

// The first processed frame of the process reports nothing new, whatever the detector says.
std::atomic<bool> gFirstProcessedFrame{true};

// The status history is only merged over its newest entries; more is never read.
constexpr std::size_t kStatusHistoryLimit = core::kStatusHistoryDepth;

// Copies a BGR picture into rows padded to 4 bytes.
void CopyPadded(const cv::Mat& bgr, std::vector<std::uint8_t>& out) {
  const std::size_t stride = core::PaddedStride(bgr.cols, 3);
  out.assign(stride * static_cast<std::size_t>(bgr.rows), 0);
  const std::size_t row = static_cast<std::size_t>(bgr.cols) * 3;
  for (int y = 0; y < bgr.rows; ++y) std::memcpy(out.data() + stride * y, bgr.ptr(y), row);
}

// A picture in rows padded to 4 bytes, as the publishers take it, over the buffer (sized here;
// the padding stays zero).
cv::Mat PaddedView(cv::Size size, std::vector<std::uint8_t>& buffer) {
  const std::size_t stride = core::PaddedStride(size.width, 3);
  const std::size_t bytes = stride * static_cast<std::size_t>(size.height);
  if (buffer.size() != bytes) buffer.assign(bytes, 0);
  return cv::Mat(size, CV_8UC3, buffer.data(), stride);
}

// Grey in all three channels by the publishers' weights.
void GrayInPlace(cv::Mat& bgr) {
  for (int y = 0; y < bgr.rows; ++y) core::ConvertToGray(bgr.ptr(y), bgr.cols, 1, bgr.step);
}

bool FastBinarize(OVGHandle binarizer, cv::Mat& bgr) {
  WrappedImage image(bgr, kOVGLayoutBGR);
  return image.Get() != 0 && binarizer != 0 &&
         OVGraphicFastBinarizeImage(binarizer, image.Get()) == 0;
}

preview::Corners ReadCorners(OVGHandle detector) {
  int (*get[4])(OVGHandle, int*, int*) = {
      OVGraphicDetectObjectGetObjectPoint1, OVGraphicDetectObjectGetObjectPoint2,
      OVGraphicDetectObjectGetObjectPoint3, OVGraphicDetectObjectGetObjectPoint4};
  preview::Corners corners{};
  for (int i = 0; i < 4; ++i) {
    int x = 0, y = 0;
    if (get[i](detector, &x, &y) != 0) x = y = 0;
    corners[i] = {x, y};
  }
  return corners;
}

}  // namespace

// Returns false when the grab failed, a suspend is pending or the frame counter has not moved
// since the last call, and true otherwise, even when nothing was published. The secondary
// processing runs on every frame while a client plays and otherwise only when the counter is a
// multiple of three, e.g. frames 3, 6 and 9 but not 4 or 5.
bool CCam_7750::_DoProcessRawFrame(int frameStatus) {
  core::DriverContext& state = context_;
  if (frameStatus != 0 || state.SuspendRequested) return false;
  const std::int32_t frame = frameCounter_;
  // After an idle return nothing new was grabbed, and the bitmap has been processed already
  // (the processing changes it in place).
  if (frame == lastPublishedFrame_) return false;
  // Recorded before any processing, so a repeated call with the same counter leaves at the check
  // above and the in-place changes are never applied twice.
  lastPublishedFrame_ = frame;
  context_.LogText("_DoProcessRawFrame");

  bool processed = false;
  if (state.PlayingClientCount > 0 || frame % 3 == 0) {
    cv::Mat picture = BitmapView(previewBitmap_.Get());
    if (!picture.empty()) {
      context_.MarkTime("02.01 DoProcessRawFrame_SecondaryPreviewProcess start");
      SecondaryPreviewProcess(picture, GetBrightness());
      context_.MarkTime("02.01 DoProcessRawFrame_SecondaryPreviewProcess end");
      processed = true;
    }
  }

  // Cleared every frame so that large buffers from an earlier fast-mode frame are not published
  // when fast mode is off or its bitmap is empty.
  largePicturesReady_ = false;
  if (state.CommandFastMode) {
    cv::Mat large = BitmapView(fastModeBitmap_.Get());
    if (!large.empty()) {
      sharpener_.Apply(large, 6, 9, 71);
      if (context_.GetSettingInt("DrawAutoSelectionOnLargePreview", 1) == 1) {
        DrawAutoSelectionOnLargePreview(large);
      }
      // The order matters because each step rewrites the large bitmap in place: colour is copied
      // before the grey conversion, and grey is copied before binarizing, so the fast-mode bitmap
      // ends up black and white.
      CopyPadded(large, largeColour_);
      GrayInPlace(large);
      CopyPadded(large, largeGray_);
      FastBinarize(binarizer_.Get(), large);
      CopyPadded(large, largeBlackWhite_);
      largePicturesReady_ = true;
    }
  }

  int brightness = 0;
  // In the new mode the published brightness is the loop's target; in the old mode it is the
  // current value, and the status comes from the histogram step.
  if (NewBrightnessMode()) {
    const int before = brightnessStep_;
    brightnessStatus_ = WhitePointLoopStep(previewWhitePoint_);
    // A new exposure reaches the sensor only after the frame in flight, which still shows the
    // old one: judging that frame would count the same error twice and overshoot.
    if (brightnessStep_ != before) SetBrightnessHoldOff(1);
    brightness = state.BrightnessTarget;
  } else {
    brightness = GetBrightness();
    brightnessStatus_ = OldModeBrightnessStep();
  }

  // The monitor draws the histograms of this frame before the buffers swap.
  if (state.MonitorVisible) HandHistogramsToMonitor(*this);

  // Once the frame has been consumed the result is true even if it cannot be published, because
  // the counter check above already marks it as handled.
  auto publishers = state.Publishers.Get();
  if (!publishers || !processed) return true;
  const cv::Mat bitmap = BitmapView(previewBitmap_.Get());
  core::PreviewFrameSet set;
  set.colour = colourPicture_.data();
  set.gray = grayPicture_.data();
  set.blackWhite = blackWhitePicture_.data();
  // The size given is the byte size of the padded colour buffer, while width and height are pixel
  // counts taken from the bitmap itself.
  set.pictureSize = colourPicture_.size();
  set.width = bitmap.cols;
  set.height = bitmap.rows;
  set.landscape = IsLandscapeSensorModel(camType_) == 1;
  set.quality = context_.GetSettingInt("PreviewQuality", 20);
  set.autoCrop = static_cast<const std::uint8_t*>(AutoCropInfo());
  set.frameId = frame;
  set.brightness = brightness;
  set.brightnessStatus = brightnessStatus_;
  // The large fields are set only when this frame made them; otherwise the set keeps its defaults.
  if (largePicturesReady_) {
    set.largeColour = largeColour_.data();
    set.largeGray = largeGray_.data();
    set.largeBlackWhite = largeBlackWhite_.data();
    set.largeSize = largeColour_.size();
  }
  publishers->PublishFrame(set);
  return true;
}

// Auto brightness asks the library for a suggestion on even frames only. The suggestion is preset
// to 100, and a value of 100 is never applied, so it acts as no change. The result is 0 when auto
// is off, when the histogram handle is missing, when the status query fails or when it reports 0;
// any other status gives -1.
int CCam_7750::OldModeBrightnessStep() {
  core::DriverContext& state = context_;
  const OVGHandle histogram = histograms_[0].Get();
  if (state.BrightnessAuto && frameCounter_ % 2 == 0 && histogram != 0) {
    int suggestion = 100;
    if (OVGraphicHistogramGetBrightnessSuggestion(histogram, camType_, brightnessStep_,
                                                  &suggestion) == 0 &&
        suggestion != 100) {
      SetBrightness(suggestion);
    }
  }
  if (!state.BrightnessAuto) return 0;
  int status = 0;
  if (histogram == 0 || OVGraphicHistogramGetStatusBrightness(histogram, &status) != 0) return 0;
  return status == 0 ? 0 : -1;
}

// Keeps the detector only if it exists and reports the same orientation as the sensor model; the
// size is not compared. Otherwise the detector and binarizer are both freed before new ones are
// made at the given size. If a creation fails its handle stays empty, and the secondary processing
// then stops at its null-detector check.
void CCam_7750::EnsureDetectorOrientation(int width, int height) {
  const bool landscape = IsLandscapeSensorModel(camType_) == 1;
  int reported = -1;
  if (detector_ && OVGraphicDetectObjectIsLandscapeFormat(detector_.Get(), &reported) == 0 &&
      (reported == 1) == landscape) {
    return;
  }
  OVGHandle detector = 0, binarizer = 0;
  detector_.Reset();
  binarizer_.Reset();
  if (OVGraphicDetectObjectCreate(&detector, width, height) == 0) {
    detector_ = ImagingHandle(detector, OVGraphicDetectObjectFree);
    // The delay is held to 1..20, so a setting of 0 becomes 1 and 50 becomes 20.
    const int delay = std::clamp(context_.GetSettingInt("AutoDetectionDelay", 3), 1, 20);
    OVGraphicDetectObjectSetSameObjectCounterLimit(detector, delay);
  }
  if (OVGraphicFastBinarizeCreate(&binarizer, width, height) == 0) {
    binarizer_ = ImagingHandle(binarizer, OVGraphicFastBinarizeFree);
  }
}

void CCam_7750::SecondaryPreviewProcess(cv::Mat& picture, int brightness) {
  core::DriverContext& state = context_;
  context_.LogText("SecondaryPreviewProcess start");
  // The auto-crop block is cleared before detection, so a frame that stops early publishes no
  // corners from an earlier frame.
  if (void* autoCrop = AutoCropInfo()) std::memset(autoCrop, 0, core::kAutoCropBlockSize);

  const int type = camType_;
  const bool landscape = IsLandscapeSensorModel(type) == 1;
  EnsureDetectorOrientation(picture.cols, picture.rows);
  const OVGHandle detector = detector_.Get();
  if (detector == 0) return;

  // The settings overwrite the null object on every frame until a client override sets the flag;
  // nothing here clears that flag again. Landscape models default to 193 by 75 and portrait models
  // to 273 by 107, both with a tolerance of 20.
  if (!state.NullObjectOverride) {
    if (landscape) {
      OVGraphicDetectObjectSetNullObject(detector, context_.GetSettingInt("NullObjWidth_A3", 193),
                                         context_.GetSettingInt("NullObjHeight_A3", 75),
                                         context_.GetSettingInt("NullObjTolerance_A3", 20));
    } else {
      OVGraphicDetectObjectSetNullObject(detector, context_.GetSettingInt("NullObjWidth_A4", 273),
                                         context_.GetSettingInt("NullObjHeight_A4", 107),
                                         context_.GetSettingInt("NullObjTolerance_A4", 20));
    }
  }

  const CustomSettings custom = GetCustomSettings();
  const int ledOn = ledState_ != 0 ? 1 : 0;
  // The board mode is 2 for a nonzero EPROM camera type and 0 otherwise, while the matrix below
  // takes the same test as 1 or 0.
  const int boardMode = custom.EpromCamType >= 1 ? 2 : 0;
  // The correction object is recreated when it is missing or the picture size changes. The size is
  // stored only after a successful creation, so a failed creation is retried on the next frame.
  if (!brightnessCorrection_ || correctionSize_ != picture.size()) {
    OVGHandle correction = 0;
    brightnessCorrection_.Reset();
    if (OVGraphicBrightnessCorrectionCreate(&correction) == 0) {
      brightnessCorrection_ = ImagingHandle(correction, OVGraphicBrightnessCorrectionFree);
      OVGraphicBrightnessCorrectionInitCor(correction, picture.cols, picture.rows);
      correctionSize_ = picture.size();
    }
  }
  const OVGHandle correction = brightnessCorrection_.Get();
  context_.MarkTime("02.01.01 DoProcessRawFrame_SecondaryPreviewProcess_InitBrightnessCorrection");
  OVGraphicBrightnessCorrectionInitMatrix2(correction, type, ledOn, custom.PrimeLight >= 1 ? 1 : 0,
                                           custom.EpromCamType >= 1 ? 1 : 0);

  context_.MarkTime("02.01.02 DoProcessRawFrame_SecondaryPreviewProcess_PrepareObjectDetection");
  const std::string folder = DebugImageFolder();
  WrappedImage pictureImage(picture, kOVGLayoutBGR, folder);
  // The detection's working copy and the picture get the same brightness correction and differ
  // only in the spread: unless the old mode's adaptation scales the copy first, the gain is
  // applied and the paper white measured once, on the picture, and the copy is spread from it.
  const bool sharedCorrection = NewBrightnessMode();
  // -1 means the picture has not yet been spread together with the copy; the final correction step
  // tests this.
  int paperWhite = -1;
  cv::Mat& working = working_;
  // create keeps the existing buffer when size and type already match, so the working copy is not
  // reallocated every frame.
  working.create(picture.size(), picture.type());
  WrappedImage workingImage(working, kOVGLayoutBGR, folder);
  // In the shared path the corrected picture is spread into the working copy and in place in one
  // call. If measuring the paper white or spreading fails, the copy falls back to the corrected,
  // unspread picture, and the picture is spread again later.
  if (sharedCorrection) {
    OVGraphicImageWriteDebugBitmap(pictureImage.Get(), 71, 0);
    OVGraphicBrightnessCorrectionImage2(correction, pictureImage.Get(), brightness, ledOn,
                                        boardMode);
    // The picture's own spread (factor 0, below) needs nothing the detection finds: it is
    // made in the same pass as the copy's.
    OVGraphicBrightnessCorrectionSetSpreadFactor(correction, 0);
    if (OVGraphicBrightnessPaperWhite(pictureImage.Get(), &paperWhite) != 0 ||
        OVGraphicBrightnessSpreadImageToAndInPlace(correction, pictureImage.Get(),
                                                   workingImage.Get(), 20, 255, paperWhite) != 0) {
      paperWhite = -1;
      picture.copyTo(working);
    }
  } else {
    picture.copyTo(working);
    // When the file yields a result whose first value is at least 1, the copy is scaled by its
    // fourth value in percent. For example, 90 gives 0.9, and convertTo saturates at 255.
    const auto adaption =
        brightness::ReadAdaptationFile(platform::ServiceDataDir() / "brightness_adaption.txt", {4});
    if (adaption && (*adaption)[0] >= 1) working.convertTo(working, -1, (*adaption)[3] / 100.0);
    OVGraphicImageWriteDebugBitmap(workingImage.Get(), 71, 0);
    OVGraphicBrightnessCorrectionImage2(correction, workingImage.Get(), brightness, ledOn,
                                        boardMode);
    OVGraphicBrightnessCorrectionSetSpreadFactor(correction, 20);
    OVGraphicBrightnessSpreadImage(correction, workingImage.Get(), 255);
  }

  // Detector options a client sent in its command record apply once.
  core::VidoraServiceCommand command;
  // The record is copied out whole, and its one-shot fields are reset in the stored record, so the
  // client's values reach the detector on this frame only. The pause object is reset only when all
  // three of its values are given, whereas the start line and sensibility are always reset.
  state.ServiceCommand.Update([&command](core::VidoraServiceCommand& record) {
    command = record;
    if (record.AutoCropPauseObjWidth >= 0 && record.AutoCropPauseObjHeight >= 0 &&
        record.AutoCropPauseObjTolerance >= 0) {
      record.AutoCropPauseObjWidth = record.AutoCropPauseObjHeight =
          record.AutoCropPauseObjTolerance = -1;
    }
    record.AutoCropStartLineTop = -1;
    record.AutoCropSensibility = -1;
  });
  // Setting the override flag stops the per-frame settings above from replacing the client's null
  // object on later frames.
  if (command.AutoCropPauseObjWidth >= 0 && command.AutoCropPauseObjHeight >= 0 &&
      command.AutoCropPauseObjTolerance >= 0) {
    OVGraphicDetectObjectSetNullObject(detector, command.AutoCropPauseObjWidth,
                                       command.AutoCropPauseObjHeight,
                                       command.AutoCropPauseObjTolerance);
    state.NullObjectOverride = true;
  }
  if (command.AutoCropStartLineTop >= 0) {
    OVGraphicDetectObjectSetStartLineTop(detector, command.AutoCropStartLineTop);
  }
  if (command.AutoCropSensibility >= 0) {
    OVGraphicDetectObjectSetSameObjectCounterLimit(detector, command.AutoCropSensibility);
  }
  // These run after the client's sensibility, so any repeats setting of 0 or more replaces the
  // client's limit on every frame; 0 is taken as 1, and the default of -1 leaves the limit
  // unchanged.
  OVGraphicDetectObjectSetObjectTolerance(
      detector, context_.GetSettingInt("AdvObjDetection_CornerPositionTolerance", 10));
  const int repeats = context_.GetSettingInt("AdvObjDetection_NumberOfSolidRepeats", -1);
  if (repeats >= 1) OVGraphicDetectObjectSetSameObjectCounterLimit(detector, repeats);
  if (repeats == 0) OVGraphicDetectObjectSetSameObjectCounterLimit(detector, 1);

  context_.MarkTime("02.01.03 DoProcessRawFrame_SecondaryPreviewProcess_ObjectDetection");
  // Detection works on the corrected copy, so the picture is left free for its own spread and the
  // contrast filter.
  OVGraphicDetectObjectAnalyse(detector, workingImage.Get());
  OVGraphicImageWriteDebugBitmap(workingImage.Get(), 72, 0);
  const preview::Corners corners = ReadCorners(detector);
  const int advanced = context_.GetSettingInt("AdvancedMode", -1);
  OVGraphicDetectObjectSetAdvancedObjectMode(detector, advanced == -1 ? 0 : advanced);
  int result = -2, activity = 0;
  // A failed query leaves -2, which the mapping below treats like 0.
  if (OVGraphicDetectObjectCheckForNewObject(detector, &result, &activity) != 0) result = -2;
  if (activity >= 1) RetriggerLaser();
  int objectCount = 0, validCorners = 0, limit = 0;
  double angle = 0;
  OVGraphicDetectObjectGetDetectedObjectCount(detector, &objectCount);
  OVGraphicDetectObjectGetValidCornerCount(detector, &validCorners);
  OVGraphicDetectObjectGetAngle(detector, &angle);
  OVGraphicDetectObjectGetSameObjectCounterLimit(detector, &limit);
  // The exchange returns true only on the first call in the process, so that frame and any frame
  // with fewer than two objects report 0.
  if (gFirstProcessedFrame.exchange(false) || objectCount < 2) result = 0;

  // Values other than -2, -1, 0 and 1 leave the null object mark as it was on the previous frame.
  if (result == -1) {
    measuredResolution_ = preview::NullObjectResolution(corners);
    nullObjectMark_ = true;
  } else if (result == 1) {
    nullObjectMark_ = true;
  } else if (result == 0 || result == -2) {
    nullObjectMark_ = false;
  }

  int validFrame = 0;
  OVGraphicDetectObjectIsValidFrame(detector, &validFrame);
  std::array<int, 4> pointValid{};
  for (int i = 0; i < 4; ++i) {
    // Points are numbered 1 to 4 by the library, and a failed query is reported as -1.
    if (OVGraphicDetectObjectPointIsValid(detector, i + 1, &pointValid[i]) != 0) pointValid[i] = -1;
  }
  // A white balance sample is taken only from a frame in which the null object shape, the frame
  // and all four points are valid and the setting is on.
  if (preview::HasNullObjectShape(corners) && validFrame == 1 &&
      std::all_of(pointValid.begin(), pointValid.end(), [](int v) { return v == 1; }) &&
      context_.GetSettingInt("AlternativeWhiteBalance", 0) == 1) {
    const cv::Mat raw = RawCopy();
    if (!raw.empty()) WhiteBalanceHistory::Process().Append(white_balance::BayerFactors(raw));
  }
  // When the corners span too little, the validity is cleared, but the corners themselves are
  // still reported in the status.
  if (!preview::SpansEnough(corners)) {
    validFrame = 0;
    pointValid = {0, 0, 0, 0};
  }

  HandleMultiDetection(working, command.MultiSelection);

  {
    // The status is written under its lock, and the history lock is taken inside it, so the lock
    // order is status before history. The history keeps only the newest entries up to the limit.
    platform::MutexLocker lock(state.StatusLock);
    core::VidoraServiceStatus& status = state.ServiceStatus;
    status.Corner1X = corners[0].x;
    status.Corner1Y = corners[0].y;
    status.Corner2X = corners[1].x;
    status.Corner2Y = corners[1].y;
    status.Corner3X = corners[2].x;
    status.Corner3Y = corners[2].y;
    status.Corner4X = corners[3].x;
    status.Corner4Y = corners[3].y;
    status.DetectionState = result;
    status.DetectedObjectCount = objectCount;
    status.ValidCornerCount = validCorners;
    // The angle is stored in thousandths and truncated toward zero, so 1.2345 becomes 1234.
    status.ObjectAngle = static_cast<std::int32_t>(angle * 1000);
    status.SameObjectCounterLimit = limit;
    status.DetectionFlag = nullObjectMark_ ? 1 : 0;
    status.ValidFrame = validFrame;
    status.Corner1Valid = pointValid[0];
    status.Corner2Valid = pointValid[1];
    status.Corner3Valid = pointValid[2];
    status.Corner4Valid = pointValid[3];
    const core::VidoraServiceStatus copy = status;
    platform::MutexLocker history(state.ResultQueueLock);
    state.StatusHistory.push_back(copy);
    while (state.StatusHistory.size() > kStatusHistoryLimit) state.StatusHistory.pop_front();
  }

  context_.MarkTime("02.01.04 DoProcessRawFrame_SecondaryPreviewProcess_BrightnessCorrection");
  // Where the picture shares its correction with the copy, it was spread together with it.
  if (!sharedCorrection || paperWhite < 0) {
    OVGraphicBrightnessCorrectionSetSpreadFactor(correction, 0);
    if (!sharedCorrection) {
      OVGraphicBrightnessCorrectionImage2(correction, pictureImage.Get(), brightness, ledOn,
                                          boardMode);
    }
    OVGraphicBrightnessSpreadImage(correction, pictureImage.Get(), 255);
  }
  OVGraphicImageWriteDebugBitmap(pictureImage.Get(), 73, 0);

  context_.MarkTime("02.01.05 DoProcessRawFrame_SecondaryPreviewProcess_ContrastBoost");
  ContrastBoost(picture, command.Filter < 0 ? 0 : command.Filter);

  context_.MarkTime("02.01.06 DoProcessRawFrame_SecondaryPreviewProcess_ColorMultiplierSharedMem");
  // The colour preview is made where it is published from; the overlays stay off the bitmap.
  cv::Mat clone = PaddedView(picture.size(), colourPicture_);
  picture.copyTo(clone);
  if (!folder.empty()) {
    platform::EnsureDir(std::filesystem::path(folder) / "DebugImages");
    cv::imwrite((std::filesystem::path(folder) / "DebugImages" / "74_.png").string(), clone);
  }
  if (command.MultiSelection == 1) {
    auto& handOff = multiDetect_;
    platform::MutexLocker lock(handOff.lock);
    DrawMultiDetectOverlay(clone, handOff.rejected, handOff.manyCorners,
                           handOff.parameters.largeFormat);
  }
  if (!state.SnapshotActive) {
    // The gain box is drawn only when the setting is on and both the gain and the exposure have
    // been seen; the gain is printed in hexadecimal.
    if (context_.GetSettingInt("ShowGainAndShutterWidth", 0) == 1 && lastGain_ != -1 &&
        lastExposure_ != -1) {
      cv::rectangle(clone, cv::Point(0, 0), cv::Point(320, 50), cv::Scalar(200, 200, 200),
                    cv::FILLED);
      char text[96];
      std::snprintf(text, sizeof text, "Brightness = %02d Gain = %04X ShutterWidth = %04d",
                    lastStep_.load(), lastGain_.load(), lastExposure_.load());
      cv::putText(clone, text, cv::Point(10, 30), cv::FONT_HERSHEY_SIMPLEX, 0.35,
                  cv::Scalar(60, 60, 60), 1);
    }
    if (context_.GetSettingInt("ForceBrightnessRefresh", 0) == 1) CamSendBrightness(true, false);
  }

  PublishPreviews(clone);
  context_.LogText("SecondaryPreviewProcess end");
}

// The grey and black-and-white buffers are sized to the colour picture before grayPreviews_ fills
// them. In standby the overlay image is loaded once and then kept, and each of the three buffers
// is dimmed and drawn on, so the published buffers carry it.
void CCam_7750::PublishPreviews(cv::Mat& colour) {
  cv::Mat gray = PaddedView(colour.size(), grayPicture_);
  cv::Mat blackWhite = PaddedView(colour.size(), blackWhitePicture_);
  grayPreviews_.Make(colour, binarizer_.Get(), gray, blackWhite);
  if (laserAutoOff_) {
    if (!standby_) {
      standby_ =
          std::make_unique<preview::StandbyOverlay>(platform::ExecutableDir() / "standby.png");
    }
    for (cv::Mat* p : {&colour, &gray, &blackWhite}) {
      preview::DimForStandby(*p);
      standby_->Draw(*p);
    }
  }
}

// Contrast is read under the status lock, and values outside 0..100 skip the filter. An even block
// size is raised to the next odd value, so 24 becomes 25, and the second threshold setting is in
// tenths, so 180 gives 18.0. In fast mode the large bitmap is filtered here too, which happens
// before the raw frame step sharpens and copies it.
void CCam_7750::ContrastBoost(cv::Mat& picture, int filterMode) {
  core::DriverContext& state = context_;
  int contrast = -1;
  {
    platform::MutexLocker lock(state.StatusLock);
    contrast = state.ServiceStatus.Contrast;
  }
  if (contrast > 100 || contrast < 0) return;
  core::TextFilterParams params;
  params.scaleFactor = context_.GetSettingInt("Preview_AdaptiveScaleFactor", 2);
  params.contrast = contrast;
  params.blurring = false;
  params.filterMode = filterMode;
  int block = context_.GetSettingInt("Preview_AdaptiveThresholdParam1", 25);
  if (block % 2 == 0) ++block;
  params.blockSize = block;
  params.lowFactor = context_.GetSettingInt("Contrast_LowFactor", 18);
  params.highFactor = context_.GetSettingInt("Contrast_HighFactor", 25);
  params.lowOffset = context_.GetSettingInt("Contrast_LowOffset", 60);
  params.highOffset = context_.GetSettingInt("Contrast_HighOffset", 30);
  params.switchPoint1 = context_.GetSettingInt("Contrast_SwitchPoint1", 20);
  params.switchPoint2 = context_.GetSettingInt("Contrast_SwitchPoint2", 80);
  params.brightnessBoost = context_.GetSettingInt("AdaptiveThresholdBrightnessBoost", 65);
  params.offset = context_.GetSettingInt("Preview_AdaptiveThresholdParam2", 180) / 10.0;
  core::TextFilter(picture, params);
  if (state.CommandFastMode) {
    cv::Mat large = BitmapView(fastModeBitmap_.Get());
    if (!large.empty()) core::TextFilter(large, params);
  }
}

// MultiDetectRequest works as a hand-over: at 0 the working copy and parameters are stored and the
// request becomes 1; at 1 this thread waits 100 ms per frame; at 2 the results are taken and the
// request returns to 0. Any option other than 1 clears both the results and the request.
void CCam_7750::HandleMultiDetection(const cv::Mat& working, int option) {
  core::DriverContext& state = context_;
  auto& handOff = multiDetect_;
  if (option != 1) {
    {
      platform::MutexLocker lock(state.MultiDetectLock);
      state.MultiDetectResult.clear();
    }
    state.MultiDetectRequest = 0;
    return;
  }
  const int request = state.MultiDetectRequest;
  if (request == 0) {
    platform::MutexLocker lock(handOff.lock);
    handOff.input = working.clone();
    MultiDetectParameters& p = handOff.parameters;
    p.largeFormat = IsLandscapeSensorModel(camType_) == 1;
    p.filterMethod = context_.GetSettingInt("FindSquaresFilterMethod", 0);
    p.threshold = context_.GetSettingInt("FindSquaresThresh", 110);
    p.levels = context_.GetSettingInt("FindSquaresN", 30);
    const int minimum = context_.GetSettingInt("FindSquaresMinSize", 18000);
    // Portrait models need a larger area, so 18000 becomes 25200.
    p.minimumArea = p.largeFormat ? minimum : static_cast<int>(minimum * 1.4);
    p.maxCosine = context_.GetSettingInt("FindSquaresMaxCos", 5);
    p.approximationAccuracy = context_.GetSettingInt("FindSquaresApproxAccuracy", 2);
    p.drawErrorSquares = context_.GetSettingInt("FindSquaresDrawErrorSquares", 0) == 1;
    p.writeDebugImages = context_.GetSettingInt("FindSquaresWriteDebugImages", 0) == 1;
    state.MultiDetectRequest = 1;
  } else if (request == 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } else if (request == 2) {
    std::vector<core::Quadrilateral> results;
    {
      platform::MutexLocker lock(handOff.lock);
      // The results are copied under the hand-over lock and published under the other lock, so the
      // two locks are never held together.
      results = handOff.threadResult;
    }
    platform::MutexLocker lock(state.MultiDetectLock);
    state.MultiDetectResult = std::move(results);
    state.MultiDetectRequest = 0;
  }
}

void CCam_7750::DrawAutoSelectionOnLargePreview(cv::Mat& large) {
  // The corners come from the detector's last analysis and their validity from the status, which
  // can differ from the detector after the spread check.
  const preview::Corners corners = ReadCorners(detector_.Get());
  std::array<int, 4> valid{};
  {
    platform::MutexLocker lock(context_.StatusLock);
    valid = {context_.ServiceStatus.Corner1Valid, context_.ServiceStatus.Corner2Valid,
             context_.ServiceStatus.Corner3Valid, context_.ServiceStatus.Corner4Valid};
  }
  preview::DrawAutoSelection(large, corners, valid);
}

}  // namespace camera
