// Per-channel histograms of preview pictures: flattening, peak search, the paper-white summit
// of each channel, brightness suggestion and status, noise detection and the chart drawing.
#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "handle_table.h"
#include "image_object.h"
#include "ovgraphic/ovgraphic.h"

namespace ovgraphic {
namespace {

// Keeps per-channel 256-bin histograms of preview pictures behind handles and derives the
// paper-white summit and a brightness step from them. Every C entry point reaches its Histogram
// through WithHistogram, which holds the object and its mutex for the whole call. Build fills the
// bins, Flatten smooths them in place and Search finds each channel's summits. Search must follow
// Build, and the summit, suggestion and status queries need a finished Search; otherwise they
// answer kOVGErrorNoResult. A new Build clears the search.
enum Channel { kRed = 0, kGreen = 1, kGreen2 = 2, kBlue = 3, kGray = 4, kChannels = 5 };

constexpr int kTargetWhite = 200;       // grey white summit the suggestion aims at
constexpr int kWhiteBand = 25;          // summit within target +- band: brightness is fine
constexpr double kNoiseShare = 0.0005;  // bins below this share of pixels are noise
constexpr double kPeakShare = 0.02;     // a summit must reach this share of the highest bin
// Suggest never answers a step above this, even though steps up to 60 are accepted as input.
constexpr int kMaxStep = 27;
// When no jump position is pending, Suggest moves the step by at most this much per call.
constexpr int kStepLimitAfterJump = 3;

// The mutex guards every other field. `peaks` of each channel are in ascending order,
// `jumpPosition` is -1 while none is pending, and `pixels` counts Bayer cells rather than sensor
// samples.
struct Histogram {
  std::mutex mutex;
  std::array<std::array<double, 256>, kChannels> bins{};
  std::array<uint8_t, kChannels> summit{};
  std::array<std::vector<int>, kChannels> peaks;
  bool built = false;
  bool searched = false;
  bool noiseDetection = true;
  int jumpPosition = -1;
  uint64_t pixels = 0;
};

// A function-local static, so a single table serves the process and is created on first use.
HandleTable<Histogram>& Histograms() {
  static HandleTable<Histogram> table;
  return table;
}

// The shared_ptr taken from the table keeps the object alive through `body` even if another thread
// frees the handle. Exceptions from the lookup, the lock or the body come back as
// kOVGErrorInternal.
template <class F>
int WithHistogram(uint32_t handle, F&& body) {
  return Guarded([&]() -> int {
    auto h = Histograms().Get(handle);
    if (!h) return kOVGErrorHandle;
    std::lock_guard lock(h->mutex);
    return body(*h);
  });
}

void Build(Histogram& h, const ImageObject& image) {
  // Counted in whole numbers, neighbouring cells or pixels into two sets of counts: a level
  // repeated next door would otherwise wait on the increment of the same counter before. The
  // sums in double are the same numbers.
  using Counts = std::array<std::array<uint32_t, 256>, kChannels>;
  std::array<Counts, 2> counts{};
  const cv::Mat view = image.View();
  if (image.layout == kOVGLayoutBayer) {
    // Mosaic: G R / B G2 cells; grey from each whole cell.
    for (int y = 0; y + 1 < view.rows; y += 2) {
      const uint8_t* r0 = view.ptr<uint8_t>(y);
      const uint8_t* r1 = view.ptr<uint8_t>(y + 1);
      for (int x = 0; x + 1 < view.cols; x += 2) {
        // Neighbouring cells alternate between the two sets of counts, because the cell index x/2
        // decides which set.
        Counts& n = counts[(x >> 1) & 1];
        const int g = r0[x], r = r0[x + 1], b = r1[x], g2 = r1[x + 1];
        n[kGreen][g] += 1;
        n[kRed][r] += 1;
        n[kBlue][b] += 1;
        n[kGreen2][g2] += 1;
        // The weights add up to 256, so the shift keeps grey within 0..255; a cell of four 200s
        // gives 200*256>>8 = 200.
        n[kGray][(77 * r + 75 * g + 75 * g2 + 29 * b) >> 8] += 1;
      }
    }
    // Only whole 2x2 cells are counted; an odd last row or column is left out.
    h.pixels = static_cast<uint64_t>(view.rows / 2) * (view.cols / 2);
  } else if (image.Channels() == 3) {
    for (int y = 0; y < view.rows; ++y) {
      const uint8_t* p = view.ptr<uint8_t>(y);
      for (int x = 0; x < view.cols; ++x, p += 3) {
        Counts& n = counts[x & 1];
        n[kBlue][p[0]] += 1;
        n[kGreen][p[1]] += 1;
        n[kRed][p[2]] += 1;
        // Samples are in B, G, R order, and these weights also add up to 256.
        n[kGray][(29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8] += 1;
      }
    }
    // A three-channel picture has no second green, so Green2 repeats Green and both summits match.
    counts[0][kGreen2] = counts[0][kGreen];
    counts[1][kGreen2] = counts[1][kGreen];
    h.pixels = view.total();
  } else {
    cv::Mat gray = GrayOf(image);
    for (int y = 0; y < gray.rows; ++y) {
      const uint8_t* p = gray.ptr<uint8_t>(y);
      for (int x = 0; x < gray.cols; ++x) counts[x & 1][0][p[x]] += 1;
    }
    // Every channel of a one-channel picture gets the grey counts.
    for (auto& n : counts)
      for (int c = 1; c < kChannels; ++c) n[c] = n[0];
    h.pixels = gray.total();
  }
  for (int c = 0; c < kChannels; ++c)
    for (int v = 0; v < 256; ++v)
      h.bins[c][v] = static_cast<double>(counts[0][c][v]) + static_cast<double>(counts[1][c][v]);
  h.built = true;
  // Summits of an earlier picture must not be read as this picture's.
  h.searched = false;
}

// Replaces every bin with the mean of a window of `width` bins. For width 4 the window is one bin
// before and two after. Near 0 and 255 the window is cut short and the mean divides by fewer bins,
// so the ends are not pulled down. Calling it again smooths further, and it leaves `searched` as
// it was.
void Flatten(Histogram& h, int width) {
  for (auto& channel : h.bins) {
    std::array<double, 256> smoothed{};
    const int before = (width - 1) / 2;
    const int after = width - 1 - before;
    for (int i = 0; i < 256; ++i) {
      double sum = 0;
      int count = 0;
      for (int j = std::max(0, i - before); j <= std::min(255, i + after); ++j) {
        sum += channel[j];
        ++count;
      }
      smoothed[i] = sum / count;
    }
    channel = smoothed;
  }
}

void Search(Histogram& h) {
  // For 1,000,000 pixels with detection on, a bin needs more than 500 counts to be a summit.
  const double noise = h.noiseDetection ? kNoiseShare * static_cast<double>(h.pixels) : 0.0;
  for (int c = 0; c < kChannels; ++c) {
    const auto& bins = h.bins[c];
    const double highest = *std::max_element(bins.begin(), bins.end());
    h.peaks[c].clear();
    // With noise detection off every local maximum counts; with it on, bins holding only a few
    // stray pixels and summits far below the main ones are ignored.
    const double least = h.noiseDetection ? std::max(noise, kPeakShare * highest) : 0.0;
    for (int i = 0; i < 256;) {
      const double v = bins[i];
      int end = i;
      while (end + 1 < 256 && bins[end + 1] == v) ++end;
      const bool risesBefore = i == 0 || bins[i - 1] < v;
      const bool fallsAfter = end == 255 || bins[end + 1] < v;
      // A flattened spike is a plateau; its summit is the plateau's middle.
      if (v > 0 && v > least && risesBefore && fallsAfter) h.peaks[c].push_back((i + end) / 2);
      i = end + 1;
    }
    // The paper white is the brightest summit; a saturated picture has its summit at 255.
    h.summit[c] = h.peaks[c].empty() ? 0 : static_cast<uint8_t>(h.peaks[c].back());
  }
  h.searched = true;
}

// Returns the next step, or 100 for "keep the current one". Example: white 160 at step 10 gives
// 10*200/160 = 12.5, rounded to 13, which is within 7..13. White 100 at step 10 wants 20 but is
// held to 13. A summit of 254 or more at step 10 gives 6.6, rounded to 7.
int Suggest(Histogram& h, int currentStep) {
  const int white = h.summit[kGray];
  if (white == 0) return 100;
  if (std::abs(white - kTargetWhite) <= kWhiteBand) return 100;
  // The exposure is proportional to the step: scale the step by the missing light. A
  // saturated summit says nothing about how much too bright: come down by a third.
  double wanted =
      white >= 254 ? currentStep * 0.66 : currentStep * static_cast<double>(kTargetWhite) / white;
  int next = static_cast<int>(std::lround(wanted));
  // Only whether a position is set is read here, not its value, and it is used up by this call.
  if (h.jumpPosition >= 0) {
    // Right after a jump position was set (before a snapshot) the step may jump freely once.
    h.jumpPosition = -1;
  } else {
    next = std::clamp(next, currentStep - kStepLimitAfterJump, currentStep + kStepLimitAfterJump);
  }
  // Rounding can leave the step unchanged, so it is moved one toward the target: white 170 at step
  // 1 gives 1.18, rounded to 1, and becomes 2.
  if (next == currentStep) next += white < kTargetWhite ? 1 : -1;
  next = std::clamp(next, 0, kMaxStep);
  // When the limits leave no change possible, for example step 0 and too bright, the answer is
  // 100.
  return next == currentStep ? 100 : next;
}

int GetSummit(uint32_t handle, Channel channel, uint8_t* summit) {
  return WithHistogram(handle, [&](Histogram& h) -> int {
    if (summit == nullptr) return kOVGErrorArgument;
    if (!h.searched) return kOVGErrorNoResult;
    *summit = h.summit[channel];
    return kOVGOk;
  });
}

// Paints over the whole of `chart`, which must be 8-bit BGR. Bits 0..3 of `flags` pick red, green,
// green2 and blue; grey is never drawn. All curves share one vertical scale, the highest bin among
// the channels shown.
void DrawChart(const Histogram& h, cv::Mat& chart, int flags) {
  chart.setTo(cv::Scalar::all(255));
  const int left = 4, bottom = chart.rows - 4, top = 4;
  const double width = chart.cols - 8, height = bottom - top;
  // Grid: quarters of the grey range.
  for (int q = 0; q <= 4; ++q) {
    const int x = left + static_cast<int>(width * q / 4);
    cv::line(chart, {x, top}, {x, bottom}, cv::Scalar::all(215), 1);
  }
  cv::line(chart, {left, bottom}, {left + static_cast<int>(width), bottom}, cv::Scalar::all(120),
           1);
  // Colours indexed by Channel, in BGR order.
  static const cv::Scalar kColors[4] = {{0, 0, 220}, {0, 170, 0}, {0, 90, 0}, {220, 0, 0}};
  // Starting at 1 avoids dividing by zero when every shown bin is empty.
  double highest = 1;
  for (int c = 0; c < 4; ++c)
    if (flags & (1 << c))
      highest = std::max(highest, *std::max_element(h.bins[c].begin(), h.bins[c].end()));
  for (int c = 0; c < 4; ++c) {
    if (!(flags & (1 << c))) continue;
    std::vector<cv::Point> curve;
    for (int i = 0; i < 256; ++i)
      curve.emplace_back(left + static_cast<int>(width * i / 255),
                         bottom - static_cast<int>(height * h.bins[c][i] / highest));
    cv::polylines(chart, curve, false, kColors[c], 1, cv::LINE_AA);
    if (h.searched && h.summit[c] > 0) {
      const int x = left + static_cast<int>(width * h.summit[c] / 255);
      // A short mark at the top shows where Search put the summit.
      cv::line(chart, {x, top}, {x, top + 8}, kColors[c], 2);
    }
  }
}

}  // namespace
}  // namespace ovgraphic

using ovgraphic::Histogram;
using ovgraphic::WithHistogram;

extern "C" {

int OVGraphicHistogramCreate(OVGHandle* histogram, int model) {
  return ovgraphic::Guarded([&]() -> int {
    if (histogram == nullptr || model < 7750 || model > 7758) return kOVGErrorArgument;
    *histogram = ovgraphic::Histograms().Add(std::make_shared<Histogram>());
    return kOVGOk;
  });
}

int OVGraphicHistogramFree(OVGHandle histogram) {
  // Removal only drops the table's reference; a call already holding the object finishes with it.
  return ovgraphic::Histograms().Remove(histogram) ? kOVGOk : kOVGErrorHandle;
}

int OVGraphicHistogramBuild(OVGHandle histogram, OVGHandle image) {
  // The image is looked up before the histogram, so a missing image answers kOVGErrorHandle
  // without touching the histogram.
  auto object = ovgraphic::FindImage(image);
  if (!object) return kOVGErrorHandle;
  return WithHistogram(histogram, [&](Histogram& h) -> int {
    ovgraphic::Build(h, *object);
    return kOVGOk;
  });
}

int OVGraphicHistogramFlattenAllChannels(OVGHandle histogram, int width) {
  return WithHistogram(histogram, [&](Histogram& h) -> int {
    if (width < 1 || width > 64) return kOVGErrorArgument;
    if (!h.built) return kOVGErrorNoResult;
    ovgraphic::Flatten(h, width);
    return kOVGOk;
  });
}

int OVGraphicHistogramSearchForMaximas(OVGHandle histogram) {
  return WithHistogram(histogram, [&](Histogram& h) -> int {
    if (!h.built) return kOVGErrorNoResult;
    ovgraphic::Search(h);
    return kOVGOk;
  });
}

int OVGraphicHistogramSetJumpToPos(OVGHandle histogram, int position) {
  return WithHistogram(histogram, [&](Histogram& h) -> int {
    // Suggest reads only that a position is set, not which.
    if (position < 0 || position > 60) return kOVGErrorArgument;
    h.jumpPosition = position;
    return kOVGOk;
  });
}

int OVGraphicHistogramGetBrightnessSuggestion(OVGHandle histogram, int model, int currentStep,
                                              int* suggestion) {
  return WithHistogram(histogram, [&](Histogram& h) -> int {
    if (suggestion == nullptr || model < 7750 || model > 7758) return kOVGErrorArgument;
    // Steps up to 60 are accepted, but the answer is capped at kMaxStep.
    if (currentStep < 0 || currentStep > 60) return kOVGErrorArgument;
    if (!h.searched) return kOVGErrorNoResult;
    *suggestion = ovgraphic::Suggest(h, currentStep);
    return kOVGOk;
  });
}

int OVGraphicHistogramGetStatusBrightness(OVGHandle histogram, int* status) {
  return WithHistogram(histogram, [&](Histogram& h) -> int {
    if (status == nullptr) return kOVGErrorArgument;
    if (!h.searched) return kOVGErrorNoResult;
    const int white = h.summit[ovgraphic::kGray];
    *status = std::abs(white - ovgraphic::kTargetWhite) <= ovgraphic::kWhiteBand
                  ? 0
                  : (white < ovgraphic::kTargetWhite ? -1 : 1);
    return kOVGOk;
  });
}

int OVGraphicHistogramGetWhiteSummitRed(OVGHandle histogram, std::uint8_t* summit) {
  return ovgraphic::GetSummit(histogram, ovgraphic::kRed, summit);
}
int OVGraphicHistogramGetWhiteSummitGreen(OVGHandle histogram, std::uint8_t* summit) {
  return ovgraphic::GetSummit(histogram, ovgraphic::kGreen, summit);
}
int OVGraphicHistogramGetWhiteSummitGreen2(OVGHandle histogram, std::uint8_t* summit) {
  return ovgraphic::GetSummit(histogram, ovgraphic::kGreen2, summit);
}
int OVGraphicHistogramGetWhiteSummitBlue(OVGHandle histogram, std::uint8_t* summit) {
  return ovgraphic::GetSummit(histogram, ovgraphic::kBlue, summit);
}
int OVGraphicHistogramGetWhiteSummitGray(OVGHandle histogram, std::uint8_t* summit) {
  return ovgraphic::GetSummit(histogram, ovgraphic::kGray, summit);
}

int OVGraphicHistogramGetNoiseDetection(OVGHandle histogram, int* enabled) {
  return WithHistogram(histogram, [&](Histogram& h) -> int {
    if (enabled == nullptr) return kOVGErrorArgument;
    *enabled = h.noiseDetection ? 1 : 0;
    return kOVGOk;
  });
}

int OVGraphicHistogramSetNoiseDetection(OVGHandle histogram, int enabled) {
  return WithHistogram(histogram, [&](Histogram& h) -> int {
    // Takes effect at the next Search; summits already found stay as they are.
    h.noiseDetection = enabled != 0;
    return kOVGOk;
  });
}

int OVGraphicHistogramDrawChart(OVGHandle histogram, OVGHandle image, int model, int flags) {
  auto object = ovgraphic::FindImage(image);
  if (!object) return kOVGErrorHandle;
  return WithHistogram(histogram, [&](Histogram& h) -> int {
    if (model < 7750 || model > 7758 || flags < 0 || flags > 15) return kOVGErrorArgument;
    // The chart is drawn into the image itself, replacing its pixels.
    if (object->layout == kOVGLayoutBayer || (object->Channels() != 3 && object->Channels() != 1))
      return kOVGErrorFormat;
    if (object->width < 16 || object->height < 16) return kOVGErrorFormat;
    cv::Mat view = object->View();
    if (object->Channels() == 3) {
      ovgraphic::DrawChart(h, view, flags);
    } else {
      // A grey image gets the chart drawn in colour and then converted, so the curves end up as
      // grey levels.
      cv::Mat color(view.size(), CV_8UC3);
      ovgraphic::DrawChart(h, color, flags);
      cv::cvtColor(color, view, cv::COLOR_BGR2GRAY);
    }
    return kOVGOk;
  });
}

}  // extern "C"
