// The per-snapshot image processor: turns the corrected full image into the delivered picture
// at the requested resolution and colour mode, cut to the selection or the detected document.
#include "capture/CImgProcClass.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>

#include <opencv2/imgproc.hpp>

#include "capture/secondary_steps.h"
#include "json/CRegistryAccess.h"
#include "json/service_configuration.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace capture {
namespace {

constexpr std::string_view kServiceKey = "SOFTWARE\\Orvanta\\vidora6\\vidora_service\\";
constexpr std::string_view kOcxKey = "SOFTWARE\\Orvanta\\vidora6\\vidora_ocx\\";

// Indexed in step with kResolutions, as SizeFor and BuildSizeTable use the same index: the width
// and height of the delivered page at each resolution when neither a setting nor a measurement
// gives one.
constexpr std::array<TableSize, 4> kDefaultSizes = {TableSize{904, 1272}, TableSize{1800, 2544},
                                                    TableSize{2720, 3840}, TableSize{3624, 5112}};
// Also indexed in step with kResolutions; PixelsPerMetre returns the entry at the position of the
// requested resolution.
constexpr std::array<int, 4> kPixelsPerMetre = {3937, 7874, 11811, 15748};

// Nearest integer, an exact half going down.
long long RoundHalfDown(double value) { return static_cast<long long>(std::ceil(value - 0.5)); }

// Integer division truncated toward zero, in 64 bits so that large frames cannot overflow.
int Scale(int value, int numerator, int denominator) {
  // A zero denominator, such as a zero image width in PrepareAutoCrop, yields 0 instead of
  // dividing.
  if (denominator == 0) return 0;
  // Example: Scale(-7, 3, 2) is -21 / 2, which truncates to -10.
  return static_cast<int>(static_cast<long long>(value) * numerator / denominator);
}

// Rounds up to the next multiple of 16: 1281 becomes 1296, while 1280 stays 1280.
int RoundUpTo16(int value) { return (value + 15) / 16 * 16; }

// An imaging-library image over a matrix's pixels (wrapped, not copied); freed with the object.
class LibraryImage {
 public:
  // The library gets the data pointer and row stride, so the matrix must outlive the wrapper;
  // three-channel matrices go in as 24-bit BGR, every other one as 8-bit grey.
  LibraryImage(const cv::Mat& mat, const std::string& debugFolder) {
    const int bits = mat.channels() == 3 ? 24 : 8;
    const int layout = mat.channels() == 3 ? kOVGLayoutBGR : kOVGLayoutGray;
    if (OVGraphicImageCreate(&handle_, mat.cols, mat.rows, static_cast<int>(mat.step[0]), bits,
                             layout, mat.data, debugFolder.c_str()) != kOVGOk) {
      // A failed create leaves the handle at 0, which operator bool reports and the destructor
      // skips, so callers test the wrapper before using it.
      handle_ = 0;
    }
  }
  ~LibraryImage() {
    if (handle_ != 0) OVGraphicImageFree(handle_);
  }
  // Copying is removed so that exactly one object frees each handle.
  LibraryImage(const LibraryImage&) = delete;
  LibraryImage& operator=(const LibraryImage&) = delete;
  OVGHandle Get() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }

 private:
  OVGHandle handle_ = 0;
};

// The greatest grey value, which the document filters take as their strength; 255 (a white
// paper) when the library cannot say.
int GreatestGray(const cv::Mat& image) {
  LibraryImage wrapped(image, {});
  int minimum = 0;
  // Starting at 255 and clamping keeps the strength within 0..255 even if the library reports a
  // value outside that range.
  int maximum = 255;
  if (!wrapped || OVGraphicImageGetMinMax(wrapped.Get(), &minimum, &maximum) != kOVGOk) return 255;
  return std::clamp(maximum, 0, 255);
}

// Drops the processor's reference to a scratch buffer that cannot hold a picture of the given
// size, before that picture is made elsewhere: if it was the last reference, its memory goes
// back first.
void LetGoIfTooSmall(cv::Mat& buffer, cv::Size size, int channels) {
  // Only this reference is dropped; any other matrix still sharing the memory keeps it alive.
  if (PictureIn(buffer, size, channels).empty()) buffer.release();
}

cv::Rect Clamped(const cv::Rect& rect, const cv::Size& size) {
  // The intersection with the image bounds; a rect lying wholly outside gives an empty rect, which
  // callers treat as no cut.
  return rect & cv::Rect(0, 0, size.width, size.height);
}

}  // namespace

// Rounds to the nearest multiple of 8, with a remainder of exactly 4 going down: 1278 has
// remainder 6 and becomes 1280, while 1292 has remainder 4 and becomes 1288. The remainder is
// normalised to 0..7, so -3 has remainder 5 and becomes 0.
int RoundTo8(double value) {
  const long long n = RoundHalfDown(value);
  const long long rest = ((n % 8) + 8) % 8;
  return static_cast<int>(rest <= 4 ? n - rest : n - rest + 8);
}

CImgProcClass::CImgProcClass(bool quarterTurn, int staticFrameWidth, int staticFrameHeight,
                             double measuredDpi, SettingReader settings)
    : quarterTurn_(quarterTurn), settings_(std::move(settings)) {
  // Without a reader of its own, settings come from the service configuration.
  if (!settings_) {
    settings_ = [](std::string_view name, int def) { return config::GetSettingInt(name, def); };
  }
  // The table is built before ReadRegistryConfiguration, so a fixed size read there overwrites it.
  BuildSizeTable(staticFrameWidth, staticFrameHeight, measuredDpi);
  resizeMethod_ = settings_("ResizeMethod", 0);
  // Handles stay 0 when creation fails; the destructor frees only non-zero ones.
  if (OVGraphicOptimizerCreate(&optimizer_) != kOVGOk) optimizer_ = 0;
  // The detector must exist before ReadRegistryConfiguration, which sets its cut-off values only
  // on a non-zero handle; without it AutoCropRect returns its fallback.
  if (OVGraphicDetectObjectExtCreate(&detector_) != kOVGOk) detector_ = 0;
  ReadRegistryConfiguration();
}

CImgProcClass::~CImgProcClass() {
  if (optimizer_ != 0) OVGraphicOptimizerFree(optimizer_);
  if (detector_ != 0) OVGraphicDetectObjectExtFree(detector_);
}

// Returns the position of dpi in kResolutions, or -1 when dpi is not one of them; for -1 the
// accessors below answer an empty size, 0 or an empty selection.
int CImgProcClass::IndexOf(int dpi) {
  const auto* it = std::find(kResolutions.begin(), kResolutions.end(), dpi);
  return it == kResolutions.end() ? -1 : static_cast<int>(it - kResolutions.begin());
}

TableSize CImgProcClass::SizeFor(int dpi) const {
  const int i = IndexOf(dpi);
  return i < 0 ? TableSize{} : sizeTable_[i];
}

int CImgProcClass::PixelsPerMetre(int dpi) {
  const int i = IndexOf(dpi);
  return i < 0 ? 0 : kPixelsPerMetre[i];
}

SelectionRect CImgProcClass::SelectionFor(int dpi) const {
  const int i = IndexOf(dpi);
  return i < 0 ? SelectionRect{} : selections_[i];
}

void CImgProcClass::BuildSizeTable(int frameWidth, int frameHeight, double measuredDpi) {
  // Without a measured resolution, each row comes from the StaticSize<dpi>dpi_width and _height
  // settings when both are non-zero. Otherwise it comes from kDefaultSizes, turned and enlarged
  // for the landscape sensor.
  if (measuredDpi <= 0) {
    for (std::size_t i = 0; i < kResolutions.size(); ++i) {
      const std::string prefix = "StaticSize" + std::to_string(kResolutions[i]) + "dpi_";
      const int width = settings_(prefix + "width", 0);
      const int height = settings_(prefix + "height", 0);
      if (width != 0 && height != 0) {
        sizeTable_[i] = {width, height};
      } else if (quarterTurn_) {
        // The landscape sensor sees the page turned and from further away: the factor is a
        // 32-bit float, as the sizes were always computed.
        const float root2 = std::numbers::sqrt2_v<float>;
        // For 904 x 1272, the height gives 1272 x 1.4142135 = 1798.88, rounded to 1799 and then to
        // 1800 as the new width. The width gives 1278.45, then 1278, then 1280 as the new height,
        // so the row becomes 1800 x 1280.
        sizeTable_[i] = {RoundTo8(static_cast<float>(kDefaultSizes[i].height) * root2),
                         RoundTo8(static_cast<float>(kDefaultSizes[i].width) * root2)};
      } else {
        sizeTable_[i] = kDefaultSizes[i];
      }
    }
  } else {
    // The frame's longer side (the width when both are equal) grows by 6 percent, then both sides
    // scale by each resolution over the measured one. For example, a 3000 x 2000 frame at a
    // resolution equal to the measured one gives 3180, rounded up to 3184, by 2000; the height is
    // truncated but not aligned.
    double width = frameWidth;
    double height = frameHeight;
    (width >= height ? width : height) *= 1.06;
    for (std::size_t i = 0; i < kResolutions.size(); ++i) {
      // Measured sizes come out at any width; whole 16-pixel groups keep the encoders and the
      // shared-memory rows aligned (the fixed table is aligned by construction).
      sizeTable_[i] = {RoundUpTo16(static_cast<int>(width * kResolutions[i] / measuredDpi)),
                       static_cast<int>(height * kResolutions[i] / measuredDpi)};
    }
  }
}

void CImgProcClass::ReadRegistryConfiguration() {
  config::CRegistryAccess service;
  service.Open(config::kVidoraBaseKey, kServiceKey);
  // Only the value 1 turns debug output on. A non-empty debugFolder_ is what lets WriteDebug write
  // bitmaps, and it is also passed to the image wrappers.
  if (service.ReadInt("", "WriteDebugImages", 0) == 1) {
    debugFolder_ = platform::SystemTempDir().string();
  }
  // A fixed size replaces every row alike, whatever the resolution, and is swapped to height x
  // width for the landscape sensor. Because it is read after BuildSizeTable, it wins over both the
  // settings and the measured sizes.
  if (service.ReadInt("", "AdvancedMode_FixedSize", 0) == 1) {
    const int width = service.ReadInt("", "AdvancedMode_FixedSize_Width", 2628);
    const int height = service.ReadInt("", "AdvancedMode_FixedSize_Height", 3504);
    for (auto& row : sizeTable_) {
      row = quarterTurn_ ? TableSize{height, width} : TableSize{width, height};
    }
  }
  // Extra cut per side in tenths of a millimetre, positive inwards on every side; without
  // values the detector's own least cut-off keeps the crop on the paper.
  cutOffsets_ = {service.ReadInt("", "CutOffsetLeft", 0), service.ReadInt("", "CutOffsetRight", 0),
                 service.ReadInt("", "CutOffsetTop", 0), service.ReadInt("", "CutOffsetBottom", 0)};

  config::CRegistryAccess ocx;
  ocx.Open(config::kVidoraBaseKey, kOcxKey);
  // The cut-off limits default to 2 and 8 and the second detection to on; without a detector none
  // of these values is read.
  if (detector_ != 0) {
    OVGraphicDetectObjectExtSetCutoff(detector_, ocx.ReadInt("AutoCrop", "MinCutOff", 2),
                                      ocx.ReadInt("AutoCrop", "MaxCutOff", 8));
    OVGraphicDetectObjectExtSetUseSecondDetection(detector_,
                                                  ocx.ReadInt("AutoCrop", "UseSecondDetection", 1));
  }
}

// Selections are scaled against the input size, so a new size drops them all.
void CImgProcClass::SetImageSize(int width, int height, int byteCount) {
  imageWidth_ = width;
  imageHeight_ = height;
  imageBytes_ = byteCount;
  ClearSelection();
}

// A selectionState_ of 0 marks no selection, while PrepareAutoCrop sets it to 2.
void CImgProcClass::ClearSelection() {
  selectionState_ = 0;
  previewSelection_ = {};
  selections_.fill({});
  inputSelection_ = {};
}

void CImgProcClass::SetActiveSelection(const SelectionRect* preview) {
  // Without a preview rectangle only the preview selection is cleared; the scaled selections and
  // the state keep their values.
  if (preview == nullptr) {
    previewSelection_ = {};
    return;
  }
  previewSelection_ = *preview;
  // Preview coordinates span kPreviewWidth x kPreviewHeight. Left and top scale directly, while
  // width and height are rounded to multiples of 8 and right and bottom follow from them: a left
  // of 100 and a scaled right of 613 give a width of 513, rounded to 512, so right becomes 612.
  const auto scale = [&](int width, int height) {
    SelectionRect r;
    r.left = Scale(preview->left, width, kPreviewWidth);
    r.top = Scale(preview->top, height, kPreviewHeight);
    r.right = r.left + RoundTo8(Scale(preview->right, width, kPreviewWidth) - r.left);
    r.bottom = r.top + RoundTo8(Scale(preview->bottom, height, kPreviewHeight) - r.top);
    return r;
  };
  // There is one selection per table row, each in that row's pixels, so ProcessImage picks the one
  // for its resolution by index.
  for (std::size_t i = 0; i < sizeTable_.size(); ++i) {
    selections_[i] = scale(sizeTable_[i].width, sizeTable_[i].height);
  }
  // The same cut in input-image pixels, based on the size given to SetImageSize.
  inputSelection_ = scale(imageWidth_, imageHeight_);
}

// The corners are read as top-right, top-left, bottom-left and bottom-right (indices 0 to 3). The
// box around them shrinks by 7 pixels on each side and is clamped into the input image, with a
// negative image size clamping to 0.
void CImgProcClass::PrepareAutoCrop(const std::array<cv::Point, 4>& p) {
  const int w = imageWidth_;
  const int h = imageHeight_;
  const int left = std::clamp(std::min(p[1].x, p[2].x) + 7, 0, std::max(w, 0));
  const int right = std::clamp(std::max(p[0].x, p[3].x) - 7, 0, std::max(w, 0));
  const int top = std::clamp(std::min(p[0].y, p[1].y) + 7, 0, std::max(h, 0));
  const int bottom = std::clamp(std::max(p[2].y, p[3].y) - 7, 0, std::max(h, 0));

  // The preview is turned for the landscape sensor, so its width and height swap; unlike the other
  // selections, the preview keeps its exact width and height.
  const int previewWidth = quarterTurn_ ? kPreviewHeight : kPreviewWidth;
  const int previewHeight = quarterTurn_ ? kPreviewWidth : kPreviewHeight;
  previewSelection_ = {Scale(left, previewWidth, w), Scale(top, previewHeight, h),
                       Scale(right, previewWidth, w), Scale(bottom, previewHeight, h)};
  for (std::size_t i = 0; i < sizeTable_.size(); ++i) {
    const int wk = sizeTable_[i].width;
    const int hk = sizeTable_[i].height;
    SelectionRect& r = selections_[i];
    r.left = Scale(left, wk, w);
    r.top = Scale(top, hk, h);
    r.right = r.left + RoundTo8(Scale(right, wk, w) - r.left);
    r.bottom = r.top + RoundTo8(Scale(bottom, hk, h) - r.top);
  }
  inputSelection_ = {left, top, left + RoundTo8(right - left), top + RoundTo8(bottom - top)};
  // State 2 marks a selection built from detected corners, as opposed to 0 after ClearSelection.
  selectionState_ = 2;
}

// The turned picture replaces image only on success; on failure both image and corners keep their
// values.
int CImgProcClass::FreeRotation(cv::Mat& image, double degrees,
                                std::array<cv::Point, 4>& corners) const {
  cv::Mat turned;
  const int result = FreeRotation(image, turned, degrees, corners);
  if (result == kOVGOk) image = turned;
  return result;
}

int CImgProcClass::FreeRotation(const cv::Mat& source, cv::Mat& destination, double degrees,
                                std::array<cv::Point, 4>& corners, double yScale) const {
  // The destination is reused when it already has the source's size, three byte channels and
  // continuous rows; otherwise it is reallocated.
  if (destination.size() != source.size() || destination.type() != CV_8UC3 ||
      !destination.isContinuous()) {
    destination.create(source.size(), CV_8UC3);
  }
  const int result = rotator_.RotateScaled(source, destination, degrees, yScale);
  if (result != kOVGOk) return result;
  // Each corner goes through the same rotation and y-scale as the pixels. The coordinates are
  // rounded and kept non-negative, but they are not limited to the image's right or bottom edge.
  for (auto& corner : corners) {
    const cv::Point2d p = OVRotateImage::MapPoint(corner, source.size(), degrees, yScale);
    corner = {std::max(0, static_cast<int>(std::lround(p.x))),
              std::max(0, static_cast<int>(std::lround(p.y)))};
  }
  return result;
}

cv::Point2d CImgProcClass::InputToResult(cv::Point2d p) const {
  // Maps an input point through the three stages ProcessImage records: input to work size, minus
  // the cut's origin, then cut to delivered size. With an input 4000 wide, work 2000, a cut at x
  // 100 that is 1000 wide and a result 500 wide, x 1000 becomes 500, then 400, then 200; before
  // any result the point comes back unchanged.
  if (result_.empty() || resultInputSize_.empty() || resultCut_.empty()) return p;
  const double x = p.x * resultWorkSize_.width / resultInputSize_.width - resultCut_.x;
  const double y = p.y * resultWorkSize_.height / resultInputSize_.height - resultCut_.y;
  return {x * result_.cols / resultCut_.width, y * result_.rows / resultCut_.height};
}

cv::Mat CImgProcClass::Resize(const cv::Mat& source, cv::Size target) const {
  return Resize(source, target, cv::Mat());
}

cv::Mat CImgProcClass::Resize(const cv::Mat& source, cv::Size target, const cv::Mat& buffer) const {
  cv::Mat out;
  // The output may reuse the buffer's memory, but not when that memory overlaps the source, which
  // would then be overwritten while it is read; in that case out is left empty and allocated
  // afresh.
  if (target.width > 0 && target.height > 0) {
    out = PictureIn(buffer, target, source.channels());
    const auto* begin = source.datastart;
    const auto* end = source.dataend;
    if (!out.empty() && out.datastart < end && begin < out.dataend) out.release();
  }
  // Equal sizes are copied whatever the method, so the caller still gets a picture apart from the
  // source.
  if (source.size() == target) {
    source.copyTo(out);
    return out;
  }
  int interpolation = 0;
  // resizeMethod_ comes from the ResizeMethod setting: 0 is linear (the default), 1 cubic, 2
  // nearest, 3 area and 4 Lanczos. Any other value returns an unscaled copy.
  switch (resizeMethod_) {
    case 0:
      interpolation = cv::INTER_LINEAR;
      break;
    case 1:
      interpolation = cv::INTER_CUBIC;
      break;
    case 2:
      interpolation = cv::INTER_NEAREST;
      break;
    case 3:
      interpolation = cv::INTER_AREA;
      break;
    case 4:
      interpolation = cv::INTER_LANCZOS4;
      break;
    default:
      return source.clone();
  }
  // A non-positive target also gives an unscaled copy.
  if (target.width <= 0 || target.height <= 0) return source.clone();
  // The numbers 209 and 211 label the debug bitmaps taken before and after scaling.
  WriteDebug(source, 209);
  cv::resize(source, out, target, 0, 0, interpolation);
  WriteDebug(out, 211);
  return out;
}

void CImgProcClass::WriteDebug(const cv::Mat& image, int number) const {
  // Writes only when debug output is on; number becomes the library's debug bitmap number.
  if (debugFolder_.empty() || image.empty()) return;
  LibraryImage wrapped(image, debugFolder_);
  if (wrapped) OVGraphicImageWriteDebugBitmap(wrapped.Get(), number, 0);
}

cv::Rect CImgProcClass::AutoCropRect(const cv::Mat& work, const cv::Rect& fallback) {
  if (detector_ == 0) return fallback;
  // The per-side offsets and the resolution are set again on every call, since resolution_ can
  // differ between snapshots.
  OVGraphicDetectObjectExtSetCutoff2(detector_, cutOffsets_[0], cutOffsets_[1], cutOffsets_[2],
                                     cutOffsets_[3]);
  OVGraphicDetectObjectExtSetDPI(detector_, resolution_);
  LibraryImage wrapped(work, {});
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  if (!wrapped || OVGraphicDetectObjectExtAnalyse(detector_, wrapped.Get()) != kOVGOk ||
      OVGraphicDetectObjectExtCalcCrop4DetectedObject(detector_, &left, &top, &width, &height) !=
          kOVGOk) {
    VLOG(Capture, Info) << "auto-crop found no document; the selection stays";
    return fallback;
  }
  // The detector's box is clipped to the work picture, and an empty result falls back to the
  // selection just as a failed detection does.
  const cv::Rect crop = Clamped({left, top, width, height}, work.size());
  return crop.empty() ? fallback : crop;
}

int CImgProcClass::Refusal() const {
  // The checks run in this order, so an unsupported resolution is reported before a colour mode
  // outside 1..3 or a missing three-channel input; 0 lets the run go ahead.
  if (IndexOf(resolution_) < 0) return kResultUnsupportedResolution;
  if (colorMode_ < 1 || colorMode_ > 3) return kResultUnsupportedColorMode;
  if (input_.empty() || input_.type() != CV_8UC3) return kResultNoInput;
  return 0;
}

int CImgProcClass::ProcessImage() {
  // A failed run must not leave the previous run's picture to be delivered.
  result_.release();
  if (const int refusal = Refusal(); refusal != 0) return refusal;
  // Refusal has already ruled out the index -1.
  const int index = IndexOf(resolution_);

  const TableSize row = sizeTable_[index];
  const cv::Size tableSize(row.width, row.height);
  const SelectionRect selection = selections_[index];
  // A selection 2 pixels wide or less counts as none, and one spanning exactly the table row is
  // the whole page; in both cases nothing is cut and the target is the table size.
  const bool differs =
      selection.Width() > 2 && (selection.Width() != row.width || selection.Height() != row.height);
  const cv::Size selectionSize(selection.Width(), selection.Height());
  cv::Size target = differs ? selectionSize : tableSize;
  // In black and white with cropWithFullPageSize_ set, the cut is scaled back up to the full page
  // size.
  if (colorMode_ == static_cast<int>(ColorMode::kBlackWhite) && cropWithFullPageSize_) {
    target = tableSize;
  }

  // Bits 32 and 64 of processingFlags_ switch on smoothing and the high-contrast filter.
  const bool smoothing = (processingFlags_ & 32) != 0;
  const bool highContrast = (processingFlags_ & 64) != 0;
  if (optimizer_ != 0) {
    // The optimizer's region is the selection clipped to the table size; a narrower selection
    // clears it with an empty rectangle.
    if (selection.Width() >= 3) {
      const cv::Rect roi = Clamped(
          {selection.left, selection.top, selection.Width(), selection.Height()}, tableSize);
      OVGraphicOptimizerSetROI(optimizer_, roi.x, roi.y, roi.width, roi.height);
    } else {
      OVGraphicOptimizerSetROI(optimizer_, 0, 0, 0, 0);
    }
  }

  // The timing covers the whole switch, scaling included, and ends up in filterMilliseconds_.
  const auto started = std::chrono::steady_clock::now();
  cv::Mat work;
  cv::Mat filtered;
  // A filter that fails leaves the unfiltered picture rather than an empty one.
  const auto run = [&](const char* name, int result) {
    if (result != kOVGOk) {
      VLOG(Capture, Warning) << name << " failed (" << result << "); the picture stays unfiltered";
    }
    return result == kOVGOk;
  };

  switch (static_cast<ColorMode>(colorMode_)) {
    case ColorMode::kColor: {
      // The greatest grey is one more pass over the full image; only the filters read it.
      const int g = smoothing || highContrast ? GreatestGray(input_) : 255;
      // With releaseWhenRead_ set, a scratch buffer too small for the page is dropped before
      // Resize makes the new picture.
      if (releaseWhenRead_) LetGoIfTooSmall(workScratch_, tableSize, 3);
      work = Resize(input_, tableSize, workScratch_);
      LibraryImage workImage(work, debugFolder_);
      cv::Mat second;
      bool smoothed = false;
      // Smoothing reads work and writes into second, leaving work unchanged.
      if (smoothing) {
        second.create(work.size(), CV_8UC3);
        LibraryImage secondImage(second, debugFolder_);
        smoothed = run("smoothing",
                       OVGraphicOptimizerSmooth(optimizer_, workImage.Get(), secondImage.Get(), g));
      }
      // The high-contrast filter takes a grey copy of work and writes its result back into work
      // itself.
      if (highContrast) {
        cv::Mat gray(work.size(), CV_8UC1);
        LibraryImage grayImage(gray, debugFolder_);
        OVGraphicImageColor2Gray(workImage.Get(), grayImage.Get());
        WriteDebug(gray, 218);
        run("high-contrast filter",
            OVGraphicOptimizerFilterHighContrast(optimizer_, grayImage.Get(), workImage.Get(),
                                                 workImage.Get(), g));
        WriteDebug(work, 219);
      }
      // second is delivered only when smoothing succeeded; otherwise work is delivered, filtered
      // or not.
      filtered = smoothed ? second : work;
      break;
    }
    case ColorMode::kGray: {
      // Both the grey conversion and the scaling try the library first and fall back to OpenCV.
      // This path scales with the library or INTER_AREA rather than resizeMethod_, and does not
      // use workScratch_.
      cv::Mat grayInput(input_.size(), CV_8UC1);
      {
        LibraryImage from(input_, {});
        LibraryImage to(grayInput, {});
        if (OVGraphicImageColor2Gray(from.Get(), to.Get()) != kOVGOk) {
          cv::cvtColor(input_, grayInput, cv::COLOR_BGR2GRAY);
        }
      }
      const int g = smoothing || highContrast ? GreatestGray(grayInput) : 255;
      work.create(tableSize, CV_8UC1);
      {
        LibraryImage from(grayInput, {});
        LibraryImage to(work, debugFolder_);
        if (OVGraphicImageResize(from.Get(), to.Get()) != kOVGOk) {
          cv::resize(grayInput, work, tableSize, 0, 0, cv::INTER_AREA);
        }
      }
      filtered = work;
      if (smoothing || highContrast) {
        cv::Mat second(work.size(), CV_8UC1);
        LibraryImage workImage(work, debugFolder_);
        LibraryImage secondImage(second, debugFolder_);
        // ok is true when at least one filter succeeded. Both filters write into second, so after
        // both succeed second holds the high-contrast output; with no success the unfiltered work
        // stays.
        bool ok = false;
        if (smoothing) {
          ok = run("smoothing",
                   OVGraphicOptimizerSmooth(optimizer_, workImage.Get(), secondImage.Get(), g));
        }
        if (highContrast) {
          ok = run("high-contrast filter",
                   OVGraphicOptimizerFilterHighContrast(optimizer_, workImage.Get(),
                                                        workImage.Get(), secondImage.Get(), g)) ||
               ok;
        }
        if (ok) filtered = second;
      }
      break;
    }
    case ColorMode::kBlackWhite: {
      cv::Mat gray;
      cv::cvtColor(input_, gray, cv::COLOR_BGR2GRAY);
      // Binarization always needs the greatest grey, so it is read whatever the flags are.
      const int g = GreatestGray(gray);
      if (releaseWhenRead_) LetGoIfTooSmall(workScratch_, tableSize, 1);
      work = Resize(gray, tableSize, workScratch_);
      cv::Mat second(work.size(), CV_8UC1);
      LibraryImage workImage(work, debugFolder_);
      LibraryImage secondImage(second, debugFolder_);
      if (!run("binarization",
               OVGraphicOptimizerBinarize(optimizer_, workImage.Get(), secondImage.Get(), g))) {
        // Black and white must stay two-valued even when the library cannot help.
        cv::threshold(work, second, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
      }
      filtered = second;
      break;
    }
  }
  filterMilliseconds_ =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // Recorded before the input may be released, for use by InputToResult.
  resultInputSize_ = input_.size();
  // Nothing reads the input from here on: a caller that handed over its last reference gets
  // that memory back before the delivered picture is made.
  if (releaseWhenRead_) input_.release();

  WriteDebug(filtered, 220);
  cv::Mat cut = filtered;
  // Without a cut, the whole filtered picture counts as the cut, so InputToResult sees an identity
  // crop.
  resultCut_ = cv::Rect(cv::Point(0, 0), filtered.size());
  if (differs) {
    cv::Rect rect = Clamped({selection.left, selection.top, selection.Width(), selection.Height()},
                            filtered.size());
    // With auto-crop the detector's document box replaces the selection, and AutoCropRect falls
    // back to the clipped selection when it finds none.
    if (autoCrop_) rect = AutoCropRect(work, rect);
    if (!rect.empty()) {
      cut = filtered(rect);
      resultCut_ = rect;
    }
  }
  WriteDebug(cut, 230);
  resultWorkSize_ = filtered.size();
  // The whole filtered picture at its final size is handed over as it is: a copy of a page
  // costs a fresh 30 MB buffer and its first touch.
  const bool whole = cut.data == filtered.data && cut.size() == filtered.size();
  if (releaseWhenRead_) LetGoIfTooSmall(resultScratch_, target, cut.channels());
  // Only a whole picture already at the target size is handed over directly; anything else goes
  // through Resize, which copies even at equal size.
  result_ = whole && cut.size() == target ? filtered : Resize(cut, target, resultScratch_);
  // Nearest-neighbour scaling (method 2) creates no new grey, and an unscaled picture keeps its
  // binarised values, so only scaled pictures under other methods are thresholded again.
  if (colorMode_ == static_cast<int>(ColorMode::kBlackWhite) && resizeMethod_ != 2 &&
      result_.size() != cut.size()) {
    // Interpolation brings grey back into the edges; the delivered picture is two-valued.
    cv::threshold(result_, result_, 127, 255, cv::THRESH_BINARY);
  }
  return 0;
}

}  // namespace capture
