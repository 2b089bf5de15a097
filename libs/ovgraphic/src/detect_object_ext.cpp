// Crop of the document in a processed full image: coarse detection on a reduced picture, an
// optional second detection of every edge at full resolution, and the cut-offs in millimetres.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "handle_table.h"
#include "image_object.h"
#include "ovgraphic/ovgraphic.h"
#include "paper_segmentation.h"

namespace ovgraphic {
namespace {

constexpr int kCoarseSide = 800;  // longer side of the picture the coarse detection sees

struct ExtDetector {
  std::mutex mutex;
  int dpi = 300;
  int minCutoff = 0;  // tenths of a millimetre
  int maxCutoff = 50;
  int cutLeft = 0, cutRight = 0, cutTop = 0, cutBottom = 0;
  bool secondDetection = false;
  bool found = false;
  cv::Rect crop;
};

HandleTable<ExtDetector>& ExtDetectors() {
  static HandleTable<ExtDetector> table;
  return table;
}

int Pixels(int tenthsMm, int dpi) { return static_cast<int>(std::lround(tenthsMm / 254.0 * dpi)); }

// Position of the strongest paper/desk step across a band around `coarse` along one axis.
// `profile` holds the mean paper-likeness per column (or row), inside the picture's other span.
double RefineEdge(const std::vector<double>& profile, double coarse, int reach, bool paperAfter) {
  const int from = std::max(1, static_cast<int>(coarse) - reach);
  const int to = std::min(static_cast<int>(profile.size()) - 2, static_cast<int>(coarse) + reach);
  double best = 0;
  double position = coarse;
  for (int i = from; i <= to; ++i) {
    const double step =
        paperAfter ? profile[i + 1] - profile[i - 1] : profile[i - 1] - profile[i + 1];
    if (step > best) {
      best = step;
      position = i;
    }
  }
  return position;
}

int Analyse(ExtDetector& d, const ImageObject& image) {
  d.found = false;
  if (image.layout == kOVGLayoutBayer || (image.Channels() != 1 && image.Channels() != 3))
    return kOVGErrorFormat;
  cv::Mat view = image.Channels() == 1 ? image.View() : ColorOf(image);
  const double factor =
      std::min(1.0, static_cast<double>(kCoarseSide) / std::max(view.cols, view.rows));
  cv::Mat small;
  cv::resize(view, small, cv::Size(), factor, factor, cv::INTER_AREA);
  cv::Mat feature = PaperFeature(small);
  PaperRegion region = FindPaper(feature, 0, 0.02);
  if (!region.found) return kOVGErrorNoResult;
  const cv::Rect box = cv::boundingRect(region.contour);
  // Back to full resolution (edges between pixels).
  double left = box.x / factor, top = box.y / factor;
  double right = (box.x + box.width) / factor, bottom = (box.y + box.height) / factor;

  if (d.secondDetection) {
    const int reach = static_cast<int>(std::ceil(3 / factor)) + 2;
    const int maxShift = std::max(reach, Pixels(d.maxCutoff, d.dpi));
    // Column profile over the document's middle rows, row profile over its middle columns.
    const int y0 = std::max(0, static_cast<int>(top + (bottom - top) * 0.2));
    const int y1 = std::min(view.rows, static_cast<int>(top + (bottom - top) * 0.8) + 1);
    const int x0 = std::max(0, static_cast<int>(left + (right - left) * 0.2));
    const int x1 = std::min(view.cols, static_cast<int>(left + (right - left) * 0.8) + 1);
    if (y1 <= y0 || x1 <= x0) return kOVGErrorNoResult;
    // The search reads the profiles only within its reach of each coarse edge: the feature is
    // made for those bands of the picture alone.
    std::vector<double> colProfile(view.cols), rowProfile(view.rows);
    const auto profileBand = [&](double coarse, bool alongColumns) {
      const int size = alongColumns ? view.cols : view.rows;
      const int from = std::clamp(static_cast<int>(coarse) - reach - 1, 0, size);
      const int to = std::clamp(static_cast<int>(coarse) + reach + 2, from, size);
      if (to == from) return;
      cv::Mat mean;
      if (alongColumns) {
        const cv::Mat band = PaperFeature(view, cv::Rect(from, y0, to - from, y1 - y0));
        cv::reduce(band, mean, 0, cv::REDUCE_AVG, CV_64F);
      } else {
        const cv::Mat band = PaperFeature(view, cv::Rect(x0, from, x1 - x0, to - from));
        cv::reduce(band, mean, 1, cv::REDUCE_AVG, CV_64F);
      }
      std::copy(mean.begin<double>(), mean.end<double>(),
                (alongColumns ? colProfile : rowProfile).begin() + from);
    };
    profileBand(left, true);
    profileBand(right, true);
    profileBand(top, false);
    profileBand(bottom, false);
    auto refine = [&](double coarse, const std::vector<double>& profile, bool paperAfter) {
      // The steepest step is centred on a pixel; the edge lies half a pixel further on.
      const double fine = RefineEdge(profile, coarse, reach, paperAfter) + 0.5;
      // An edge found far from the first estimate is not trusted.
      return std::abs(fine - coarse) <= maxShift ? fine : coarse;
    };
    left = refine(left, colProfile, true);
    right = refine(right, colProfile, false);
    top = refine(top, rowProfile, true);
    bottom = refine(bottom, rowProfile, false);
  }

  const int minCut = Pixels(d.minCutoff, d.dpi);
  const int l = static_cast<int>(std::ceil(left)) + minCut + Pixels(d.cutLeft, d.dpi);
  const int t = static_cast<int>(std::ceil(top)) + minCut + Pixels(d.cutTop, d.dpi);
  const int r = static_cast<int>(std::floor(right)) - minCut - Pixels(d.cutRight, d.dpi);
  const int b = static_cast<int>(std::floor(bottom)) - minCut - Pixels(d.cutBottom, d.dpi);
  cv::Rect crop = cv::Rect(cv::Point(l, t), cv::Point(r, b)) & cv::Rect(0, 0, view.cols, view.rows);
  if (crop.width < 2 || crop.height < 2) return kOVGErrorNoResult;
  d.crop = crop;
  d.found = true;
  return kOVGOk;
}

template <class F>
int WithExt(uint32_t handle, F&& body) {
  return Guarded([&]() -> int {
    auto d = ExtDetectors().Get(handle);
    if (!d) return kOVGErrorHandle;
    std::lock_guard lock(d->mutex);
    return body(*d);
  });
}

}  // namespace
}  // namespace ovgraphic

using ovgraphic::ExtDetector;
using ovgraphic::WithExt;

extern "C" {

int OVGraphicDetectObjectExtCreate(OVGHandle* detector) {
  return ovgraphic::Guarded([&]() -> int {
    if (detector == nullptr) return kOVGErrorArgument;
    *detector = ovgraphic::ExtDetectors().Add(std::make_shared<ExtDetector>());
    return kOVGOk;
  });
}

int OVGraphicDetectObjectExtFree(OVGHandle detector) {
  return ovgraphic::ExtDetectors().Remove(detector) ? kOVGOk : kOVGErrorHandle;
}

int OVGraphicDetectObjectExtSetDPI(OVGHandle detector, int dpi) {
  return WithExt(detector, [&](ExtDetector& d) -> int {
    if (dpi < 10 || dpi > 2400) return kOVGErrorArgument;
    d.dpi = dpi;
    return kOVGOk;
  });
}

int OVGraphicDetectObjectExtSetCutoff(OVGHandle detector, int minCutoff, int maxCutoff) {
  return WithExt(detector, [&](ExtDetector& d) -> int {
    if (minCutoff < 0 || maxCutoff < minCutoff) return kOVGErrorArgument;
    d.minCutoff = minCutoff;
    d.maxCutoff = maxCutoff;
    return kOVGOk;
  });
}

int OVGraphicDetectObjectExtSetCutoff2(OVGHandle detector, int left, int right, int top,
                                       int bottom) {
  return WithExt(detector, [&](ExtDetector& d) -> int {
    d.cutLeft = left;
    d.cutRight = right;
    d.cutTop = top;
    d.cutBottom = bottom;
    return kOVGOk;
  });
}

int OVGraphicDetectObjectExtSetUseSecondDetection(OVGHandle detector, int use) {
  return WithExt(detector, [&](ExtDetector& d) -> int {
    d.secondDetection = use != 0;
    return kOVGOk;
  });
}

int OVGraphicDetectObjectExtAnalyse(OVGHandle detector, OVGHandle image) {
  auto object = ovgraphic::FindImage(image);
  if (!object) return kOVGErrorHandle;
  return WithExt(detector, [&](ExtDetector& d) { return ovgraphic::Analyse(d, *object); });
}

int OVGraphicDetectObjectExtCalcCrop4DetectedObject(OVGHandle detector, int* left, int* top,
                                                    int* width, int* height) {
  return WithExt(detector, [&](ExtDetector& d) -> int {
    if (left == nullptr || top == nullptr || width == nullptr || height == nullptr)
      return kOVGErrorArgument;
    if (!d.found) return kOVGErrorNoResult;
    *left = d.crop.x;
    *top = d.crop.y;
    *width = d.crop.width;
    *height = d.crop.height;
    return kOVGOk;
  });
}

}  // extern "C"
