// Document detection by scored candidates: regions from several brightness levels of the
// paper-likeness picture, from its low-colour part and from the areas that edges enclose, each
// fitted with a quadrilateral and scored by fill, corner angles, edge support along its sides,
// contact with the picture's border, size and brightness against its surroundings. The best one
// whose sides can be fitted at full size wins.
#include "document_detector.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "median_filter.h"
#include "otsu.h"
#include "paper_segmentation.h"

namespace ovgraphic {
namespace {

constexpr int kScale = 2;      // candidates are searched on a picture of half the size
constexpr int kEdgeReach = 3;  // an edge this close to a side (half-size pixels) supports it
constexpr int kStepReach = 5;  // the step across a side is taken this far either side
constexpr int kMinStep = 6;    // least step of paper-likeness or colour across an edge
// Canny levels on the closed, smoothed half-size picture, where paper grain and print are gone:
// low enough for a page on a desk nearly as light as itself.
constexpr int kTextClosing = 9;
constexpr int kCannyLow = 16;
constexpr int kCannyHigh = 40;
constexpr int kDensityWindow = 15;  // edges denser than this around are texture
constexpr double kMaxDensity = 0.12;
constexpr int kHoughVotes = 40;          // edge pixels on a line to bridge its gaps
constexpr double kSegmentLength = 0.08;  // shortest bridged run, share of the short side
constexpr double kSegmentGap = 0.25;     // longest bridged gap, share of the short side
// Farthest a straight run is continued, share of the short side: across a bright object that a
// sheet lies on, its side shows no edge at all.
constexpr double kContinuation = 0.5;
constexpr int kBorderMargin = 2;  // a side sample this close to the border lies on it
constexpr int kSideSamples = 40;  // samples along each side
constexpr size_t kMaxCandidates = 48;
constexpr double kHueGain = 4;       // levels per unit of Lab tint, at most
constexpr double kHueSpread = 24;    // ... or what spreads the tints this wide
constexpr double kMinHueSpread = 6;  // tints this uniform split into nothing
constexpr double kSplitLeast = 2.5;  // a second outline leaves a corner at this many degrees
constexpr double kSplitMost = 15.0;  // ... up to this many
constexpr int kSplitStep = 8;        // least step across it (closed half-size picture)
// Share of a second outline's samples with a step for the fit to be doubtful: on photos of flat
// sheets, print and the desk's grain reach 0.7, a booklet's lifted page nearly 1.
constexpr double kSplitTrusted = 0.85;
// A corner the side search moved this far (full-size pixels) rests on a faint step alone: a page
// on a light desk is then found, but not trusted, since the same faint steps lie along a light
// desk's grain and along print near the page's edge.
constexpr double kDoubtfulShift = 6;

// Weights and limits, measured on photos of pages (light and dark desks, walls and windows at
// the border, shadows, hands) and on the simulated camera's scenes.
constexpr double kMinFill = 0.8;         // region area against its quadrilateral's
constexpr double kAngleFree = 25.0;      // corner angles this far from 90 degrees cost nothing
constexpr double kAngleRange = 40.0;     // ... and this much further cost everything
constexpr double kTrustedSupport = 0.5;  // weakest side's edge support of a trusted fit
constexpr double kTrustedBorder = 0.15;  // most border contact of a trusted fit
constexpr double kTrustedScore = 0.25;
constexpr double kMinScore = 0.05;      // below this nothing is a document (an empty desk: 0.02)
constexpr double kHolderArea = 1.25;    // a sheet holding the best candidate is this much larger
constexpr double kHolderSupport = 0.4;  // ... and has this share of its sides on edges
constexpr double kHolderShare = 0.9;    // ... and holds this share of its area

// std::lround to an int without the library call, which the side samples make by the hundred
// thousand: the remainder past the truncated value is exact in double, so it rounds halves away
// from zero the same way. Far outside any picture the library decides.
inline int RoundToInt(double v) {
  if (!(std::abs(v) < 1e9)) return static_cast<int>(std::lround(v));
  const long whole = static_cast<long>(v);
  const double rest = v - static_cast<double>(whole);
  return static_cast<int>(whole + (rest >= 0.5 ? 1 : 0) - (rest <= -0.5 ? 1 : 0));
}

struct Candidate {
  std::vector<cv::Point> contour;  // half size
  double area = 0;
  std::array<cv::Point2d, 4> quad{};
  double score = 0;
  double support = 0;
  double border = 0;
  double angleFactor = 0;
  double meanSupport = 0;
};

// One row of colourfulness: largest less smallest channel. Whole vectors first, the same
// differences on the tail.
void ChromaRow(const uint8_t* bgr, uint8_t* out, int width) {
  int x = 0;
#if CV_SIMD
  for (; x + cv::v_uint8::nlanes <= width; x += cv::v_uint8::nlanes) {
    cv::v_uint8 b, g, r;
    cv::v_load_deinterleave(bgr + 3 * x, b, g, r);
    cv::v_store(out + x, cv::v_max(cv::v_max(b, g), r) - cv::v_min(cv::v_min(b, g), r));
  }
#endif
  for (const uint8_t* p = bgr + 3 * x; x < width; ++x, p += 3)
    out[x] = static_cast<uint8_t>(std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}));
}

void AddContours(const cv::Mat& mask, double minArea, int mode, std::vector<Candidate>* out) {
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  cv::Mat work = mask.clone();
  cv::findContours(work, contours, hierarchy, mode, cv::CHAIN_APPROX_SIMPLE);
  for (size_t i = 0; i < contours.size(); ++i) {
    if (mode == cv::RETR_CCOMP && hierarchy[i][3] >= 0) continue;  // a hole
    const double area = cv::contourArea(contours[i]);
    if (area < minArea) continue;
    Candidate c;
    c.contour = std::move(contours[i]);
    c.area = area;
    out->push_back(std::move(c));
  }
}

// A quadrilateral around the region: the hull simplified to four corners, or the smallest
// turned rectangle when the hull does not simplify to four.
bool RoughQuad(Candidate* c) {
  std::vector<cv::Point> hull;
  cv::convexHull(c->contour, hull);
  if (hull.size() < 4) return false;
  std::vector<cv::Point> poly;
  const double perimeter = cv::arcLength(hull, true);
  for (double eps = 0.01; eps < 0.12 && poly.size() != 4; eps += 0.005)
    cv::approxPolyDP(hull, poly, eps * perimeter, true);
  if (poly.size() == 4) {
    for (int i = 0; i < 4; ++i) c->quad[i] = poly[i];
  } else {
    cv::Point2f box[4];
    cv::minAreaRect(hull).points(box);
    for (int i = 0; i < 4; ++i) c->quad[i] = box[i];
  }
  std::vector<cv::Point2f> q(c->quad.begin(), c->quad.end());
  const double quadArea = std::abs(cv::contourArea(q));
  if (quadArea <= 0 || !cv::isContourConvex(q)) return false;
  const double fill = c->area / quadArea;
  return fill >= kMinFill && fill <= 1 / kMinFill;
}

struct SideFigures {
  double support = 0;   // share of the side's inner samples with an edge nearby
  double border = 0;    // share of samples on the picture's border
  double contrast = 0;  // paper-likeness inside minus outside, mean over inner samples
  int inner = 0;
};

SideFigures MeasureSide(cv::Point2d a, cv::Point2d b, cv::Point2d centre, const cv::Mat& edges,
                        const cv::Mat& feature, const cv::Mat& chroma, const cv::Mat& hue) {
  SideFigures f;
  const cv::Point2d d = b - a;
  const double length = cv::norm(d);
  if (length < 4) return f;
  cv::Point2d n(-d.y / length, d.x / length);
  if ((centre - a).dot(n) > 0) n = -n;  // outward
  int hits = 0, onBorder = 0;
  double contrast = 0;
  const int w = edges.cols, h = edges.rows;
  for (int k = 0; k < kSideSamples; ++k) {
    const cv::Point2d p = a + d * (0.08 + 0.84 * k / (kSideSamples - 1));
    if (p.x < kBorderMargin || p.y < kBorderMargin || p.x > w - 1 - kBorderMargin ||
        p.y > h - 1 - kBorderMargin) {
      ++onBorder;
      continue;
    }
    ++f.inner;
    bool hit = false;
    for (int j = -kEdgeReach; j <= kEdgeReach && !hit; ++j) {
      const cv::Point q(RoundToInt(p.x + n.x * j), RoundToInt(p.y + n.y * j));
      if (q.x >= 0 && q.y >= 0 && q.x < w && q.y < h && edges.at<uint8_t>(q) != 0) hit = true;
    }
    // An edge counts only with a real step across it: on a grainy desk, noise edges lie
    // everywhere.
    const cv::Point in(RoundToInt(p.x - n.x * kStepReach), RoundToInt(p.y - n.y * kStepReach));
    const cv::Point out(RoundToInt(p.x + n.x * kStepReach), RoundToInt(p.y + n.y * kStepReach));
    if (in.x >= 0 && in.y >= 0 && in.x < w && in.y < h && out.x >= 0 && out.y >= 0 && out.x < w &&
        out.y < h) {
      const int step = feature.at<uint8_t>(in) - feature.at<uint8_t>(out);
      const int colourStep =
          std::max(chroma.empty() ? 0 : std::abs(chroma.at<uint8_t>(in) - chroma.at<uint8_t>(out)),
                   hue.empty() ? 0 : std::abs(hue.at<uint8_t>(in) - hue.at<uint8_t>(out)));
      contrast += step;
      hit = hit && std::max(std::abs(step), colourStep) >= kMinStep;
    } else {
      hit = false;
    }
    hits += hit ? 1 : 0;
  }
  f.border = onBorder / static_cast<double>(kSideSamples);
  f.support = f.inner > 0 ? hits / static_cast<double>(f.inner) : 0;
  f.contrast = f.inner > 0 ? contrast / f.inner : 0;
  return f;
}

void Score(Candidate* c, const cv::Mat& edges, const cv::Mat& feature, const cv::Mat& chroma,
           const cv::Mat& hue, double pictureArea) {
  cv::Point2d centre(0, 0);
  for (const auto& p : c->quad) centre += p * 0.25;
  double worstAngle = 0, minSupport = 1, meanSupport = 0, border = 0, contrast = 0;
  int sidesMeasured = 0;
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d a = c->quad[(i + 3) % 4] - c->quad[i];
    const cv::Point2d b = c->quad[(i + 1) % 4] - c->quad[i];
    const double cosine = a.dot(b) / (cv::norm(a) * cv::norm(b) + 1e-9);
    worstAngle =
        std::max(worstAngle, std::abs(std::acos(std::clamp(cosine, -1.0, 1.0)) * 180 / CV_PI - 90));
    const SideFigures s =
        MeasureSide(c->quad[i], c->quad[(i + 1) % 4], centre, edges, feature, chroma, hue);
    border += s.border / 4;
    // A side mostly on the border has nothing to show; its border contact counts instead.
    if (s.inner >= kSideSamples / 3) {
      minSupport = std::min(minSupport, s.support);
      meanSupport += s.support;
      contrast += s.contrast;
      ++sidesMeasured;
    }
  }
  if (sidesMeasured == 0) {
    c->score = 0;
    return;
  }
  meanSupport /= sidesMeasured;
  contrast /= sidesMeasured;
  c->support = minSupport;
  c->meanSupport = meanSupport;
  c->border = border;
  c->angleFactor = std::clamp(1 - (worstAngle - kAngleFree) / kAngleRange, 0.0, 1.0);
  const double support = 0.5 * minSupport + 0.5 * meanSupport;
  // A region resting on the border is mostly something cut off by it: a wall, a lamp, a sheet
  // beneath; a sheet in full view beside it must win even with a weaker side.
  const double borderFactor = std::pow(1 - border, 4);
  const double sizeFactor = 0.6 + 0.4 * std::sqrt(std::min(1.0, c->area / pictureArea / 0.3));
  // Paper is lighter than what lies around it nearly always; a dark region between bright ones
  // is a desk seen between a sheet and a wall.
  const double brightFactor = std::clamp(0.5 + contrast / 30.0, 0.2, 1.0);
  c->score = support * support * c->angleFactor * borderFactor * sizeFactor * brightFactor;
}

// A second outline that leaves a corner at a small angle to a side and runs inside along most
// of it: the sheet lies in two layers (a booklet's lifted top page, a curled corner) and the
// quadrilateral follows only one of them. The answer is the best such line's share of samples
// with a clear step across it, 0..1.
double SplitOutline(const std::array<cv::Point2d, 4>& quad, const cv::Mat& smooth) {
  constexpr int kSamples = 60;
  constexpr int kAcross = 2;  // the step is taken this far either side of the line
  auto at = [&](cv::Point2d p) -> int {
    const int x = RoundToInt(p.x), y = RoundToInt(p.y);
    if (x < 0 || y < 0 || x >= smooth.cols || y >= smooth.rows) return -1;
    return smooth.at<uint8_t>(y, x);
  };
  cv::Point2d centre(0, 0);
  for (const auto& p : quad) centre += p * 0.25;
  double best = 0;
  for (int i = 0; i < 4; ++i) {
    for (int end = 0; end < 2; ++end) {
      const cv::Point2d pivot = quad[(i + end) % 4], other = quad[(i + 1 - end) % 4];
      const double length = cv::norm(other - pivot);
      const cv::Point2d t = (other - pivot) / length;
      cv::Point2d inward(-t.y, t.x);
      if ((centre - pivot).dot(inward) < 0) inward = -inward;
      for (double angle = kSplitLeast; angle <= kSplitMost; angle += 0.5) {
        const double r = angle * CV_PI / 180;
        const cv::Point2d u = t * std::cos(r) + inward * std::sin(r);
        const cv::Point2d n(-u.y, u.x);
        int steps = 0, positive = 0, measured = 0;
        for (int k = 0; k < kSamples; ++k) {
          const cv::Point2d p = pivot + u * (length * (0.2 + 0.75 * k / (kSamples - 1)));
          const int a = at(p + n * kAcross), b = at(p - n * kAcross);
          if (a < 0 || b < 0) continue;
          ++measured;
          if (std::abs(a - b) >= kSplitStep) {
            ++steps;
            positive += a > b ? 1 : 0;
          }
        }
        if (measured < kSamples / 2) continue;
        // The step keeps its side along a real outline; texture flips it.
        const int consistent = std::max(positive, steps - positive);
        best = std::max(best, consistent / static_cast<double>(measured));
      }
    }
  }
  return best;
}

// Tint: the colours projected on the direction in which their Lab tints spread most, stretched
// to 8 bits; the answer is the spread in levels. A light desk as bright as the page and as little
// coloured still differs from it in tint. Worked at half the size again with a median, so that
// thin coloured print is no tint of a surface.
double TintPicture(const cv::Mat& colour, int top, cv::Mat* tint) {
  cv::Mat quarter, lab;
  cv::resize(colour, quarter, cv::Size(colour.cols / 2, colour.rows / 2), 0, 0, cv::INTER_AREA);
  MedianBlur5(quarter, quarter);
  cv::cvtColor(quarter, lab, cv::COLOR_BGR2Lab);
  // Whole-number sums: the same values the sums in double would reach, without converting
  // every sample.
  int64_t count = 0, sumA = 0, sumB = 0, sumAA = 0, sumAB = 0, sumBB = 0;
  for (int y = top / 2; y < lab.rows; ++y) {
    const uint8_t* p = lab.ptr<uint8_t>(y);
    // A row of samples of at most 255^2 each stays far inside 32 bits.
    int32_t rowA = 0, rowB = 0, rowAA = 0, rowAB = 0, rowBB = 0;
    for (int x = 0; x < lab.cols; ++x) {
      const int32_t a = p[3 * x + 1], b = p[3 * x + 2];
      rowA += a, rowB += b, rowAA += a * a, rowAB += a * b, rowBB += b * b;
    }
    count += lab.cols, sumA += rowA, sumB += rowB, sumAA += rowAA, sumAB += rowAB, sumBB += rowBB;
  }
  if (count == 0) return 0;
  const double n = static_cast<double>(count);
  double ma = static_cast<double>(sumA), mb = static_cast<double>(sumB);
  double saa = static_cast<double>(sumAA), sab = static_cast<double>(sumAB),
         sbb = static_cast<double>(sumBB);
  ma /= n, mb /= n;
  saa = saa / n - ma * ma, sab = sab / n - ma * mb, sbb = sbb / n - mb * mb;
  // Principal direction of the 2 x 2 covariance.
  const double angle = 0.5 * std::atan2(2 * sab, saa - sbb);
  const double ea = std::cos(angle), eb = std::sin(angle);
  const double spread = std::sqrt(std::max(0.0, ea * ea * saa + 2 * ea * eb * sab + eb * eb * sbb));
  const double gain = std::min(kHueGain, kHueSpread / std::max(spread, 1e-6));
  // Each term of the projection depends on one channel's level alone.
  double termA[256], termB[256];
  for (int v = 0; v < 256; ++v) termA[v] = (v - ma) * ea, termB[v] = (v - mb) * eb;
  cv::Mat small(lab.size(), CV_8UC1);
  for (int y = 0; y < lab.rows; ++y) {
    const uint8_t* p = lab.ptr<uint8_t>(y);
    uint8_t* h = small.ptr<uint8_t>(y);
    for (int x = 0; x < lab.cols; ++x)
      h[x] = cv::saturate_cast<uint8_t>(128 + gain * (termA[p[3 * x + 1]] + termB[p[3 * x + 2]]));
  }
  cv::resize(small, *tint, colour.size(), 0, 0, cv::INTER_LINEAR);
  return spread * gain;
}

// Continues each straight run in `segments` at both ends, past the edge pixels it still runs
// on, until it meets another edge of `edges` or has gone `maxLength`, and draws the continuation
// into `out` (also one that met nothing, short of the picture's border: two of them crossing
// close a corner as well). False when nothing was continued.
bool ExtendSegments(const std::vector<cv::Vec4i>& segments, const cv::Mat& edges, double maxLength,
                    cv::Mat* out) {
  constexpr int kClear = 4;  // steps off the run's own pixels before another edge counts
  constexpr int kBorderClear = 4;
  auto set = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < edges.cols && y < edges.rows && edges.at<uint8_t>(y, x) != 0;
  };
  const int reach = static_cast<int>(maxLength);
  bool any = false;
  for (const auto& l : segments) {
    const cv::Point2d a(l[0], l[1]), b(l[2], l[3]);
    const double length = cv::norm(b - a);
    if (length < 1) continue;
    for (int end = 0; end < 2; ++end) {
      const cv::Point2d from = end == 0 ? a : b;
      const cv::Point2d d = (end == 0 ? a - b : b - a) / length;
      // An edge pixel on or right beside the continued line, `step` pixels past the end.
      auto near = [&](int step) {
        const int x = RoundToInt(from.x + d.x * step);
        const int y = RoundToInt(from.y + d.y * step);
        return set(x, y) || set(x - 1, y) || set(x + 1, y) || set(x, y - 1) || set(x, y + 1);
      };
      int k = 1;
      while (k <= reach && near(k)) ++k;  // still on the run's own edge
      const int start = k;
      cv::Point last(-1, -1);
      for (; k <= start + reach; ++k) {
        const int x = RoundToInt(from.x + d.x * k);
        const int y = RoundToInt(from.y + d.y * k);
        // One that meets nothing stays clear of the border: it would shut off a strip of desk
        // between a sheet and the border.
        if (x < kBorderClear || y < kBorderClear || x >= edges.cols - kBorderClear ||
            y >= edges.rows - kBorderClear)
          break;
        last = {x, y};
        if (k - start >= kClear && near(k)) break;
      }
      if (last.x < 0 || k - start < kClear) continue;
      cv::line(*out, cv::Point(RoundToInt(from.x), RoundToInt(from.y)), last, cv::Scalar(255), 1,
               cv::LINE_8);
      any = true;
    }
  }
  return any;
}

// Colour (up to three channels) at a sub-pixel position; false outside the picture.
bool ColourAt(const cv::Mat& picture, cv::Point2d p, float out[3]) {
  const int x0 = static_cast<int>(std::floor(p.x)), y0 = static_cast<int>(std::floor(p.y));
  if (x0 < 0 || y0 < 0 || x0 + 1 >= picture.cols || y0 + 1 >= picture.rows) return false;
  const float fx = static_cast<float>(p.x - x0), fy = static_cast<float>(p.y - y0);
  const int channels = picture.channels();
  const uint8_t* r0 = picture.ptr<uint8_t>(y0) + x0 * channels;
  const uint8_t* r1 = picture.ptr<uint8_t>(y0 + 1) + x0 * channels;
#if CV_SIMD128
  if (channels == 3) {
    // The three channels side by side in one vector: the same single-precision steps lane by
    // lane, so the same values.
    auto colour = [](const uint8_t* p) {
      return cv::v_cvt_f32(cv::v_int32x4(p[0], p[1], p[2], 0));
    };
    const cv::v_float32x4 wx = cv::v_setall_f32(fx), vx = cv::v_setall_f32(1 - fx);
    const cv::v_float32x4 wy = cv::v_setall_f32(fy), vy = cv::v_setall_f32(1 - fy);
    const cv::v_float32x4 top = colour(r0) * vx + colour(r0 + 3) * wx;
    const cv::v_float32x4 bottom = colour(r1) * vx + colour(r1 + 3) * wx;
    float lanes[4];
    cv::v_store(lanes, top * vy + bottom * wy);
    std::copy(lanes, lanes + 3, out);
    return true;
  }
#endif
  for (int c = 0; c < channels; ++c)
    out[c] = (r0[c] * (1 - fx) + r0[c + channels] * fx) * (1 - fy) +
             (r1[c] * (1 - fx) + r1[c + channels] * fx) * fy;
  return true;
}

// Moves each side of `quad` (full size) onto the straight line within reach along which the
// colour steps most consistently from the sheet's colour inside to the desk's outside. On a
// desk nearly as light as the page, the regions that brightness and edges give stop short of the
// outline or leak past it by a few dozen pixels, while the step itself is still there all along
// the side. A side moves only when the step along the new line is clearly stronger; otherwise it
// is laid onto the step next to it. The answer is how far the farthest corner moved.
double RefineSidesOnSteps(const cv::Mat& picture, std::array<cv::Point2d, 4>* quad) {
  constexpr int kReach = 32;       // search this far either side of a side (full-size pixels)
  constexpr int kWindow = 3;       // colours averaged either side of a step
  constexpr int kSamples = 48;     // along each side, over its middle part
  constexpr float kClip = 12.0f;   // one sample's share: print on the page must not dominate
  constexpr int kFar = 8;          // ... and from there to this far
  constexpr double kSettle = 3.0;  // least mean step along a side to settle it onto the peak
  constexpr int kNear = kFar + kWindow + 2;  // shortest outward profile that settles a side
  constexpr int kEndStretch = 16;            // a profile's end taken for the colours either side
  constexpr int kSettleWindow = 4;           // a rough side is this far off its step at most
  constexpr int kBand = 12;                  // widest printed band told from an outline
  constexpr int kMinLimit = 12;              // sides shorter than four times this stay as they are
  constexpr int kSpan = kReach + kFar + 1;
  constexpr int kWidth = 2 * kSpan + 1;
  const int channels = std::min(picture.channels(), 3);
  cv::Point2d centre(0, 0);
  for (const auto& p : *quad) centre += p * 0.25;

  // Colour profiles across each side, inside first. Near the picture's border a profile ends
  // early: it then takes part as far as it reaches, and the desk is taken to go on beyond the
  // border as it ends there.
  struct Side {
    cv::Point2d n;  // outward
    std::vector<float> profile;
    std::vector<cv::Point2d> bases;
    std::vector<double> along;
    std::vector<int> reach;  // last offset outward inside the picture
    bool search = false;     // enough whole profiles to look for the outline within reach
    int limit = 0;           // how far the search goes either side
    double inner[3] = {}, outer[3] = {};
    int used = 0;
  };
  std::array<Side, 4> sides;
  std::array<cv::Vec4d, 4> lines;
  std::vector<float> values(kEndStretch);
  // Each end's colour is the median over a stretch of it: a printed line parallel to the side
  // lies at the same depth in every profile and would otherwise pass for the sheet's colour.
  auto median = [&](const float* row, int from, int length, int c) {
    for (int j = 0; j < length; ++j) values[j] = row[(from + j) * 3 + c];
    std::nth_element(values.begin(), values.begin() + length / 2, values.begin() + length);
    return values[length / 2];
  };
  for (int i = 0; i < 4; ++i) {
    Side& side = sides[i];
    const cv::Point2d a = (*quad)[i], b = (*quad)[(i + 1) % 4];
    const double length = cv::norm(b - a);
    const cv::Point2d t = (b - a) / std::max(length, 1e-9);
    side.n = cv::Point2d(-t.y, t.x);
    if ((centre - a).dot(side.n) > 0) side.n = -side.n;
    lines[i] = cv::Vec4d(t.x, t.y, a.x, a.y);
    // A short side (a card, a label) is searched over a quarter of its length only.
    side.limit = std::min(kReach, static_cast<int>(length / 4));
    if (side.limit < kMinLimit) continue;
    side.profile.assign(kSamples * kWidth * 3, 0.0f);
    for (int k = 0; k < kSamples; ++k) {
      const double s = 0.1 + 0.8 * k / (kSamples - 1);
      const cv::Point2d base = a + (b - a) * s;
      float* row = &side.profile[side.bases.size() * kWidth * 3];
      int last = -kSpan - 1;
      for (int j = -kSpan; j <= kSpan; ++j) {
        float* at = row + (j + kSpan) * 3;
        if (last == j - 1 && ColourAt(picture, base + side.n * static_cast<double>(j), at))
          last = j;
        else if (j > 0)
          std::copy(at - 3, at, at);
      }
      if (last < kNear) continue;
      side.bases.push_back(base);
      side.along.push_back((s - 0.1) / 0.8);
      side.reach.push_back(last);
    }
    const int count = static_cast<int>(side.bases.size());
    const int whole = static_cast<int>(std::count(side.reach.begin(), side.reach.end(), kSpan));
    side.search = whole >= kSamples / 3;
    // The colours either side from the ends of the whole profiles, or from just outside the
    // reach of the step's windows when the side runs along the border.
    const int outerEnd = side.search ? 2 * kSpan : kSpan + kNear;
    const int outerStretch = side.search ? kEndStretch : kWindow;
    for (int k = 0; k < count; ++k) {
      if (side.search && side.reach[k] != kSpan) continue;
      const float* row = &side.profile[k * kWidth * 3];
      for (int c = 0; c < channels; ++c) {
        side.inner[c] += median(row, 0, kEndStretch, c);
        side.outer[c] += median(row, outerEnd - outerStretch + 1, outerStretch, c);
      }
      ++side.used;
    }
  }
  // The direction in colour from desk to sheet, over all four sides: on a desk nearly as light
  // as the page one side's ends alone can point anywhere.
  double u[3] = {}, norm = 0;
  {
    int used = 0;
    for (const Side& side : sides) {
      if (static_cast<int>(side.bases.size()) < kSamples / 3) continue;
      for (int c = 0; c < channels; ++c) u[c] += side.inner[c] - side.outer[c];
      used += side.used;
    }
    for (int c = 0; c < channels; ++c) {
      u[c] /= std::max(used, 1);
      norm += u[c] * u[c];
    }
    norm = std::sqrt(norm);
  }
  std::array<bool, 4> moved{};
  for (int i = 0; i < 4 && norm >= 4; ++i) {
    const Side& side = sides[i];
    const int count = static_cast<int>(side.bases.size());
    if (count < kSamples / 3) continue;
    // Step at each offset, projected on that direction: the lesser of the step between the
    // colours next to the line and of the step between those a little further away. A printed
    // line on the page steps there and back within a few pixels; the sheet's outline stays.
    std::vector<float> step(count * (2 * kReach + 1));
    std::vector<double> sums(2 * kSpan + 2);  // running sums of the projected profile
    for (int k = 0; k < count; ++k) {
      const float* row = &side.profile[k * kWidth * 3];
      sums[0] = 0;
      for (int j = 0; j <= 2 * kSpan; ++j) {
        double projected = 0;
        for (int c = 0; c < channels; ++c) projected += row[j * 3 + c] * u[c];
        sums[j + 1] = sums[j] + projected / norm;
      }
      for (int o = -kReach; o <= kReach; ++o) {
        const int at = o + kSpan;
        const double in = sums[at] - sums[at - kWindow];
        const double out = sums[at + kWindow + 1] - sums[at + 1];
        const double inFar = sums[at - kWindow] - sums[at - kFar];
        const double outFar = sums[at + kFar + 1] - sums[at + kWindow + 1];
        const double near = (in - out) / kWindow;
        const double far = (inFar - outFar) / (kFar - kWindow);
        step[k * (2 * kReach + 1) + o + kReach] = static_cast<float>(std::min(near, far));
      }
    }
    // What the search weighs: a step with a stronger step back right outside it is the inner
    // flank of a printed band (a thick ruled line, a grid's border) and no outline. The sheet's
    // outline just outside such a band keeps its weight.
    std::vector<float> evidence(step);
    for (int k = 0; k < count; ++k) {
      const float* st = &step[k * (2 * kReach + 1) + kReach];
      float* ev = &evidence[k * (2 * kReach + 1) + kReach];
      for (int o = -kReach; o <= kReach; ++o) {
        if (st[o] <= 0) continue;
        float back = 0;
        for (int j = o + 1; j <= std::min(kReach, o + kBand); ++j) back = std::min(back, st[j]);
        if (back < -st[o]) ev[o] = 0;
      }
    }
    // A short profile's steps are real only up to where it ends; beyond, it adds nothing. The
    // search scores a thousand lines over the same profiles: each sample's share is clipped once,
    // and where a line crosses a profile is `from` plus the rounded share of `to - from` along
    // it, which depends on the difference alone (the share is never half a pixel off a whole
    // one: the profiles lie at 47ths of the side and the difference is at most 64).
    constexpr int kOffsets = 2 * kReach + 1;
    std::vector<float> clipped(count * kOffsets);
    for (int k = 0; k < count; ++k) {
      for (int o = -kReach; o <= kReach; ++o) {
        const int at = k * kOffsets + o + kReach;
        clipped[at] =
            o + kFar + 1 <= side.reach[k] ? std::clamp(evidence[at], -kClip, kClip) : 0.0f;
      }
    }
    const int spread = side.search ? 2 * side.limit : 0;
    std::vector<int> crossing((2 * spread + 1) * count);
    for (int d = -spread; d <= spread; ++d) {
      for (int k = 0; k < count; ++k)
        crossing[(d + spread) * count + k] = static_cast<int>(std::floor(d * side.along[k] + 0.5));
    }
    auto score = [&](int from, int to) {
      const int* at = &crossing[(to - from + spread) * count];
      const float* row = &clipped[from + kReach];
      double sum = 0;
      for (int k = 0; k < count; ++k, row += kOffsets) sum += row[at[k]];
      return sum / count;
    };
    const double current = score(0, 0);
    double best = current;
    int bestFrom = 0, bestTo = 0;
    // Every second line first, then the neighbours of the best one.
    auto consider = [&](int from, int to) {
      const double value = score(from, to);
      if (value > best) {
        best = value;
        bestFrom = from;
        bestTo = to;
      }
    };
    if (side.search) {
      const int limit = side.limit;
      for (int from = -limit; from <= limit; from += 2)
        for (int to = -limit; to <= limit; to += 2) consider(from, to);
      const int coarseFrom = bestFrom, coarseTo = bestTo;
      for (int from = std::max(-limit, coarseFrom - 1); from <= std::min(limit, coarseFrom + 1);
           ++from)
        for (int to = std::max(-limit, coarseTo - 1); to <= std::min(limit, coarseTo + 1); ++to)
          consider(from, to);
    }
    int window = 2;  // the peak is looked for this far either side of the line
    if (std::max(std::abs(bestFrom), std::abs(bestTo)) < 2 || best < current + 2.0 ||
        best < 1.3 * current || best < kSettle) {
      // The side stays where it is, but is still laid onto the step's peak: the rough outline
      // of a faint region is only as exact as the half-size contour it came from.
      if (current < kSettle) continue;
      bestFrom = bestTo = 0;
      best = current;
      window = kSettleWindow;
    }
    // Sub-pixel: the step's peak near the new line on each profile.
    std::vector<cv::Point2d> edge;
    for (int k = 0; k < count; ++k) {
      const int o =
          static_cast<int>(std::floor(bestFrom + (bestTo - bestFrom) * side.along[k] + 0.5));
      if (o + 3 + kFar > side.reach[k]) continue;
      const float* st = &step[k * (2 * kReach + 1) + kReach];
      int peak = o;
      for (int j = std::max(-kReach + 1, o - window); j <= std::min(kReach - 1, o + window); ++j)
        if (st[j] > st[peak]) peak = j;
      if (peak <= -kReach || peak >= kReach || st[peak] < 0.5 * best) continue;
      const double l = st[peak - 1], c = st[peak], r = st[peak + 1];
      const double curvature = l - 2 * c + r;
      const double shift = curvature < 0 ? std::clamp(0.5 * (l - r) / curvature, -0.5, 0.5) : 0;
      edge.push_back(side.bases[k] + side.n * (peak + shift));
    }
    if (static_cast<int>(edge.size()) < count / 3) continue;
    cv::fitLine(edge, lines[i], cv::DIST_HUBER, 0, 0.01, 0.01);
    moved[i] = true;
  }
  if (std::none_of(moved.begin(), moved.end(), [](bool m) { return m; })) return 0;
  std::array<cv::Point2d, 4> refined;
  for (int i = 0; i < 4; ++i) {
    const cv::Vec4d& p = lines[(i + 3) % 4];
    const cv::Vec4d& q = lines[i];
    const double det = p[0] * q[1] - p[1] * q[0];
    if (std::abs(det) < 1e-9) return 0;
    const double s = ((q[2] - p[2]) * q[1] - (q[3] - p[3]) * q[0]) / det;
    refined[i] = cv::Point2d(p[2] + s * p[0], p[3] + s * p[1]);
    if (cv::norm(refined[i] - (*quad)[i]) > 3 * kReach) return 0;
  }
  if (!cv::isContourConvex(std::vector<cv::Point2f>(refined.begin(), refined.end()))) return 0;
  double shift = 0;
  for (int i = 0; i < 4; ++i) shift = std::max(shift, cv::norm(refined[i] - (*quad)[i]));
  *quad = refined;
  return shift;
}

}  // namespace

bool DetectDocument(const cv::Mat& picture, const cv::Mat& feature, int startLine,
                    double minAreaFraction, DocumentFit* fit) {
  startLine = std::clamp(startLine, 0, feature.rows - 8);
  const cv::Size half(feature.cols / kScale, feature.rows / kScale);
  // Halved from an even-sized part: each half-size pixel is then exactly its 2 x 2 block (and
  // a candidate maps back by p * 2 + 1), and OpenCV takes its fast path, ten times quicker than
  // averaging fractional areas of an odd-sized picture.
  const cv::Rect even(0, 0, half.width * kScale, half.height * kScale);
  cv::Mat small, colour;
  cv::resize(feature(even), small, half, 0, 0, cv::INTER_AREA);
  if (picture.channels() == 3) cv::resize(picture(even), colour, half, 0, 0, cv::INTER_AREA);
  const int top = (startLine + kScale - 1) / kScale;
  // Rows above the start line are no part of the search.
  if (top > 0) small.rowRange(0, top).setTo(0);
  const double minArea = minAreaFraction * half.area();

  // Printed lines and text break the paper into cells; a small grey closing fills them.
  cv::Mat closed;
  cv::morphologyEx(small, closed, cv::MORPH_CLOSE,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));

  std::vector<Candidate> candidates;
  // Brightness levels: Otsu's split, the splits below it (something brighter than the paper
  // took the upper class) and above it (a light desk took part of the paper's class).
  {
    const Histogram256 histogram = CountLevels(closed);
    const int otsu = OtsuLevel(histogram, 0, 256);
    const int below = OtsuLevel(histogram, 0, otsu + 1);
    const int levels[] = {otsu, below, OtsuLevel(histogram, otsu, 256),
                          OtsuLevel(histogram, 0, below + 1)};
    cv::Mat mask;
    for (int level : levels) {
      cv::threshold(closed, mask, level, 255, cv::THRESH_BINARY);
      AddContours(mask, minArea, cv::RETR_EXTERNAL, &candidates);
    }
  }
  // Edges of brightness and of colour; the regions they enclose.
  cv::Mat edges, chroma, hue;
  cv::Mat blurred;  // closed and smoothed: text filled in, outlines kept
  {
    // Lines of text fill in under a wider closing; the sheet's outline stays where it is.
    cv::morphologyEx(
        small, blurred, cv::MORPH_CLOSE,
        cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kTextClosing, kTextClosing)));
    cv::GaussianBlur(blurred, blurred, cv::Size(3, 3), 0);
    cv::Canny(blurred, edges, kCannyLow, kCannyHigh);
    if (!colour.empty()) {
      // Colourfulness: a page on a light wooden or coloured desk differs more in colour than in
      // brightness.
      chroma.create(half, CV_8UC1);
      for (int y = 0; y < half.height; ++y)
        ChromaRow(colour.ptr<uint8_t>(y), chroma.ptr<uint8_t>(y), half.width);
      // Coloured print and the colour fringes of thin lines are no region boundaries.
      cv::morphologyEx(chroma, chroma, cv::MORPH_OPEN,
                       cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
      cv::GaussianBlur(chroma, chroma, cv::Size(3, 3), 0);
      cv::Mat chromaEdges;
      cv::Canny(chroma, chromaEdges, kCannyLow, kCannyHigh);
      edges |= chromaEdges;
      // The low-colour part of the picture, when colour separates it.
      const int level = OtsuLevel(CountLevels(chroma), 0, 256);
      if (level > 12) {
        cv::Mat mask = chroma <= level;
        cv::morphologyEx(mask, mask, cv::MORPH_OPEN,
                         cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
        if (top > 0) mask.rowRange(0, top).setTo(0);
        AddContours(mask, minArea, cv::RETR_EXTERNAL, &candidates);
      }
    }
    // The two sides of the tint's split, when tints differ enough to split.
    if (!colour.empty() && TintPicture(colour, top, &hue) >= kMinHueSpread) {
      const int level = OtsuLevel(CountLevels(hue), 0, 256);
      for (bool above : {true, false}) {
        cv::Mat mask = above ? hue > level : hue <= level;
        cv::morphologyEx(mask, mask, cv::MORPH_OPEN,
                         cv::getStructuringElement(cv::MORPH_RECT, {5, 5}));
        if (top > 0) mask.rowRange(0, top).setTo(0);
        AddContours(mask, minArea, cv::RETR_EXTERNAL, &candidates);
      }
    }
    if (top > 0) edges.rowRange(0, top).setTo(0);
    // A weak edge (a page on a desk nearly as light as itself) breaks into pieces, and a region
    // leaks out through the gaps: long straight runs of edge pixels are bridged with lines.
    std::vector<cv::Vec4i> segments;
    const int shortSide = std::min(half.width, half.height);
    // Only sparse edges take part: inside text and texture, random pixels line up as well.
    cv::Mat density, sparse;
    cv::boxFilter(edges, density, CV_32F, cv::Size(kDensityWindow, kDensityWindow), {-1, -1}, true);
    sparse = edges & (density < 255 * kMaxDensity);
    cv::HoughLinesP(sparse, segments, 1, CV_PI / 180, kHoughVotes, kSegmentLength * shortSide,
                    kSegmentGap * shortSide);
    cv::Mat bridged = edges.clone();
    for (const auto& l : segments)
      cv::line(bridged, {l[0], l[1]}, {l[2], l[3]}, cv::Scalar(255), 1, cv::LINE_8);
    // The regions the lines leave open, the lines thickened so that no region leaks diagonally.
    auto addOpenRegions = [&](const cv::Mat& lines) {
      cv::Mat open;
      cv::dilate(lines, open, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
      open = ~open;
      if (top > 0) open.rowRange(0, top).setTo(0);
      AddContours(open, minArea, cv::RETR_CCOMP, &candidates);
    };
    addOpenRegions(bridged);
    // A faint outline fades out towards the corners, where two sides' steps blur together: the
    // straight runs stop short of each other and the region leaks out at every corner. Where a
    // sheet lies partly on a bright object, its side has no edge there, and sheet and object
    // make one region. Each run continued until it meets another edge closes both; the regions
    // without the continuations stay candidates as well, since a continuation can just as well
    // cut through a sheet.
    cv::Mat extended = bridged.clone();
    {
      // A short side of a small sheet gives too few votes to be bridged; continued, it still
      // closes its two corners.
      std::vector<cv::Vec4i> more;
      cv::HoughLinesP(sparse, more, 1, CV_PI / 180, kHoughVotes / 2, kSegmentLength * shortSide, 3);
      segments.insert(segments.end(), more.begin(), more.end());
    }
    if (ExtendSegments(segments, bridged, kContinuation * shortSide, &extended))
      addOpenRegions(extended);
  }
  if (candidates.size() > kMaxCandidates) {
    std::partial_sort(candidates.begin(), candidates.begin() + kMaxCandidates, candidates.end(),
                      [](const Candidate& a, const Candidate& b) { return a.area > b.area; });
    candidates.resize(kMaxCandidates);
  }
  std::vector<Candidate*> ranked;
  for (auto& c : candidates) {
    if (!RoughQuad(&c)) continue;
    Score(&c, edges, small, chroma, hue, half.area());
    if (c.score >= kMinScore) ranked.push_back(&c);
  }
  std::sort(ranked.begin(), ranked.end(),
            [](const Candidate* a, const Candidate* b) { return a->score > b->score; });

  // A frame drawn on a sheet, a photo or a label on it make a neat quadrilateral
  // of their own: when a clearly larger candidate with mostly supported sides
  // holds the best one, the sheet is the document. It moves to the front, keeping
  // the rest in order.
  if (!ranked.empty()) {
    const Candidate* best = ranked.front();
    Candidate* holder = nullptr;
    std::vector<cv::Point2f> inner(best->quad.begin(), best->quad.end());
    for (Candidate* c : ranked) {
      if (c->area < kHolderArea * best->area || c->meanSupport < kHolderSupport ||
          c->border > kTrustedBorder || c->angleFactor <= 0.5)
        continue;
      std::vector<cv::Point2f> outer(c->quad.begin(), c->quad.end());
      // Rough outlines of the two differ by a few pixels; most of the best one must lie inside.
      std::vector<cv::Point2f> common;
      const bool holds = cv::intersectConvexConvex(inner, outer, common, true) >=
                         kHolderShare * cv::contourArea(inner);
      if (holds && (holder == nullptr || c->score > holder->score)) holder = c;
    }
    if (holder != nullptr) {
      ranked.erase(std::find(ranked.begin(), ranked.end(), holder));
      ranked.insert(ranked.begin(), holder);
    }
  }

  // The best candidate whose sides fit at full size.
  for (const Candidate* c : ranked) {
    PaperRegion region;
    region.found = true;
    region.area = c->area * kScale * kScale;
    region.contour.reserve(c->contour.size());
    for (const auto& p : c->contour)
      region.contour.emplace_back(p.x * kScale + kScale / 2, p.y * kScale + kScale / 2);
    std::array<cv::Point2d, 4> corners;
    if (!FitQuadrilateral(region, feature, &corners)) continue;
    const double moved = RefineSidesOnSteps(picture, &corners);
    std::array<cv::Point2d, 4> halfCorners;
    for (int k = 0; k < 4; ++k) halfCorners[k] = corners[k] * (1.0 / kScale);
    fit->corners = corners;
    fit->score = c->score;
    fit->edgeSupport = c->support;
    fit->borderContact = c->border;
    fit->trusted = c->support >= kTrustedSupport && c->border <= kTrustedBorder &&
                   c->angleFactor > 0.5 && c->score >= kTrustedScore &&
                   SplitOutline(halfCorners, blurred) < kSplitTrusted && moved < kDoubtfulShift;
    return true;
  }
  return false;
}

}  // namespace ovgraphic
