// Fast binarization for detection and previews, and the document filters of the optimizer:
// smoothing, local-adaptive binarization and high-contrast filtering inside a region.
#include <algorithm>
#include <mutex>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "document_binarizer.h"
#include "handle_table.h"
#include "image_object.h"
#include "ovgraphic/ovgraphic.h"

namespace ovgraphic {
namespace {

struct FastBinarizer {
  std::mutex mutex;
  cv::Size size;
  cv::Mat gray, mean;
};

struct Optimizer {
  std::mutex mutex;
  cv::Rect roi;  // empty = whole picture
};

HandleTable<FastBinarizer>& Binarizers() {
  static HandleTable<FastBinarizer> table;
  return table;
}

HandleTable<Optimizer>& Optimizers() {
  static HandleTable<Optimizer> table;
  return table;
}

// Local mean threshold: a pixel is ink when it is darker than its neighbourhood by a margin.
// The box filter costs the same for any window, so the window can be wide enough to span
// letters; the margin keeps flat paper white.
// Ink (0) where the level lies more than the margin below the mean, paper (255) elsewhere.
// Whole vectors first, the same comparison on the tail.
void ThresholdRow(uint8_t* levels, const uint16_t* mean, int width) {
  constexpr int kMargin = 12;
  int x = 0;
#if CV_SIMD128
  const cv::v_uint16x8 margin = cv::v_setall_u16(kMargin);
  for (; x + 16 <= width; x += 16) {
    cv::v_uint16x8 lo, hi;
    cv::v_expand(cv::v_load(levels + x), lo, hi);
    // Both sides stay below 2^15: a mean is at most 255.
    const cv::v_uint16x8 paperLo = cv::v_load(mean + x) <= lo + margin;
    const cv::v_uint16x8 paperHi = cv::v_load(mean + x + 8) <= hi + margin;
    cv::v_store(levels + x, cv::v_pack(paperLo >> 8, paperHi >> 8));
  }
#endif
  for (; x < width; ++x) levels[x] = (levels[x] + kMargin < mean[x]) ? 0 : 255;
}

void FastBinarize(FastBinarizer& b, cv::Mat& view, int channels) {
  // A grey picture is binarized where it is: the box filter reads it before anything changes.
  cv::Mat levels = view;
  if (channels == 3) {
    cv::cvtColor(view, b.gray, cv::COLOR_BGR2GRAY);
    levels = b.gray;
  }
  const int window = std::max(15, (std::min(levels.cols, levels.rows) / 24) | 1);
  cv::boxFilter(levels, b.mean, CV_16U, cv::Size(window, window), cv::Point(-1, -1), true,
                cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  for (int y = 0; y < levels.rows; ++y)
    ThresholdRow(levels.ptr<uint8_t>(y), b.mean.ptr<uint16_t>(y), levels.cols);
  if (channels == 3) cv::cvtColor(b.gray, view, cv::COLOR_GRAY2BGR);
}

// Paper background of a grey picture: the text is removed by a grey closing on a reduced
// picture (strokes narrower than the element vanish), then smoothed and enlarged again.
cv::Mat Background(const cv::Mat& gray) {
  const int factor = std::max(1, std::min(gray.cols, gray.rows) / 300);
  cv::Mat small;
  cv::resize(gray, small,
             cv::Size(std::max(1, gray.cols / factor), std::max(1, gray.rows / factor)), 0, 0,
             cv::INTER_AREA);
  cv::Mat closed;
  cv::morphologyEx(small, closed, cv::MORPH_CLOSE,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9)));
  cv::GaussianBlur(closed, closed, cv::Size(0, 0), 3);
  cv::Mat background;
  cv::resize(closed, background, gray.size(), 0, 0, cv::INTER_LINEAR);
  return background;
}

// Grey picture divided by its background: paper 255 everywhere, shadows and fall-off gone.
cv::Mat Normalised(const cv::Mat& gray, int strength) {
  cv::Mat background = Background(gray);
  // A background darker than a tenth of the picture's white is no paper: keep it from
  // blowing up noise.
  const int floor = std::max(8, strength / 10);
  cv::Mat normalised(gray.size(), CV_8UC1);
  for (int y = 0; y < gray.rows; ++y) {
    const uint8_t* g = gray.ptr<uint8_t>(y);
    const uint8_t* b = background.ptr<uint8_t>(y);
    uint8_t* n = normalised.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x)
      n[x] = cv::saturate_cast<uint8_t>(255.0 * g[x] / std::max<int>(b[x], floor));
  }
  return normalised;
}

cv::Mat DocumentBinarize(const cv::Mat& gray, int /*strength*/) {
  // The page's own levels replace the caller's white level, which one glare can set.
  return BinarizeDocumentPage(gray);
}

cv::Rect EffectiveRoi(const Optimizer& o, cv::Size size) {
  if (o.roi.width <= 0 || o.roi.height <= 0) return {cv::Point(0, 0), size};
  return o.roi & cv::Rect(cv::Point(0, 0), size);
}

template <class F>
int WithOptimizer(uint32_t handle, F&& body) {
  return Guarded([&]() -> int {
    auto o = Optimizers().Get(handle);
    if (!o) return kOVGErrorHandle;
    std::lock_guard lock(o->mutex);
    return body(*o);
  });
}

// Runs `filter` on the region of source into destination; outside the region the destination
// gets the source. Source and destination must have the same size and pixel kind.
template <class F>
int FilterInRoi(uint32_t handle, uint32_t source, uint32_t destination, bool greyOut, F&& filter) {
  auto from = FindImage(source);
  auto to = FindImage(destination);
  if (!from || !to) return kOVGErrorHandle;
  if (from->width != to->width || from->height != to->height) return kOVGErrorFormat;
  if (from->layout == kOVGLayoutBayer || to->layout == kOVGLayoutBayer) return kOVGErrorFormat;
  if (from->Channels() != 1 && from->Channels() != 3) return kOVGErrorFormat;
  if (to->Channels() != 1 && to->Channels() != 3) return kOVGErrorFormat;
  if (!greyOut && to->Channels() != from->Channels()) return kOVGErrorFormat;
  return WithOptimizer(handle, [&](Optimizer& o) -> int {
    const cv::Rect roi = EffectiveRoi(o, cv::Size(from->width, from->height));
    if (roi.empty()) return kOVGErrorArgument;
    cv::Mat input = from->View().clone();  // source and destination may share pixels
    cv::Mat output = to->View();
    if (to->Channels() == input.channels()) {
      if (source != destination) input.copyTo(output);
    } else {
      cv::Mat gray;
      cv::cvtColor(input, gray, input.channels() == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_GRAY2BGR);
      gray.copyTo(output);
    }
    cv::Mat result = filter(input(roi));
    cv::Mat target = output(roi);
    if (result.channels() == target.channels()) {
      result.copyTo(target);
    } else {
      cv::cvtColor(result, target,
                   result.channels() == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGR2GRAY);
    }
    return kOVGOk;
  });
}

cv::Mat GrayView(const cv::Mat& m) {
  if (m.channels() == 1) return m;
  cv::Mat gray;
  cv::cvtColor(m, gray, cv::COLOR_BGR2GRAY);
  return gray;
}

}  // namespace
}  // namespace ovgraphic

using ovgraphic::FastBinarizer;
using ovgraphic::Optimizer;

extern "C" {

int OVGraphicFastBinarizeCreate(OVGHandle* binarizer, int width, int height) {
  return ovgraphic::Guarded([&]() -> int {
    if (binarizer == nullptr || width < 1 || height < 1 || width > 65535 || height > 65535)
      return kOVGErrorArgument;
    auto b = std::make_shared<FastBinarizer>();
    b->size = cv::Size(width, height);
    *binarizer = ovgraphic::Binarizers().Add(std::move(b));
    return kOVGOk;
  });
}

int OVGraphicFastBinarizeFree(OVGHandle binarizer) {
  return ovgraphic::Binarizers().Remove(binarizer) ? kOVGOk : kOVGErrorHandle;
}

int OVGraphicFastBinarizeImage(OVGHandle binarizer, OVGHandle image) {
  return ovgraphic::Guarded([&]() -> int {
    auto b = ovgraphic::Binarizers().Get(binarizer);
    auto object = ovgraphic::FindImage(image);
    if (!b || !object) return kOVGErrorHandle;
    if (object->layout == kOVGLayoutBayer || (object->Channels() != 1 && object->Channels() != 3))
      return kOVGErrorFormat;
    std::lock_guard lock(b->mutex);
    cv::Mat view = object->View();
    ovgraphic::FastBinarize(*b, view, object->Channels());
    return kOVGOk;
  });
}

int OVGraphicOptimizerCreate(OVGHandle* optimizer) {
  return ovgraphic::Guarded([&]() -> int {
    if (optimizer == nullptr) return kOVGErrorArgument;
    *optimizer = ovgraphic::Optimizers().Add(std::make_shared<Optimizer>());
    return kOVGOk;
  });
}

int OVGraphicOptimizerFree(OVGHandle optimizer) {
  return ovgraphic::Optimizers().Remove(optimizer) ? kOVGOk : kOVGErrorHandle;
}

int OVGraphicOptimizerSetROI(OVGHandle optimizer, int left, int top, int width, int height) {
  return ovgraphic::WithOptimizer(optimizer, [&](Optimizer& o) -> int {
    if (left < 0 || top < 0 || width < 0 || height < 0) return kOVGErrorArgument;
    o.roi = cv::Rect(left, top, width, height);
    return kOVGOk;
  });
}

int OVGraphicOptimizerSmooth(OVGHandle optimizer, OVGHandle source, OVGHandle destination,
                             int strength) {
  if (strength < 0 || strength > 255) return kOVGErrorArgument;
  return ovgraphic::FilterInRoi(optimizer, source, destination, false, [&](const cv::Mat& in) {
    // Edge-preserving: noise on paper is smoothed, letter edges stay. The colour sigma follows
    // the picture's white so that dim pictures are not flattened.
    cv::Mat out;
    cv::bilateralFilter(in, out, 5, std::max(8.0, strength * 0.08), 3.0);
    return out;
  });
}

int OVGraphicOptimizerBinarize(OVGHandle optimizer, OVGHandle source, OVGHandle destination,
                               int strength) {
  if (strength < 0 || strength > 255) return kOVGErrorArgument;
  return ovgraphic::FilterInRoi(optimizer, source, destination, true, [&](const cv::Mat& in) {
    return ovgraphic::DocumentBinarize(ovgraphic::GrayView(in), strength);
  });
}

int OVGraphicOptimizerFilterHighContrast(OVGHandle optimizer, OVGHandle gray, OVGHandle source,
                                         OVGHandle destination, int strength) {
  if (strength < 0 || strength > 255) return kOVGErrorArgument;
  auto guide = ovgraphic::FindImage(gray);
  auto from = ovgraphic::FindImage(source);
  if (!guide || !from) return kOVGErrorHandle;
  if (guide->width != from->width || guide->height != from->height) return kOVGErrorFormat;
  cv::Mat guideGray = ovgraphic::GrayOf(*guide).clone();
  cv::Rect full(0, 0, from->width, from->height);
  cv::Rect roi = full;
  {
    auto o = ovgraphic::Optimizers().Get(optimizer);
    if (!o) return kOVGErrorHandle;
    std::lock_guard lock(o->mutex);
    roi = ovgraphic::EffectiveRoi(*o, full.size());
  }
  return ovgraphic::FilterInRoi(optimizer, source, destination, false, [&](const cv::Mat& in) {
    // Gain per pixel from the guide: the paper goes to white, then the ink is deepened by a
    // curve that keeps the mid-tones of pictures.
    cv::Mat g = guideGray(roi);
    cv::Mat normalised = ovgraphic::Normalised(g, strength);
    cv::Mat out = in.clone();
    const int channels = in.channels();
    std::array<uint8_t, 256> curve{};
    for (int v = 0; v < 256; ++v) {
      const double t = v / 255.0;
      const double s = t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);  // S-curve
      curve[v] = cv::saturate_cast<uint8_t>(255.0 * (0.35 * t + 0.65 * s));
    }
    for (int y = 0; y < in.rows; ++y) {
      const uint8_t* gp = g.ptr<uint8_t>(y);
      const uint8_t* np = normalised.ptr<uint8_t>(y);
      uint8_t* o = out.ptr<uint8_t>(y);
      for (int x = 0; x < in.cols; ++x) {
        const double gain = gp[x] > 0 ? static_cast<double>(np[x]) / gp[x] : 1.0;
        for (int c = 0; c < channels; ++c) {
          const int v = cv::saturate_cast<uint8_t>(o[x * channels + c] * gain);
          o[x * channels + c] = curve[v];
        }
      }
    }
    return out;
  });
}

}  // extern "C"
