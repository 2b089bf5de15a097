// Paper segmentation: feature picture, Otsu split with a contrast check, contour, and edge lines
// fitted to the level crossings along each side's normal.
#include "paper_segmentation.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "otsu.h"

namespace ovgraphic {
namespace {

constexpr double kMinContrast = 28.0;  // feature levels between paper and desk

cv::Point2d Intersect(const cv::Vec4d& a, const cv::Vec4d& b, bool* ok) {
  // Lines as direction (vx, vy) through (x0, y0).
  const double det = a[0] * b[1] - a[1] * b[0];
  if (std::abs(det) < 1e-9) {
    *ok = false;
    return {};
  }
  const double t = ((b[2] - a[2]) * b[1] - (b[3] - a[3]) * b[0]) / det;
  *ok = true;
  return {a[2] + t * a[0], a[3] + t * a[1]};
}

double Sample(const cv::Mat& img, double x, double y) {
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  if (x0 < 0 || y0 < 0 || x0 + 1 >= img.cols || y0 + 1 >= img.rows) return -1;
  const double fx = x - x0, fy = y - y0;
  const uint8_t* r0 = img.ptr<uint8_t>(y0);
  const uint8_t* r1 = img.ptr<uint8_t>(y0 + 1);
  return (r0[x0] * (1 - fx) + r0[x0 + 1] * fx) * (1 - fy) +
         (r1[x0] * (1 - fx) + r1[x0 + 1] * fx) * fy;
}

// One row of the paper-likeness: grey level less half the saturation (max - min), so that a
// yellow desk as bright as paper still differs, while tinted paper and a colour cast stay paper.
// The preview runs it on every frame: whole vectors first, the same sums on the tail.
void PaperFeatureRow(const uint8_t* bgr, uint8_t* out, int width) {
  int x = 0;
#if CV_SIMD
  const int lanes = cv::v_uint8::nlanes;
  const cv::v_uint16 wb = cv::vx_setall_u16(29), wg = cv::vx_setall_u16(150),
                     wr = cv::vx_setall_u16(77);
  for (; x + lanes <= width; x += lanes) {
    cv::v_uint8 b, g, r;
    cv::v_load_deinterleave(bgr + 3 * x, b, g, r);
    const cv::v_uint8 spread = cv::v_max(cv::v_max(b, g), r) - cv::v_min(cv::v_min(b, g), r);
    cv::v_uint16 b0, b1, g0, g1, r0, r1, h0, h1;
    cv::v_expand(b, b0, b1);
    cv::v_expand(g, g0, g1);
    cv::v_expand(r, r0, r1);
    cv::v_expand(spread, h0, h1);
    // At most 255 * 256: the weighted sum fits 16 bits; the subtraction saturates at 0.
    const cv::v_uint16 grey0 =
        (cv::v_mul_wrap(b0, wb) + cv::v_mul_wrap(g0, wg) + cv::v_mul_wrap(r0, wr)) >> 8;
    const cv::v_uint16 grey1 =
        (cv::v_mul_wrap(b1, wb) + cv::v_mul_wrap(g1, wg) + cv::v_mul_wrap(r1, wr)) >> 8;
    cv::v_store(out + x, cv::v_pack(grey0 - (h0 >> 1), grey1 - (h1 >> 1)));
  }
#endif
  for (const uint8_t* p = bgr + 3 * x; x < width; ++x, p += 3) {
    const int lo = std::min({p[0], p[1], p[2]});
    const int hi = std::max({p[0], p[1], p[2]});
    const int grey = (p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8;
    out[x] = cv::saturate_cast<uint8_t>(grey - (hi - lo) / 2);
  }
}

}  // namespace

cv::Mat PaperFeature(const cv::Mat& image) {
  cv::Mat feature;
  if (image.channels() == 1) {
    feature = image.clone();
  } else {
    cv::Mat bgr = image;
    if (image.channels() == 4) cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
    feature.create(bgr.size(), CV_8UC1);
    for (int y = 0; y < bgr.rows; ++y)
      PaperFeatureRow(bgr.ptr<uint8_t>(y), feature.ptr<uint8_t>(y), bgr.cols);
  }
  cv::GaussianBlur(feature, feature, cv::Size(3, 3), 0);
  return feature;
}

cv::Mat PaperFeature(const cv::Mat& image, const cv::Rect& region) {
  const cv::Rect whole(0, 0, image.cols, image.rows);
  CV_Assert(region.x >= 0 && region.y >= 0 && region.width >= 0 && region.height >= 0 &&
            region.br().x <= image.cols && region.br().y <= image.rows);
  if (region.empty()) return cv::Mat(region.size(), CV_8UC1);
  // The 3 x 3 blur of a pixel needs its neighbours: where the region has them in the picture
  // they come along; at the picture's own border the blur mirrors, as it does on the whole one.
  const cv::Rect grown =
      cv::Rect(region.x - 1, region.y - 1, region.width + 2, region.height + 2) & whole;
  cv::Mat feature = PaperFeature(image(grown));
  return feature(region - grown.tl()).clone();
}

namespace {

PaperRegion FindPaperAt(const cv::Mat& feature, const cv::Mat& closed, int startLine,
                        double minAreaFraction, double level) {
  PaperRegion region;
  cv::Mat searched = closed(cv::Rect(0, startLine, feature.cols, feature.rows - startLine));
  cv::Mat mask;
  region.threshold = level;
  cv::threshold(searched, mask, level, 255, cv::THRESH_BINARY);
  // Both classes must be real: a flat picture puts everything into one of them.
  const int paperPixels = cv::countNonZero(mask);
  if (paperPixels < 0.005 * searched.total() || paperPixels > 0.98 * searched.total())
    return region;
  // The two classes must really differ: an empty desk also splits into two Otsu classes.
  const cv::Scalar paperMean = cv::mean(searched, mask);
  cv::Mat deskMask = ~mask;
  const cv::Scalar deskMean = cv::mean(searched, deskMask);
  if (paperMean[0] - deskMean[0] < kMinContrast) return region;

  // Light falls off towards the corners, so a sheet's far corner can drop below the split level
  // while it is still far brighter than the desk next to it: grow the clearly bright parts into
  // everything connected that is clearly above the desk.
  const double low = deskMean[0] + 0.3 * (paperMean[0] - deskMean[0]);
  if (low < region.threshold) {
    cv::Mat lowMask = searched > low;
    cv::Mat labels;
    const int count = cv::connectedComponents(lowMask, labels, 8, CV_32S);
    std::vector<uint8_t> seeded(count, 0);
    for (int y = 0; y < labels.rows; ++y) {
      const int* l = labels.ptr<int>(y);
      const uint8_t* m = mask.ptr<uint8_t>(y);
      for (int x = 0; x < labels.cols; ++x)
        if (m[x] != 0) seeded[l[x]] = 1;
    }
    seeded[0] = 0;
    for (int y = 0; y < labels.rows; ++y) {
      const int* l = labels.ptr<int>(y);
      uint8_t* m = mask.ptr<uint8_t>(y);
      for (int x = 0; x < labels.cols; ++x) m[x] = seeded[l[x]] ? 255 : 0;
    }
  }
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE,
                   cv::Point(0, startLine));
  double best = 0;
  int bestIndex = -1;
  for (size_t i = 0; i < contours.size(); ++i) {
    const double area = cv::contourArea(contours[i]);
    if (area > best) {
      best = area;
      bestIndex = static_cast<int>(i);
    }
  }
  if (bestIndex < 0 || best < minAreaFraction * feature.total()) return region;
  // The region must be set off from a ring around it as well, not only from the whole desk.
  cv::Mat inside = cv::Mat::zeros(feature.size(), CV_8UC1);
  cv::drawContours(inside, contours, bestIndex, cv::Scalar(255), cv::FILLED);
  cv::Mat grown;
  cv::dilate(inside, grown, cv::getStructuringElement(cv::MORPH_RECT, {15, 15}));
  cv::Mat ring = grown & ~inside;
  if (startLine > 0) ring(cv::Rect(0, 0, feature.cols, startLine)).setTo(0);
  if (cv::countNonZero(ring) > 0) {
    const double ringMean = cv::mean(closed, ring)[0];
    const double insideMean = cv::mean(closed, inside)[0];
    if (insideMean - ringMean < kMinContrast * 0.6) return region;
  }
  region.found = true;
  region.area = best;
  region.contour = std::move(contours[bestIndex]);
  return region;
}

}  // namespace

PaperRegion FindPaper(const cv::Mat& feature, int startLine, double minAreaFraction) {
  startLine = std::clamp(startLine, 0, feature.rows - 8);
  // Printed lines, grids and text cut the bright paper into cells: a grey closing fills dark
  // details narrower than seven pixels without moving the paper's outer edge.
  cv::Mat closed;
  cv::morphologyEx(feature, closed, cv::MORPH_CLOSE,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7)));
  cv::Mat searched = closed(cv::Rect(0, startLine, feature.cols, feature.rows - startLine));
  // Something brighter than the paper (a white strip at the picture's edge, a glare) can take
  // the upper class to itself: then the paper is the upper class of what lies below it.
  const Histogram256 histogram = CountLevels(searched);
  int level = OtsuLevel(histogram, 0, 256);
  for (int attempt = 0; attempt < 3; ++attempt) {
    PaperRegion region = FindPaperAt(feature, closed, startLine, minAreaFraction, level);
    if (region.found) return region;
    level = OtsuLevel(histogram, 0, level + 1);
    if (level <= 0) break;
  }
  return {};
}

bool FitQuadrilateral(const PaperRegion& region, const cv::Mat& feature,
                      std::array<cv::Point2d, 4>* corners) {
  std::vector<cv::Point> hull;
  cv::convexHull(region.contour, hull);
  std::vector<cv::Point> poly;
  const double perimeter = cv::arcLength(hull, true);
  for (double eps = 0.01; eps < 0.12 && poly.size() != 4; eps += 0.005)
    cv::approxPolyDP(hull, poly, eps * perimeter, true);
  std::array<cv::Point2d, 4> rough;
  if (poly.size() == 4) {
    for (int i = 0; i < 4; ++i) rough[i] = poly[i];
  } else {
    cv::Point2f box[4];
    cv::minAreaRect(region.contour).points(box);
    for (int i = 0; i < 4; ++i) rough[i] = box[i];
  }
  // A quadrilateral must cover its region well; a blob is no document.
  std::vector<cv::Point2f> roughF(rough.begin(), rough.end());
  const double quadArea = std::abs(cv::contourArea(roughF));
  if (quadArea <= 0 || region.area / quadArea < 0.85 || region.area / quadArea > 1.15) return false;

  // Refine each side: along its normal, find where the feature crosses the middle between the
  // paper level inside and the desk level outside.
  std::array<cv::Vec4d, 4> lines;
  cv::Point2d centre(0, 0);
  for (const auto& p : rough) centre += p * 0.25;
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d a = rough[i];
    const cv::Point2d b = rough[(i + 1) % 4];
    const cv::Point2d d = b - a;
    const double length = cv::norm(d);
    if (length < 8) return false;
    const cv::Point2d t = d / length;
    cv::Point2d n(-t.y, t.x);
    if ((centre - a).dot(n) > 0) n = -n;  // outward normal
    std::vector<cv::Point2d> edge;
    const int samples = std::max(8, static_cast<int>(length / 2));
    for (int k = 0; k <= samples; ++k) {
      const double s = 0.1 + 0.8 * k / samples;
      const cv::Point2d base = a + d * s;
      constexpr int kReach = 7;
      double profile[2 * kReach + 1];
      bool inside = true;
      for (int j = -kReach; j <= kReach; ++j) {
        const cv::Point2d q = base + n * static_cast<double>(j);
        profile[j + kReach] = Sample(feature, q.x, q.y);
        if (profile[j + kReach] < 0) inside = false;
      }
      if (!inside) continue;
      const double paper = (profile[0] + profile[1] + profile[2]) / 3;  // inner end
      const double desk =
          (profile[2 * kReach] + profile[2 * kReach - 1] + profile[2 * kReach - 2]) / 3;
      if (paper - desk < kMinContrast * 0.5) continue;
      const double middle = (paper + desk) / 2;
      for (int j = 0; j < 2 * kReach; ++j) {
        if (profile[j] >= middle && profile[j + 1] < middle) {
          const double f = (profile[j] - middle) / (profile[j] - profile[j + 1]);
          edge.push_back(base + n * (j - kReach + f));
          break;
        }
      }
    }
    if (edge.size() >= 6) {
      cv::fitLine(edge, lines[i], cv::DIST_HUBER, 0, 0.01, 0.01);
    } else {
      lines[i] = cv::Vec4d(t.x, t.y, a.x, a.y);
    }
  }
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    const cv::Point2d p = Intersect(lines[(i + 3) % 4], lines[i], &ok);
    // A refined corner far from the rough one means a bad fit; keep the rough one then.
    (*corners)[i] = ok && cv::norm(p - rough[i]) < 12 ? p : rough[i];
  }
  return true;
}

std::array<cv::Point2d, 4> OrderCorners(const std::array<cv::Point2d, 4>& quad) {
  // Dominant side direction, folded into -45..45 degrees with a circular mean of period 90.
  double sx = 0, sy = 0;
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d d = quad[(i + 1) % 4] - quad[i];
    const double a = std::atan2(d.y, d.x) * 4;  // period 90 degrees -> 360
    const double w = cv::norm(d);
    sx += w * std::cos(a);
    sy += w * std::sin(a);
  }
  const double angle = std::atan2(sy, sx) / 4;
  const double c = std::cos(-angle), s = std::sin(-angle);
  cv::Point2d centre(0, 0);
  for (const auto& p : quad) centre += p * 0.25;
  std::array<cv::Point2d, 4> ordered = quad;
  std::array<bool, 4> taken{};
  // Quadrant of each corner once the skew is turned out: 0 TR, 1 TL, 2 BL, 3 BR.
  for (const auto& p : quad) {
    const cv::Point2d r((p.x - centre.x) * c - (p.y - centre.y) * s,
                        (p.x - centre.x) * s + (p.y - centre.y) * c);
    int slot = r.y < 0 ? (r.x >= 0 ? 0 : 1) : (r.x < 0 ? 2 : 3);
    if (taken[slot]) {
      for (int k = 0; k < 4; ++k) {
        if (!taken[k]) {
          slot = k;
          break;
        }
      }
    }
    taken[slot] = true;
    ordered[slot] = p;
  }
  return ordered;
}

}  // namespace ovgraphic
