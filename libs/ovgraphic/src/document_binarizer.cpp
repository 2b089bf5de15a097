// Document binarization sized from the page's own strokes: the background is estimated with an
// element wider than the strokes, ink is what stands out against the intensity found along the
// nearby stroke edges, and whole strokes are kept or dropped against the page's ink level.
#include "document_binarizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace ovgraphic {
namespace {

// Measured on thirty real pages (printed, typed and handwritten; show-through, stains, faint
// ink): changing one of these by a third moves the mean F-measure by about a point or less, so
// they are round numbers, not fits to single pages.
constexpr double kBackgroundElement = 3.0;  // closing element, in stroke widths
constexpr double kEdgeWindow = 3.0;         // side of the window of edge statistics, stroke widths
constexpr double kEdgeSpread = 0.4;         // ink lies below edge mean + this x edge deviation
constexpr double kWeakNoise = 2.5;          // a weak ink pixel lies this many noise units off paper
constexpr double kWeakInk = 0.15;           // ... and at least this share of the ink's depth
constexpr double kStrongNoise = 5.0;        // a stroke reaches this many noise units somewhere
constexpr double kStrongInk = 0.5;          // ... and half the page's ink depth
constexpr double kMinSpeck = 1.0;           // smallest stroke area, in squared stroke widths
constexpr double kShowThroughRatio = 0.6;   // lighter group's core below this share of the darker
constexpr double kShowThroughMin = 0.05;    // lighter group's share of the ink area: at least ...
constexpr double kShowThroughMax = 0.45;    // ... and at most (more is faint front ink)
// A dark area touching the picture's edge this large and this full is the scanner's border or
// the desk beside the page, not writing.
constexpr double kBorderArea = 200.0;  // squared stroke widths
constexpr double kBorderFill = 0.5;    // share of its bounding box
// Where the background found with the stroke-sized element lies this far below the one found
// with the page-sized element, the small element sat inside a solid dark area wider than itself
// (a code's modules, bold bars, a filled shape) and saw no paper: the larger estimate stands in.
// Shadows and stains darken both estimates alike.
constexpr double kDarkBackground = 0.6;
// Inside such an area a pixel below this share of its paper level is ink, though no stroke edge
// lies near it.
constexpr int kSolidInk = 128;

using Histogram = std::array<double, 256>;

// Level below which `fraction` of the histogram's weight lies.
int Percentile(const Histogram& h, double fraction) {
  double total = 0;
  for (double v : h) total += v;
  if (total <= 0) return 0;
  double sum = 0;
  for (int i = 0; i < 256; ++i) {
    sum += h[i];
    if (sum >= fraction * total) return i;
  }
  return 255;
}

// Width of dark strokes: the most frequent length of the dark runs along rows and columns of a
// rough black-and-white picture. A stroke crossed at a slant gives longer runs, but nearly every
// stroke meets the rows or the columns close to square.
double StrokeWidth(const cv::Mat& ink) {
  constexpr int kMaxWidth = 100;
  std::array<double, kMaxWidth + 2> histogram{};
  auto count = [&](int length) {
    if (length >= 1 && length <= kMaxWidth) histogram[length] += 1;
  };
  for (int y = 0; y < ink.rows; ++y) {
    const uint8_t* p = ink.ptr<uint8_t>(y);
    int run = 0;
    for (int x = 0; x < ink.cols; ++x) {
      if (p[x] != 0) {
        ++run;
      } else {
        count(run);
        run = 0;
      }
    }
  }
  std::vector<int> runs(ink.cols, 0);
  for (int y = 0; y < ink.rows; ++y) {
    const uint8_t* p = ink.ptr<uint8_t>(y);
    for (int x = 0; x < ink.cols; ++x) {
      if (p[x] != 0) {
        ++runs[x];
      } else {
        count(runs[x]);
        runs[x] = 0;
      }
    }
  }
  // One-pixel runs are mostly noise on the rough picture.
  double best = 0;
  int width = 3;
  for (int d = 2; d <= kMaxWidth; ++d) {
    const double v = histogram[d - 1] + 2 * histogram[d] + histogram[d + 1];
    if (v > best) {
      best = v;
      width = d;
    }
  }
  return width;
}

// Paper level everywhere: a grey closing with an element wider than the strokes removes them,
// whatever their weight, while shadows and stains wider than that stay in the background.
void Background(const cv::Mat& gray, double strokeWidth, cv::Mat& background) {
  const double element = std::max(7.0, kBackgroundElement * strokeWidth);
  const int factor = std::max(1, static_cast<int>(element / 8));
  cv::Mat small;
  cv::resize(gray, small,
             cv::Size(std::max(1, gray.cols / factor), std::max(1, gray.rows / factor)), 0, 0,
             cv::INTER_AREA);
  const int side = std::max(3, static_cast<int>(std::lround(element / factor)) | 1);
  cv::Mat closed;
  cv::morphologyEx(small, closed, cv::MORPH_CLOSE,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(side, side)));
  cv::GaussianBlur(closed, closed, cv::Size(0, 0), side / 4.0 + 0.5);
  cv::resize(closed, background, gray.size(), 0, 0, cv::INTER_LINEAR);
}

// gray / background x 255, clipped; the division goes through a table of reciprocals.
void Normalise(const cv::Mat& gray, const cv::Mat& background, cv::Mat& normalised) {
  std::array<uint32_t, 256> reciprocal{};
  for (int b = 0; b < 256; ++b)
    reciprocal[b] = (255u << 16) / static_cast<uint32_t>(std::max(b, 1));
  normalised.create(gray.size(), CV_8UC1);
  for (int y = 0; y < gray.rows; ++y) {
    const uint8_t* g = gray.ptr<uint8_t>(y);
    const uint8_t* b = background.ptr<uint8_t>(y);
    uint8_t* n = normalised.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x)
      n[x] = static_cast<uint8_t>(std::min<uint32_t>(255, (g[x] * reciprocal[b[x]]) >> 16));
  }
}

// Level below which a pixel is ink, from the normalised intensities on the stroke edges within a
// window: their mean plus a part of their spread; 0 where too few edges lie near. The statistics
// change slowly across a window, so they are gathered on cells of about a third of it and the
// level is interpolated back to every pixel.
void InkLevels(const cv::Mat& normalised, const cv::Mat& edges, int window, cv::Mat& level) {
  const int cell = std::max(1, window / 3);
  const cv::Size cells((normalised.cols + cell - 1) / cell, (normalised.rows + cell - 1) / cell);
  cv::Mat count = cv::Mat::zeros(cells, CV_32F), sum = cv::Mat::zeros(cells, CV_32F),
          squares = cv::Mat::zeros(cells, CV_32F);
  for (int y = 0; y < normalised.rows; ++y) {
    const uint8_t* n = normalised.ptr<uint8_t>(y);
    const uint8_t* e = edges.ptr<uint8_t>(y);
    float* c = count.ptr<float>(y / cell);
    float* s = sum.ptr<float>(y / cell);
    float* q = squares.ptr<float>(y / cell);
    for (int x = 0; x < normalised.cols; ++x) {
      if (e[x] == 0) continue;
      const int k = x / cell;
      c[k] += 1;
      s[k] += n[x];
      q[k] += static_cast<float>(n[x]) * n[x];
    }
  }
  const int side = std::max(1, static_cast<int>(std::lround(static_cast<double>(window) / cell)));
  const cv::Size box(side, side);
  cv::boxFilter(count, count, CV_32F, box, {-1, -1}, false, cv::BORDER_REFLECT);
  cv::boxFilter(sum, sum, CV_32F, box, {-1, -1}, false, cv::BORDER_REFLECT);
  cv::boxFilter(squares, squares, CV_32F, box, {-1, -1}, false, cv::BORDER_REFLECT);
  const float minEdges = static_cast<float>(window);
  cv::Mat coarse(cells, CV_8UC1);
  for (int y = 0; y < cells.height; ++y) {
    const float* c = count.ptr<float>(y);
    const float* s = sum.ptr<float>(y);
    const float* q = squares.ptr<float>(y);
    uint8_t* l = coarse.ptr<uint8_t>(y);
    for (int x = 0; x < cells.width; ++x) {
      if (c[x] < minEdges) {
        l[x] = 0;
        continue;
      }
      const float mean = s[x] / c[x];
      const float deviation = std::sqrt(std::max(0.0f, q[x] / c[x] - mean * mean));
      l[x] = cv::saturate_cast<uint8_t>(mean + kEdgeSpread * deviation);
    }
  }
  if (cell == 1) {
    coarse.copyTo(level);
  } else {
    // Cell centres sit half a cell in; the resize's own pixel-centre convention matches that
    // when the picture is a whole number of cells, and is off by under a pixel otherwise.
    cv::resize(coarse, level, cv::Size(cells.width * cell, cells.height * cell), 0, 0,
               cv::INTER_LINEAR);
    level = level(cv::Rect(0, 0, normalised.cols, normalised.rows));
  }
}

// Full-size working pictures, kept per thread: pages of one size follow each other, and fresh
// buffers of this size cost more in page faults than the work done in them.
struct Scratch {
  cv::Mat normalised, background, roughBackground, solid, contrast, edges, level, candidate,
      darkness, labels, stats, centroids;
};

}  // namespace

cv::Mat BinarizeDocumentPage(const cv::Mat& gray, PageMeasures* measures) {
  CV_Assert(gray.type() == CV_8UC1);
  cv::Mat out(gray.size(), CV_8UC1, cv::Scalar(255));
  if (gray.rows < 3 || gray.cols < 3) return out;
  const cv::Mat cross3 = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
  thread_local Scratch w;

  // A rough black and white against a background with an element wide enough for any stroke,
  // for the stroke width only.
  double strokeWidth = 0;
  {
    Background(gray, std::min(gray.cols, gray.rows) / 25.0, w.roughBackground);
    Normalise(gray, w.roughBackground, w.normalised);
    cv::threshold(w.normalised, w.candidate, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    strokeWidth = StrokeWidth(w.candidate);
  }

  // The page divided by its background: paper near 255 under any light.
  Background(gray, strokeWidth, w.background);
  w.solid.create(gray.size(), CV_8UC1);
  for (int y = 0; y < gray.rows; ++y) {
    uint8_t* b = w.background.ptr<uint8_t>(y);
    const uint8_t* r = w.roughBackground.ptr<uint8_t>(y);
    uint8_t* solid = w.solid.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x) {
      solid[x] = b[x] < kDarkBackground * r[x] ? 1 : 0;
      if (solid[x] != 0) b[x] = r[x];
    }
  }
  Normalise(gray, w.background, w.normalised);
  const cv::Mat& normalised = w.normalised;

  // High-contrast pixels of the normalised page: the edges of strokes.
  cv::morphologyEx(normalised, w.contrast, cv::MORPH_GRADIENT, cross3);
  cv::threshold(w.contrast, w.edges, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);

  // A pixel darker than the stroke edges around it, within about a stroke's width, is inside a
  // stroke.
  const int window = std::max(3, static_cast<int>(std::lround(kEdgeWindow * strokeWidth)) | 1);
  InkLevels(normalised, w.edges, window, w.level);
  cv::Mat& candidate = w.candidate;
  candidate.create(gray.size(), CV_8UC1);
  for (int y = 0; y < gray.rows; ++y) {
    const uint8_t* n = normalised.ptr<uint8_t>(y);
    const uint8_t* l = w.level.ptr<uint8_t>(y);
    uint8_t* c = candidate.ptr<uint8_t>(y);
    const uint8_t* solid = w.solid.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x)
      c[x] = (l[x] != 0 && n[x] <= l[x]) || (solid[x] != 0 && n[x] < kSolidInk) ? 255 : 0;
  }

  // The page's own ink and paper levels, in darkness below the paper.
  cv::subtract(cv::Scalar(255), normalised, w.darkness);
  const cv::Mat& darkness = w.darkness;
  Histogram inkHistogram{}, paperHistogram{};
  for (int y = 0; y < gray.rows; ++y) {
    const uint8_t* d = darkness.ptr<uint8_t>(y);
    const uint8_t* c = candidate.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x) (c[x] != 0 ? inkHistogram : paperHistogram)[d[x]] += 1;
  }
  const double inkDarkness = Percentile(inkHistogram, 0.5);
  const double paperMedian = Percentile(paperHistogram, 0.5);
  Histogram deviations{};
  for (int i = 0; i < 256; ++i)
    deviations[std::min(255, static_cast<int>(std::abs(i - paperMedian)))] += paperHistogram[i];
  const double paperNoise = std::max(1.0, 1.4826 * Percentile(deviations, 0.5));
  if (measures != nullptr) *measures = {strokeWidth, inkDarkness, paperNoise};

  // Weak ink pixels count only when they lie clearly off the paper; a stroke counts only when it
  // reaches the page's ink level somewhere. Show-through and stains stay lighter than that.
  const double weak = std::max(paperMedian + kWeakNoise * paperNoise, kWeakInk * inkDarkness);
  const double strong = std::max(paperMedian + kStrongNoise * paperNoise, kStrongInk * inkDarkness);
  for (int y = 0; y < gray.rows; ++y) {
    const uint8_t* d = darkness.ptr<uint8_t>(y);
    uint8_t* c = candidate.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x)
      if (d[x] < weak) c[x] = 0;
  }
  cv::Mat& labels = w.labels;
  const cv::Mat& stats = w.stats;
  const int count8 =
      cv::connectedComponentsWithStats(candidate, labels, w.stats, w.centroids, 8, CV_32S);
  std::vector<uint8_t> keep(count8, 0);
  std::vector<int> strongPixels(count8, 0);
  // Core of each stroke: its third-darkest pixel, so that one noisy pixel does not decide. Not
  // smoothed: a line one pixel wide keeps its real depth.
  std::vector<std::array<uint8_t, 3>> darkest(count8, {0, 0, 0});
  for (int y = 0; y < gray.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    const uint8_t* d = darkness.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x) {
      if (l[x] <= 0) continue;
      if (d[x] >= strong) ++strongPixels[l[x]];
      auto& top = darkest[l[x]];
      if (d[x] > top[2]) {
        top[2] = d[x];
        if (top[2] > top[1]) std::swap(top[1], top[2]);
        if (top[1] > top[0]) std::swap(top[0], top[1]);
      }
    }
  }
  std::vector<int> core(count8, 0);
  for (int i = 1; i < count8; ++i) core[i] = darkest[i][2];
  const double minArea = kMinSpeck * strokeWidth * strokeWidth;
  // Show-through from the back of the page forms strokes of its own that stay lighter than the
  // front's ink: when the strokes' darkest levels fall into two clearly separate groups, both
  // large, the lighter group is dropped.
  Histogram cores{};
  for (int i = 1; i < count8; ++i) {
    const int area = stats.at<int>(i, cv::CC_STAT_AREA);
    if (strongPixels[i] > 0 && area >= minArea) cores[core[i]] += area;
  }
  int split = 0;
  {
    double total = 0, sum = 0;
    for (int i = 0; i < 256; ++i) total += cores[i], sum += i * cores[i];
    double best = -1, wLow = 0, sLow = 0;
    int level = 0;
    double lowMean = 0, highMean = 0, lowWeight = 0;
    for (int t = 0; t < 255; ++t) {
      wLow += cores[t];
      sLow += t * cores[t];
      const double wHigh = total - wLow;
      if (wLow <= 0 || wHigh <= 0) continue;
      const double m0 = sLow / wLow, m1 = (sum - sLow) / wHigh;
      const double between = wLow * wHigh * (m1 - m0) * (m1 - m0);
      if (between > best) best = between, level = t, lowMean = m0, highMean = m1, lowWeight = wLow;
    }
    if (total > 0 && lowMean < kShowThroughRatio * highMean &&
        lowWeight < kShowThroughMax * total && lowWeight > kShowThroughMin * total)
      split = level + 1;
  }
  for (int i = 1; i < count8; ++i) {
    const int area = stats.at<int>(i, cv::CC_STAT_AREA);
    keep[i] = strongPixels[i] > 0 && area >= minArea && core[i] >= split ? 1 : 0;
    const int left = stats.at<int>(i, cv::CC_STAT_LEFT), top = stats.at<int>(i, cv::CC_STAT_TOP);
    const int width = stats.at<int>(i, cv::CC_STAT_WIDTH);
    const int height = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    const bool touchesEdge =
        left == 0 || top == 0 || left + width == gray.cols || top + height == gray.rows;
    if (touchesEdge && area > kBorderArea * strokeWidth * strokeWidth &&
        area > kBorderFill * width * height)
      keep[i] = 0;
  }
  for (int y = 0; y < gray.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    uint8_t* o = out.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x)
      if (keep[l[x]]) o[x] = 0;
  }
  return out;
}

}  // namespace ovgraphic
