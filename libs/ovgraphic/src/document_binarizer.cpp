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

Histogram HistogramOf(const cv::Mat& picture, const cv::Mat& mask) {
  Histogram h{};
  for (int y = 0; y < picture.rows; ++y) {
    const uint8_t* p = picture.ptr<uint8_t>(y);
    const uint8_t* m = mask.empty() ? nullptr : mask.ptr<uint8_t>(y);
    for (int x = 0; x < picture.cols; ++x)
      if (m == nullptr || m[x] != 0) h[p[x]] += 1;
  }
  return h;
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
cv::Mat Background(const cv::Mat& gray, double strokeWidth) {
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
  cv::Mat background;
  cv::resize(closed, background, gray.size(), 0, 0, cv::INTER_LINEAR);
  return background;
}

cv::Mat Normalise(const cv::Mat& gray, const cv::Mat& background) {
  cv::Mat normalised(gray.size(), CV_8UC1);
  for (int y = 0; y < gray.rows; ++y) {
    const uint8_t* g = gray.ptr<uint8_t>(y);
    const uint8_t* b = background.ptr<uint8_t>(y);
    uint8_t* n = normalised.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x)
      n[x] = static_cast<uint8_t>(std::min(255, 255 * g[x] / std::max<int>(b[x], 1)));
  }
  return normalised;
}

}  // namespace

cv::Mat BinarizeDocumentPage(const cv::Mat& gray, PageMeasures* measures) {
  CV_Assert(gray.type() == CV_8UC1);
  cv::Mat out(gray.size(), CV_8UC1, cv::Scalar(255));
  if (gray.rows < 3 || gray.cols < 3) return out;
  const cv::Mat cross3 = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});

  // A rough black and white against a background with an element wide enough for any stroke,
  // for the stroke width only.
  double strokeWidth = 0;
  {
    const cv::Mat rough = Normalise(gray, Background(gray, std::min(gray.cols, gray.rows) / 25.0));
    cv::Mat ink;
    cv::threshold(rough, ink, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    strokeWidth = StrokeWidth(ink);
  }

  // The page divided by its background: paper near 255 under any light.
  const cv::Mat background = Background(gray, strokeWidth);
  const cv::Mat normalised = Normalise(gray, background);

  // High-contrast pixels of the normalised page: the edges of strokes.
  cv::Mat contrast, edges;
  cv::morphologyEx(normalised, contrast, cv::MORPH_GRADIENT, cross3);
  cv::threshold(contrast, edges, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);

  // Around every pixel, the mean and spread of the intensity on the stroke edges within about
  // a stroke's width: a pixel darker than the edges' middle is inside a stroke.
  const int window = std::max(3, static_cast<int>(std::lround(kEdgeWindow * strokeWidth)) | 1);
  const double minEdges = window;
  cv::Mat edge32, value32, count, sum, squares;
  edges.convertTo(edge32, CV_32F, 1.0 / 255);
  normalised.convertTo(value32, CV_32F);
  value32 = value32.mul(edge32);
  const cv::Size box(window, window);
  cv::boxFilter(edge32, count, CV_32F, box, {-1, -1}, false, cv::BORDER_REFLECT);
  cv::boxFilter(value32, sum, CV_32F, box, {-1, -1}, false, cv::BORDER_REFLECT);
  cv::boxFilter(value32.mul(value32), squares, CV_32F, box, {-1, -1}, false, cv::BORDER_REFLECT);
  cv::Mat candidate(gray.size(), CV_8UC1);
  const double spread = kEdgeSpread;
  for (int y = 0; y < gray.rows; ++y) {
    const float* c = count.ptr<float>(y);
    const float* s = sum.ptr<float>(y);
    const float* q = squares.ptr<float>(y);
    const uint8_t* n = normalised.ptr<uint8_t>(y);
    uint8_t* o = candidate.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x) {
      o[x] = 0;
      if (c[x] < minEdges) continue;
      const float mean = s[x] / c[x];
      const float deviation = std::sqrt(std::max(0.0f, q[x] / c[x] - mean * mean));
      o[x] = n[x] <= mean + spread * deviation ? 255 : 0;
    }
  }

  // The page's own ink and paper levels, in darkness below the paper.
  cv::Mat darkness = 255 - normalised;
  const Histogram inkHistogram = HistogramOf(darkness, candidate);
  const Histogram paperHistogram = HistogramOf(darkness, ~candidate);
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
  cv::Mat labels, stats, centroids;
  const int count8 =
      cv::connectedComponentsWithStats(candidate, labels, stats, centroids, 8, CV_32S);
  std::vector<uint8_t> keep(count8, 0);
  std::vector<int> strongPixels(count8, 0);
  std::vector<int> core(count8, 0);  // darkest level of each stroke, after a 3 x 3 mean
  cv::Mat smoothDark;
  cv::blur(darkness, smoothDark, cv::Size(3, 3));
  for (int y = 0; y < gray.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    const uint8_t* d = darkness.ptr<uint8_t>(y);
    const uint8_t* sd = smoothDark.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x) {
      if (l[x] <= 0) continue;
      if (d[x] >= strong) ++strongPixels[l[x]];
      core[l[x]] = std::max<int>(core[l[x]], sd[x]);
    }
  }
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
