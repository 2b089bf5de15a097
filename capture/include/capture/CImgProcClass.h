// The per-snapshot image processor: turns the corrected full image into the delivered picture
// at the requested resolution and colour mode, cut to the selection or the detected document.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#include "capture/OVRotateImage.h"
#include "ovgraphic/ovgraphic.h"

namespace capture {

// Colour modes of the snapshot command.
enum class ColorMode : int { kColor = 1, kGray = 2, kBlackWhite = 3 };

// A rectangle as left, top, right, bottom (right and bottom exclusive).
struct SelectionRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const SelectionRect&) const = default;
};

struct TableSize {
  int width = 0;
  int height = 0;
  bool operator==(const TableSize&) const = default;
};

// Rounds to the nearest integer, then to the nearest multiple of 8; an exact half rounds down
// in both steps. The processor's sizes and selections all go through it.
int RoundTo8(double value);

// Lives for one snapshot and is used by one thread (phase 3); not thread-safe.
class CImgProcClass {
 public:
  // Reads a setting of the service configuration: (name, default) -> value.
  using SettingReader = std::function<int(std::string_view, int)>;

  static constexpr std::array<int, 4> kResolutions = {100, 200, 300, 400};
  // Preview geometry the selections are given in (every model).
  static constexpr int kPreviewWidth = 687;
  static constexpr int kPreviewHeight = 916;

  static constexpr int kResultUnsupportedResolution = -2;
  static constexpr int kResultUnsupportedColorMode = -3;
  // No input image, or one that is not 8-bit BGR.
  static constexpr int kResultNoInput = -4;

  // `quarterTurn`: the landscape-sensor models 7755 to 7758. `measuredDpi` <= 0 means no
  // measurement (the static table applies). `settings` defaults to the service configuration.
  CImgProcClass(bool quarterTurn, int staticFrameWidth, int staticFrameHeight, double measuredDpi,
                SettingReader settings = {});
  ~CImgProcClass();
  CImgProcClass(const CImgProcClass&) = delete;
  CImgProcClass& operator=(const CImgProcClass&) = delete;

  // Table row of a resolution; {0, 0} for one not in kResolutions.
  TableSize SizeFor(int dpi) const;
  // Pixels per metre written with a result of that resolution (0 when unsupported).
  static int PixelsPerMetre(int dpi);

  // Size of the image the selections refer to; clears the selection state.
  void SetImageSize(int width, int height, int byteCount);

  // A selection in preview coordinates (687 x 916) becomes the active selection; null zeroes
  // only the preview selection.
  void SetActiveSelection(const SelectionRect* preview);
  // From the rotated document corners (points 1 to 4: top-right, top-left, bottom-left,
  // bottom-right, input-image pixels): the document box shrunk by 7 pixels per side.
  void PrepareAutoCrop(const std::array<cv::Point, 4>& corners);
  void ClearSelection();

  // Turns `image` in place by `degrees` and maps the corners with it (negative coordinates
  // raised to 0). Returns the rotation's result; on failure image and corners are unchanged.
  int FreeRotation(cv::Mat& image, double degrees, std::array<cv::Point, 4>& corners) const;
  // The same into `destination`, which is (re)made at the source's size when it is not; with
  // `yScale` the turn happens where pixels are square (OVRotateImage::RotateScaled).
  int FreeRotation(const cv::Mat& source, cv::Mat& destination, double degrees,
                   std::array<cv::Point, 4>& corners, double yScale = 1.0) const;

  // Inputs set by phase 3 before ProcessImage.
  void SetLiveStatus(int value) { liveStatus_ = value; }
  void SetColorMode(int mode) { colorMode_ = mode; }
  void SetResolution(int dpi) { resolution_ = dpi; }
  void SetCameraFamily(int family) { cameraFamily_ = family; }
  // Bit 4 (16) kept, bit 5 (32) smoothing, bit 6 (64) high-contrast filtering.
  void SetProcessingFlags(int flags) { processingFlags_ = flags; }
  // Borrowed 24-bit BGR image; must stay alive until ProcessImage returns.
  void SetInput(const cv::Mat& image) { input_ = image; }
  // With `on`, ProcessImage lets go of the input once the picture at the table size is made,
  // and of a scratch buffer found too small for its picture before that picture is made
  // elsewhere: memory the caller keeps no reference to is then freed before the next large
  // picture is made. A further run needs them set again.
  void SetReleaseWhenRead(bool on) { releaseWhenRead_ = on; }
  void SetAutoCrop(bool on) { autoCrop_ = on; }
  void SetCropWithFullPageSize(bool on) { cropWithFullPageSize_ = on; }
  void SetAngle(double degrees) { angle_ = degrees; }
  // Byte buffers (see PictureIn) the processor builds its pictures in when they are large
  // enough, instead of fresh memory: `work` for the picture at the table size, `result` for
  // the delivered one. `result` may hold the input, which is not read once the work picture is
  // made; neither may share memory with the other.
  void SetScratch(const cv::Mat& work, const cv::Mat& result) {
    workScratch_ = work;
    resultScratch_ = result;
  }
  // The scratch buffers as set, or empty once let go of.
  const cv::Mat& WorkScratch() const { return workScratch_; }
  const cv::Mat& ResultScratch() const { return resultScratch_; }

  // 0 on success; -2 unsupported resolution, -3 unsupported colour mode, -4 no usable input.
  // On failure no result image is made.
  int ProcessImage();
  // The code ProcessImage would refuse the present options and input with, or 0.
  int Refusal() const;

  const cv::Mat& Result() const { return result_; }
  // Where a point of the last successful ProcessImage's input lies in its result (coordinates
  // of pixel edges, so a box's corners map onto the box's corners).
  cv::Point2d InputToResult(cv::Point2d p) const;
  double FilterMilliseconds() const { return filterMilliseconds_; }

  int SelectionState() const { return selectionState_; }
  const SelectionRect& PreviewSelection() const { return previewSelection_; }
  // The selection in output pixels of a resolution (zeros for an unsupported one).
  SelectionRect SelectionFor(int dpi) const;
  const SelectionRect& InputSelection() const { return inputSelection_; }
  const std::string& DebugFolder() const { return debugFolder_; }
  int ImageBytes() const { return imageBytes_; }
  int LiveStatus() const { return liveStatus_; }
  int CameraFamily() const { return cameraFamily_; }
  double Angle() const { return angle_; }

  // Scales by the configured interpolation; the same size is a plain copy and an unknown
  // method leaves the picture at its own size.
  cv::Mat Resize(const cv::Mat& source, cv::Size target) const;
  // The same into `buffer`'s bytes when they suffice (and do not hold `source`).
  cv::Mat Resize(const cv::Mat& source, cv::Size target, const cv::Mat& buffer) const;

 private:
  static int IndexOf(int dpi);
  void BuildSizeTable(int staticFrameWidth, int staticFrameHeight, double measuredDpi);
  void ReadRegistryConfiguration();
  // Runs the extended detector on `work`; the crop it finds, or the given selection.
  cv::Rect AutoCropRect(const cv::Mat& work, const cv::Rect& fallback);
  void WriteDebug(const cv::Mat& image, int number) const;

  bool quarterTurn_;
  SettingReader settings_;
  OVGHandle optimizer_ = 0;
  OVGHandle detector_ = 0;
  OVRotateImage rotator_;
  std::array<TableSize, 4> sizeTable_{};
  std::string debugFolder_;
  int resizeMethod_ = 0;
  std::array<int, 4> cutOffsets_{};  // left, right, top, bottom in tenths of a millimetre

  int imageWidth_ = 0;
  int imageHeight_ = 0;
  int imageBytes_ = 0;
  int selectionState_ = 0;
  SelectionRect previewSelection_;
  std::array<SelectionRect, 4> selections_{};
  SelectionRect inputSelection_;

  int liveStatus_ = 0;
  int colorMode_ = 0;
  int resolution_ = 0;
  int cameraFamily_ = 0;
  int processingFlags_ = 0;
  cv::Mat input_;
  bool releaseWhenRead_ = false;
  bool autoCrop_ = false;
  bool cropWithFullPageSize_ = false;
  double angle_ = 0.0;

  cv::Mat workScratch_;
  cv::Mat resultScratch_;
  cv::Mat result_;
  // The last result's geometry: the input's size, the table-size picture's and the cut in it.
  cv::Size resultInputSize_;
  cv::Size resultWorkSize_;
  cv::Rect resultCut_;
  double filterMilliseconds_ = 0.0;
};

}  // namespace capture
