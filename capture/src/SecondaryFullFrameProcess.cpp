// Phase 3 of a snapshot on the corrected full image, from the lightness boost to the published
// picture and the snapshot result.
#include "capture/SecondaryFullFrameProcess.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <malloc.h>
#include <opencv2/imgproc.hpp>

#include "camera/brightness.h"
#include "capture/CImgProcClass.h"
#include "capture/secondary_steps.h"
#include "core/DriverContext.h"
#include "core/text_filter.h"
#include "ovgraphic/ovgraphic.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace capture {
namespace {

using Clock = std::chrono::steady_clock;

// Snapshot slots of the live status record's timing table that phase 3 fills.
constexpr int kSlotFreeRotation = 7;
constexpr int kSlotBrightnessCorrection = 8;
constexpr int kSlotProcessImage = 9;
constexpr int kSlotProcessResult = 10;

constexpr std::int32_t kResultKindSnapshot = 8;
// The serial number from which cameras without the LED board are sharpened too.
constexpr std::int32_t kSharpenSerialFrom = 15'400'001;

int Milliseconds(Clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

bool LandscapeSensor(int model) { return model >= 7755 && model <= 7758; }

// One numbered step of the run log: its start mark now, its end mark with the duration.
class LabelledStep {
 public:
  LabelledStep(const core::DriverContext& context, std::string label)
      : context_(context), label_(std::move(label)), started_(Clock::now()) {
    context_.MarkTime(label_ + " start");
  }
  int End() {
    const int ms = Milliseconds(started_);
    context_.MarkDuration(ms, label_ + " end");
    return ms;
  }

 private:
  const core::DriverContext& context_;
  std::string label_;
  Clock::time_point started_;
};

// An event of the timing heartbeat around one step.
class TimingEvent {
 public:
  TimingEvent(core::TimingReporter& reporter, int code)
      : reporter_(reporter), code_(code), id_(reporter.BeginEvent(code)) {}
  ~TimingEvent() { reporter_.EndEvent(id_, code_); }
  TimingEvent(const TimingEvent&) = delete;
  TimingEvent& operator=(const TimingEvent&) = delete;

 private:
  core::TimingReporter& reporter_;
  int code_;
  std::string id_;
};

void SetTimingSlot(core::DriverContext& context, int slot, int value) {
  platform::MutexLocker lock(context.StatusLock);
  context.ServiceStatus.SnapshotValues[static_cast<std::size_t>(slot)] = value;
}

// An imaging-library image over the picture's pixels; freed with the object.
class WrappedImage {
 public:
  WrappedImage(cv::Mat& picture, const std::string& debugFolder) {
    if (OVGraphicImageCreate(&handle_, picture.cols, picture.rows,
                             static_cast<int>(picture.step[0]), 24, kOVGLayoutBGR, picture.data,
                             debugFolder.c_str()) != kOVGOk) {
      handle_ = 0;
    }
  }
  ~WrappedImage() {
    if (handle_ != 0) OVGraphicImageFree(handle_);
  }
  WrappedImage(const WrappedImage&) = delete;
  WrappedImage& operator=(const WrappedImage&) = delete;
  OVGHandle Get() const { return handle_; }

 private:
  OVGHandle handle_ = 0;
};

// The status record's corners, preview pixels to pixels of the image: P1 top-right, P2
// top-left, P3 bottom-left, P4 bottom-right.
std::array<cv::Point, 4> StatusCorners(const core::VidoraServiceStatus& status,
                                       const SecondaryFullFrameInputs& inputs, cv::Size image) {
  std::array<cv::Point, 4> corners = {
      cv::Point{status.Corner1X, status.Corner1Y}, cv::Point{status.Corner2X, status.Corner2Y},
      cv::Point{status.Corner3X, status.Corner3Y}, cv::Point{status.Corner4X, status.Corner4Y}};
  const bool landscape = LandscapeSensor(inputs.model);
  if (landscape && inputs.lensVersion < 2) {
    // The early landscape lenses placed the preview 4 pixels to the right of the full frame.
    for (auto& p : corners) p.x -= 4;
  }
  const int previewWidth = landscape ? CImgProcClass::kPreviewHeight : CImgProcClass::kPreviewWidth;
  const int previewHeight =
      landscape ? CImgProcClass::kPreviewWidth : CImgProcClass::kPreviewHeight;
  for (auto& p : corners) {
    p.x = std::max(0, p.x);
    p.y = std::max(0, p.y);
    // The detector works on the preview; the full image shows the same region larger.
    p.x = static_cast<int>(static_cast<long long>(p.x) * image.width / previewWidth);
    p.y = static_cast<int>(static_cast<long long>(p.y) * image.height / previewHeight);
  }
  return corners;
}

core::TextFilterParams SnapshotTextFilter(const core::DriverContext& context, int model,
                                          const core::VidoraServiceCommand& command) {
  const bool landscape = LandscapeSensor(model);
  core::TextFilterParams params;
  params.scaleFactor = context.GetSettingInt("Preview_AdaptiveScaleFactor", landscape ? 3 : 2);
  params.contrast = command.Contrast;
  params.blurring = true;
  params.filterMode = command.Filter;
  int block = context.GetSettingInt("Preview_AdaptiveThresholdParam1", landscape ? 31 : 41);
  if (block % 2 == 0) ++block;
  params.blockSize = block;
  params.lowFactor = context.GetSettingInt("Contrast_LowFactor", 18);
  params.highFactor = context.GetSettingInt("Contrast_HighFactor", 25);
  params.lowOffset = context.GetSettingInt("Contrast_LowOffset", 60);
  params.highOffset = context.GetSettingInt("Contrast_HighOffset", 30);
  params.switchPoint1 = context.GetSettingInt("Contrast_SwitchPoint1", 20);
  params.switchPoint2 = context.GetSettingInt("Contrast_SwitchPoint2", 80);
  params.brightnessBoost =
      context.GetSettingInt("AdaptiveThresholdBrightnessBoost", landscape ? 100 : 65);
  params.offset =
      context.GetSettingInt("Preview_AdaptiveThresholdParam2", landscape ? 60 : 120) / 10.0;
  return params;
}

const char* FilterRecordName(int filterMode) {
  if (filterMode == 3) return "FreezeFullFrame_Text+Grafik Filter + Contrast";
  if (filterMode == 1 || filterMode == 2) return "FreezeFullFrame_Text Filter + Contrast";
  return "FreezeFullFrame_No special Filter + Contrast";
}

// The pass-holder values of "pass.txt": target width and height, turn, sharpening mode, and
// the card's width and height in thousandths (the last two may be absent).
std::optional<PassholderLayout> ReadPassholderLayout() {
  const auto values =
      camera::brightness::ReadAdaptationFile(platform::ServiceDataDir() / "pass.txt", {4, 5, 6});
  if (!values) return std::nullopt;
  PassholderLayout layout;
  layout.targetWidth = (*values)[0];
  layout.targetHeight = (*values)[1];
  layout.turn = (*values)[2];
  layout.sharpenMode = (*values)[3];
  if (values->size() >= 6) {
    layout.cardWidth = (*values)[4];
    layout.cardHeight = (*values)[5];
  }
  return layout;
}

// The detected bounds of the document in image pixels.
cv::Rect DetectedBounds(const std::array<cv::Point, 4>& corners) {
  return cv::boundingRect(std::vector<cv::Point>(corners.begin(), corners.end()));
}

}  // namespace

void SecondaryFullFrameProcess(core::DriverContext& context, cv::Mat& image,
                               const SecondaryFullFrameInputs& inputs,
                               SecondaryFullFrameState& state,
                               const SnapshotBarcodeReader& barcodes,
                               const PassholderMarkerReader& markers) {
  if (image.empty() || image.type() != CV_8UC3) {
    VLOG(Capture, Error) << "phase 3 needs an 8-bit BGR full image; nothing published";
    context.LogText("SecondaryFullFrameProcess: no full image");
    return;
  }
  const core::VidoraServiceCommand& command = inputs.command;
  const core::VidoraServiceStatus& status = inputs.snapshotStatus;
  const bool passholder = inputs.passholder;
  const bool landscape = LandscapeSensor(inputs.model);
  const cv::Size imageSize = image.size();
  std::unique_ptr<core::TimingReporter> timing = context.MakeTimingReporter();

  // The barcode reader also gets the picture as it came: a grey copy (a third of the full
  // image's bytes) held until the codes are read. Not for the pass holder, whose card is cut
  // out after the reading.
  PictureBeforeProcessing before;
  if (barcodes && !passholder && (!barcodes.wanted || barcodes.wanted())) {
    cv::cvtColor(image, before.grey, cv::COLOR_BGR2GRAY);
  }

  // 1. Lightness boost.
  {
    TimingEvent event(*timing, 991);
    if (context.GetSettingInt("NewBrightness", 1) == 1) {
      BoostLightness(image, 0.1 * (context.BrightnessTarget.load() + 1));
    } else if (inputs.camType >= 1 && landscape) {
      BoostLightness(image, 1.5);
    }
  }

  // 2. The pass-holder marker frame.
  if (passholder && markers) markers(image);

  // 3. Sharpening.
  {
    TimingEvent event(*timing, 992);
    const auto started = Clock::now();
    const bool eligible =
        inputs.camType >= 1 || (inputs.numericSerial >= kSharpenSerialFrom && inputs.model != 7751);
    if (context.GetSettingInt("DisableCamRegister128", 0) == 0 && eligible &&
        context.GetSettingInt("FastProcessing", 0) != 1) {
      ReserveBytes(state.scratch, image.total() * image.elemSize());
      cv::Mat sharpenWork = PictureIn(state.scratch, image.size(), 3);
      SharpenPicture(image, sharpenWork, context.GetSettingInt("CamRegister128", 0),
                     context.GetSettingInt("CamRegister129", 5),
                     context.GetSettingInt("CamRegister130", 47));
    }
    context.AddTimeStep(780, "SecondaryFullFrameProcess_CamRegister128", Milliseconds(started));
  }

  // 4. Init.
  LabelledStep init(context, "10.03.01 FreezeFullFrame3_Init");
  context.MarkTime("10.03.01 Colormode, Resolution, Contrast, AutoCrop;" +
                   std::to_string(command.Colormode) + ";" + std::to_string(command.Resolution) +
                   ";" + std::to_string(command.Contrast) + ";" + std::to_string(command.AutoCrop));
  if (!state.brightnessCorrection || state.correctionSize != image.size()) {
    state.brightnessCorrection.Reset();
    OVGHandle correction = 0;
    if (OVGraphicBrightnessCorrectionCreate(&correction) == kOVGOk) {
      state.brightnessCorrection =
          camera::ImagingHandle(correction, OVGraphicBrightnessCorrectionFree);
      OVGraphicBrightnessCorrectionInitCor(correction, image.cols, image.rows);
      state.correctionSize = image.size();
    }
  }
  auto started = Clock::now();
  auto processor = std::make_unique<CImgProcClass>(
      landscape, landscape ? 3664 : 2748, landscape ? 2748 : 3664, inputs.measuredDpi,
      [&context](std::string_view name, int def) { return context.GetSettingInt(name, def); });
  context.AddTimeStep(800, "SecondaryFullFrameProcess_NewImgProcClass", Milliseconds(started));
  const bool autoCrop = status.DetectionFlag == 1 && command.AutoCrop >= 1 && !passholder;
  // The scratch holds a second full image and, in turn with the full image, the processor's
  // picture at the table size: after the filter one of the two is free for it.
  {
    TableSize row = processor->SizeFor(command.Resolution);
    const std::size_t tableBytes =
        row.width > 0 && row.height > 0 ? static_cast<std::size_t>(row.width) * row.height * 3 : 0;
    ReserveBytes(state.scratch, std::max(image.total() * image.elemSize(), tableBytes));
  }
  init.End();

  // 5. Free rotation: the picture is turned upright by the detected angle and the document's
  // corners follow it.
  cv::Mat* picture = &image;
  cv::Mat rotated;
  // The turn, when one was made: how the points of the picture before it moved.
  std::optional<std::pair<double, double>> turn;  // degrees, y scale
  const std::optional<SelectionRect> selection = CommandSelection(command);
  std::array<cv::Point, 4> corners = StatusCorners(status, inputs, image.size());
  {
    LabelledStep step(context, "10.03.02 FreezeFullFrame3_FreeRotation");
    TimingEvent event(*timing, 993);
    started = Clock::now();
    processor->SetImageSize(image.cols, image.rows,
                            static_cast<int>(std::min<std::size_t>(image.total() * 3, INT32_MAX)));
    if (autoCrop && !selection) {
      // The full image need not have the document area's proportions: the processor scales it
      // to the size table's, unevenly. Turned as it is, the page would come out sheared by that
      // difference, so the turn happens in the proportions of the delivered picture and the
      // detected angle is converted into them.
      TableSize row = processor->SizeFor(command.Resolution);
      if (row.width <= 0 || row.height <= 0) row = processor->SizeFor(300);
      const double yScale = (static_cast<double>(row.height) / image.rows) /
                            (static_cast<double>(row.width) / image.cols);
      const double measured = status.ObjectAngle / 1000.0 * std::numbers::pi / 180.0;
      const double angle =
          std::atan2(std::sin(measured) * yScale, std::cos(measured)) * 180.0 / std::numbers::pi;
      // The sharpening's work image is free again by now; reusing it spares the first touch of
      // a fresh full-size buffer.
      rotated = PictureIn(state.scratch, image.size(), 3);
      if (processor->FreeRotation(image, rotated, angle, corners, yScale) == kOVGOk) {
        picture = &rotated;
        turn.emplace(angle, yScale);
      }
      processor->PrepareAutoCrop(corners);
    }
    const int ms = Milliseconds(started);
    context.AddTimeStep(801, "SecondaryFullFrameProcess_FreeRotation", ms);
    SetTimingSlot(context, kSlotFreeRotation, ms);
    step.End();
  }

  // 6. Selection rectangle.
  if (selection && !passholder) {
    processor->SetActiveSelection(&*selection);
  } else if (autoCrop && processor->SelectionState() == 2) {
    const SelectionRect& input = processor->InputSelection();
    const SelectionRect& preview = processor->PreviewSelection();
    context.LogTextValue(input.Width(), "CurSelection width = ");
    context.LogTextValue(input.Height(), "CurSelection height = ");
    context.LogTextValue(preview.Width(), "CurPreviewSelection width = ");
    context.LogTextValue(preview.Height(), "CurPreviewSelection height = ");
  }

  // 7. Brightness correction.
  {
    LabelledStep step(context, "10.03.03 FreezeFullFrame3_BrightnessCorrection");
    const auto total = Clock::now();
    const OVGHandle correction = state.brightnessCorrection.Get();
    started = Clock::now();
    OVGraphicBrightnessCorrectionInitMatrix2(correction, inputs.model, inputs.ledOn ? 1 : 0,
                                             inputs.primeLight >= 1 ? 1 : 0,
                                             inputs.camType >= 1 ? 1 : 0);
    context.AddTimeStep(810, "SecondaryFullFrameProcess_BrightnessCorrection_Init",
                        Milliseconds(started));
    OVGraphicBrightnessCorrectionSetSpreadFactor(correction, 0);
    WrappedImage wrapped(*picture, inputs.debugFolder);
    if (context.GetSettingInt("DisableBrightnessCorrection", 0) == 0) {
      started = Clock::now();
      OVGraphicBrightnessCorrectionImage2(correction, wrapped.Get(), inputs.brightness,
                                          inputs.ledOn ? 1 : 0, inputs.camType >= 1 ? 1 : 0);
      context.AddTimeStep(811, "SecondaryFullFrameProcess_BrightnessCorrection_Correct",
                          Milliseconds(started));
      started = Clock::now();
      OVGraphicBrightnessCorrectionSetSpreadFactor(correction, 0);
      OVGraphicBrightnessSpreadImage(correction, wrapped.Get(), inputs.family == 7750 ? 255 : 220);
      context.AddTimeStep(812, "SecondaryFullFrameProcess_BrightnessCorrection_SpreadBrightness",
                          Milliseconds(started));
    }
    // The correction's gain map is a float per pixel (37 MB at 300 dpi) and is needed by no
    // later step: dropping it here keeps it out of the filter's and the processor's peak.
    state.brightnessCorrection.Reset();
    const int ms = Milliseconds(total);
    context.AddTimeStep(819, "SecondaryFullFrameProcess_BrightnessCorrection_Total", ms);
    SetTimingSlot(context, kSlotBrightnessCorrection, ms);
    step.End();
  }

  // 8. Contrast boost and text filter; 9. its record.
  {
    LabelledStep step(context, "10.03.04 FreezeFullFrame3_ContrastBoost");
    TimingEvent event(*timing, 994);
    started = Clock::now();
    if (command.Contrast >= 1 && command.Contrast <= 100) {
      // The filter writes into the other full-size picture of this snapshot (the one the
      // rotation left behind, or the kept work picture), which spares it a picture of its own.
      if (picture == &image) rotated = PictureIn(state.scratch, image.size(), 3);
      cv::Mat& target = picture == &image ? rotated : image;
      if (core::TextFilter(*picture, target, SnapshotTextFilter(context, inputs.model, command))) {
        picture = &target;
      }
    }
    step.End();
    context.AddTimeStep(870, FilterRecordName(command.Filter), Milliseconds(started));
  }

  // 10. Image processor.
  int processResult = 0;
  bool handedOver = false;
  bool inScratch = false;
  {
    LabelledStep step(context, "10.03.05 FreezeFullFrame3_ProcessImage");
    started = Clock::now();
    processor->SetLiveStatus(inputs.brightness);
    processor->SetColorMode(command.Colormode);
    processor->SetResolution(command.Resolution);
    processor->SetCameraFamily(inputs.family);
    processor->SetProcessingFlags(command.Compression / 10 +
                                  (command.Filter == 1 || command.Filter == 2 ? 64 : 0));
    processor->SetInput(*picture);
    processor->SetReleaseWhenRead(true);
    // The picture not holding the input takes the table-size picture; the input's own bytes,
    // free once that is made, take the delivered one.
    inScratch = picture != &image;
    processor->SetScratch(inScratch ? image : state.scratch, inScratch ? state.scratch : image);
    processor->SetAutoCrop(autoCrop);
    processor->SetCropWithFullPageSize(command.CropWithFullPageSize == 1 && !passholder);
    processor->SetAngle(status.DetectionFlag >= 0 && !passholder ? status.ObjectAngle / 1000.0
                                                                 : 0.0);
    // The full image is read by no later step once the processor has it (as its input or as a
    // scratch buffer); a refused run delivers the picture and so keeps it.
    handedOver = inputs.releaseImage && processor->Refusal() == 0;
    if (handedOver) image.release();
    processResult = processor->ProcessImage();
    const int ms = Milliseconds(started);
    context.AddTimeStep(829, "SecondaryFullFrameProcess_ImgProcessor_ProcessImage_Phase1", ms);
    SetTimingSlot(context, kSlotProcessImage, ms);
    SetTimingSlot(context, kSlotProcessResult, processResult);
    step.End();
  }
  // A processor that refused the options leaves the corrected picture as it is: it is still
  // delivered, as the colour picture it is.
  cv::Mat delivered = processResult >= 0 ? processor->Result() : *picture;
  if (processResult < 0) {
    VLOG(Capture, Warning) << "image processor refused colour mode " << command.Colormode << " at "
                           << command.Resolution << " dpi (" << processResult
                           << "); the corrected picture is delivered";
  }

  // 11. Publish.
  {
    LabelledStep step(context, "10.03.06 FreezeFullFrame3_CopyToSharedMemory");
    if (passholder && status.DetectionState == 4) {
      if (const auto layout = ReadPassholderLayout()) {
        const cv::Rect bounds = DetectedBounds(StatusCorners(status, inputs, delivered.size()));
        cv::Mat card = CutPassholderCard(delivered, bounds, *layout);
        if (!card.empty()) delivered = card;
      }
    }

    if (const auto adaption = camera::brightness::ReadAdaptationFile(
            platform::ServiceDataDir() / "adaption.txt", {3})) {
      if (!StretchLightness(delivered, (*adaption)[0])) {
        VLOG(Capture, Warning) << "adaption.txt value " << (*adaption)[0]
                               << " leaves no lightness range; not stretched";
      }
    }

    const int channels = delivered.channels();
    std::vector<std::uint8_t> scratch;
    std::size_t size = 0;
    const std::uint8_t* pixels = PaddedPixels(delivered, scratch, &size);
    context.MarkTime("10.03.06 Target width, height, imageSize;" + std::to_string(delivered.cols) +
                     ";" + std::to_string(delivered.rows) + ";" + std::to_string(size));
    if (barcodes) {
      if (!before.grey.empty()) {
        const cv::Size size = imageSize;
        const bool processed = processResult >= 0;
        before.toDelivered = [&, size, processed](cv::Point2d p) {
          if (turn) p = OVRotateImage::MapPoint(p, size, turn->first, turn->second);
          return processed ? processor->InputToResult(p) : p;
        };
      }
      barcodes.read(delivered, before);
      before = {};
    }
    started = Clock::now();
    bool published = false;
    if (auto publishers = context.Publishers.Get()) {
      published = publishers->PublishSnapshot(
          pixels, size, delivered.cols, delivered.rows,
          channels == 3 ? core::kKindColour : std::clamp(command.Colormode, 2, 3),
          context.GetSettingInt("FullQuality", 40));
    }
    context.AddTimeStep(849, "SecondaryFullFrameProcess_CopyToSharedMemory", Milliseconds(started));
    if (published) {
      context.SnapshotResult.Update([&](core::VidoraSnapshotResult& result) {
        result.ResultKind = kResultKindSnapshot;
        result.ImageSize = static_cast<std::int32_t>(size);
        result.Width = delivered.cols;
        result.Height = delivered.rows;
        result.Channels = channels;
      });
    } else {
      VLOG(Capture, Error) << "snapshot picture of " << size << " bytes not published";
      context.LogText("SecondaryFullFrameProcess: picture not published");
    }
    step.End();
  }

  // 12. Descriptive record of what was delivered.
  const cv::Size deliveredSize = delivered.size();
  // A full image that was scratch enough for the processor is still alive there: the caller
  // gets it back for the next snapshot instead of making it afresh.
  if (handedOver) image = inScratch ? processor->WorkScratch() : processor->ResultScratch();
  processor.reset();
  // The scratch goes too: held between snapshots it would stand on top of the next snapshot's
  // geometry buffers, and making it afresh costs only its first touch.
  delivered.release();
  rotated.release();
  state.scratch.release();
  // The steps' pictures are freed now; the heap would keep their pages resident until the next
  // snapshot.
  ::malloc_trim(0);
  context.AddTimeStep(1,
                      "DPI_" + std::to_string(command.Resolution) + "_Colormode_" +
                          std::to_string(command.Colormode) + "_width_" +
                          std::to_string(deliveredSize.width) + "_height_" +
                          std::to_string(deliveredSize.height),
                      0);
}

}  // namespace capture
