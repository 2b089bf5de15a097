// Multi-document detection: quadrilaterals over many threshold levels, merged into documents.
#include "analysis/VidoraMultiDetection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numeric>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace analysis {
namespace {

constexpr int kBorderDistance = 30;
constexpr int kClusterDistance = 50;
constexpr int kCentreMarkDistance = 50;
constexpr int kDebugResultDistance = 50;
// Debug shapes whose centroids lie closer than this are drawn once.
constexpr double kDebugDuplicateDistance = 20.0;
constexpr int kPortraitWidth = 686;
constexpr int kPortraitHeight = 916;
constexpr int kLandscapeWidth = 916;
constexpr int kLandscapeHeight = 686;
const cv::Size kPortraitAnalysed(600, 800);
constexpr double kHalfSizeCosineAllowance = 0.04;
// Corner refinement: each edge's line is measured between these shares of its length from the
// corner.
constexpr double kRefineGap = 0.04;
constexpr double kRefineSpan = 0.3;

// |cos| is taken by the caller; the small constant keeps a degenerate edge from dividing by 0.
double CornerCosine(const cv::Point& a, const cv::Point& corner, const cv::Point& b) {
  const double dx1 = a.x - corner.x;
  const double dy1 = a.y - corner.y;
  const double dx2 = b.x - corner.x;
  const double dy2 = b.y - corner.y;
  return (dx1 * dx2 + dy1 * dy2) /
         std::sqrt((dx1 * dx1 + dy1 * dy1) * (dx2 * dx2 + dy2 * dy2) + 1e-10);
}

double Distance(const cv::Point& a, const cv::Point& b) {
  return std::hypot(static_cast<double>(a.x - b.x), static_cast<double>(a.y - b.y));
}

bool StrictlyInside(const cv::Point& p, const cv::Rect& r) {
  return p.x > r.x && p.x < r.x + r.width && p.y > r.y && p.y < r.y + r.height;
}

// Median as integers: an even count gives the mean of the middle two, truncated toward zero.
int Median(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2;
}

cv::Point2d Centroid(const Polygon& shape) {
  double area = 0, cx = 0, cy = 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const cv::Point& a = shape[i];
    const cv::Point& b = shape[(i + 1) % shape.size()];
    const double cross = static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    area += cross;
    cx += (a.x + b.x) * cross;
    cy += (a.y + b.y) * cross;
  }
  if (std::abs(area) < 1e-9) {
    // A flat shape: the mean of its points stands in for the centroid.
    cv::Point2d mean;
    for (const cv::Point& p : shape) mean += cv::Point2d(p);
    return shape.empty() ? mean : mean / static_cast<double>(shape.size());
  }
  return {cx / (3 * area), cy / (3 * area)};
}

}  // namespace

VidoraMultiDetection::Candidate VidoraMultiDetection::MakeCandidate(Polygon corners) {
  Candidate c;
  c.area = static_cast<int>(std::fabs(cv::contourArea(corners)));
  c.centre = {(corners[1].x + corners[3].x) / 2, (corners[1].y + corners[3].y) / 2};
  c.bounds = cv::boundingRect(corners);
  for (int i = 0; i < 4; ++i) {
    const double cosine =
        std::clamp(CornerCosine(corners[(i + 3) % 4], corners[i], corners[(i + 1) % 4]), -1.0, 1.0);
    c.deviation = std::max(c.deviation, std::fabs(90.0 - std::acos(cosine) * 180.0 / CV_PI));
  }
  c.corners = std::move(corners);
  return c;
}

int VidoraMultiDetection::Run(const cv::Mat& picture) {
  accepted_.clear();
  results_.clear();
  rejected_.clear();
  manyCorners_.clear();
  if (picture.empty() || picture.type() != CV_8UC3) return 0;

  // The analysed region; a picture smaller than it is taken whole at the same scale.
  double scale = 1.0;
  cv::Mat region;
  if (largeFormat_) {
    region = picture(cv::Rect(0, 0, std::min(kLandscapeWidth, picture.cols),
                              std::min(kLandscapeHeight, picture.rows)));
  } else {
    scale = static_cast<double>(kPortraitWidth) / kPortraitAnalysed.width;
    const cv::Rect roi(0, 0, std::min(kPortraitWidth, picture.cols),
                       std::min(kPortraitHeight, picture.rows));
    const cv::Size target = roi.size() == cv::Size(kPortraitWidth, kPortraitHeight)
                                ? kPortraitAnalysed
                                : cv::Size(std::max(1, static_cast<int>(roi.width / scale)),
                                           std::max(1, static_cast<int>(roi.height / scale)));
    cv::resize(picture(roi), region, target, 0, 0, cv::INTER_LINEAR);
  }
  if (region.cols < 2 || region.rows < 2) return 0;

  const int searched = FindQuadrilaterals(region, static_cast<int>(minimumArea_ / scale));
  if (searched != 1) {
    // Half-size pixel centres back onto the region's: x -> 2x + 0.5. The debug shapes stay in
    // the region's pixels, as the literal search leaves them.
    for (std::vector<Polygon>* list : {&accepted_, &rejected_, &manyCorners_}) {
      for (Polygon& shape : *list) {
        for (cv::Point& p : shape) p = {p.x * 2 + 1, p.y * 2 + 1};
      }
    }
  }
  if (scale != 1.0) {
    for (Polygon& quad : accepted_) {
      for (cv::Point& p : quad) {
        p = {static_cast<int>(p.x * scale), static_cast<int>(p.y * scale)};
      }
    }
  }
  std::vector<Candidate> merged = Merge(picture.size());
  if (refineCorners_) Refine(merged, picture);
  if (searched != 1) {
    // The half-size search let slightly bent corners through; the merged corners on the full
    // picture take the corner test as the full-size search would have.
    std::erase_if(merged, [this](const Candidate& c) {
      double largest = 0;
      for (int j = 2; j < 5; ++j) {
        largest = std::max(
            largest, std::fabs(CornerCosine(c.corners[j % 4], c.corners[j - 1], c.corners[j - 2])));
      }
      return !(largest < maxCosine_);
    });
  }
  Finish(std::move(merged), picture.size());
  return static_cast<int>(results_.size());
}

int VidoraMultiDetection::FindQuadrilaterals(const cv::Mat& region, int minimumArea) {
  cv::Mat smoothed;
  int factor = 1;
  {
    cv::Mat half;
    cv::pyrDown(region, half, cv::Size(region.cols / 2, region.rows / 2));
    searchMaxCosine_ = maxCosine_;
    if (halfSizeSearch_ && half.cols >= 2 && half.rows >= 2) {
      smoothed = half;
      factor = 2;
      minimumArea /= 4;
      // A corner one pixel off on the coarser picture bends its angle by up to about 2 / 70
      // radians on the shortest edges the minimum area allows.
      searchMaxCosine_ = maxCosine_ + kHalfSizeCosineAllowance;
    } else {
      cv::pyrUp(half, smoothed, region.size());
    }
  }
  const int levels = std::max(levels_, 0);
  cv::Mat channel, binary;
  for (int c = 0; c < 3; ++c) {
    cv::extractChannel(smoothed, channel, c);
    // A level whose threshold no pixel lies below and at or above the previous one's gives
    // the same picture as that level: its hits are repeated instead of searched again.
    std::array<int, 257> atLeast{};
    if (fastContours_) {
      std::array<int, 256> histogram{};
      for (int y = 0; y < channel.rows; ++y) {
        const std::uint8_t* row = channel.ptr<std::uint8_t>(y);
        for (int x = 0; x < channel.cols; ++x) ++histogram[row[x]];
      }
      for (int v = 255; v >= 0; --v) atLeast[v] = atLeast[v + 1] + histogram[v];
    }
    std::size_t levelStart[3] = {0, 0, 0};
    std::size_t levelEnd[3] = {0, 0, 0};
    int previousThreshold = -1;
    for (int l = 0; l < levels; ++l) {
      int threshold = -1;
      if (l == 0) {
        cv::Canny(channel, binary, 0, edgeThreshold_, 5);
        // On the half-size picture an edge line is already as wide as a dilated one on the
        // full picture; widening it further closes the gap between a page and its neighbours.
        if (factor == 1) cv::dilate(binary, binary, cv::Mat(), cv::Point(-1, -1));
      } else {
        threshold = (l + 1) * 255 / levels;
        const int clipped = std::clamp(threshold, 0, 256);
        if (fastContours_ && previousThreshold >= 0 && !writeDebugImages_ &&
            atLeast[std::min(previousThreshold, 256)] == atLeast[clipped]) {
          std::vector<Polygon>* lists[3] = {&accepted_, &rejected_, &manyCorners_};
          for (int k = 0; k < 3; ++k) {
            const std::size_t from = lists[k]->size();
            for (std::size_t i = levelStart[k]; i < levelEnd[k]; ++i) {
              lists[k]->push_back((*lists[k])[i]);
            }
            levelStart[k] = from;
            levelEnd[k] = lists[k]->size();
          }
          previousThreshold = threshold;
          continue;
        }
        cv::compare(channel, cv::Scalar(threshold), binary, cv::CMP_GE);
      }
      if (writeDebugImages_ && !debugFolder_.empty() &&
          std::filesystem::is_directory(debugFolder_)) {
        char name[48];
        std::snprintf(name, sizeof name, "findsquares_%02d_%02d.png", c, l);
        cv::imwrite((debugFolder_ / name).string(), binary);
      }
      levelStart[0] = accepted_.size();
      levelStart[1] = rejected_.size();
      levelStart[2] = manyCorners_.size();
      SearchLevel(binary, minimumArea);
      levelEnd[0] = accepted_.size();
      levelEnd[1] = rejected_.size();
      levelEnd[2] = manyCorners_.size();
      previousThreshold = threshold;
    }
  }
  return factor;
}

void VidoraMultiDetection::SearchLevel(const cv::Mat& binary, int minimumArea) {
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
  Polygon approx;
  for (const auto& contour : contours) {
    // The approximation keeps a subset of the contour's points, so a convex result lies inside
    // the contour's bounding box: a box no larger than the minimum can never be kept.
    if (fastContours_) {
      const cv::Rect box = cv::boundingRect(contour);
      if (static_cast<double>(box.width) * box.height <= minimumArea) continue;
    }
    cv::approxPolyDP(contour, approx, cv::arcLength(contour, true) * approximationAccuracy_, true);
    if (approx.size() < 4 || approx.size() > 7) continue;
    if (!(std::fabs(cv::contourArea(approx)) > minimumArea) || !cv::isContourConvex(approx)) {
      continue;
    }
    if (approx.size() == 4) {
      double largest = 0;
      for (int j = 2; j < 5; ++j) {
        largest =
            std::max(largest, std::fabs(CornerCosine(approx[j % 4], approx[j - 1], approx[j - 2])));
      }
      (largest < searchMaxCosine_ ? accepted_ : rejected_).push_back(approx);
    } else {
      manyCorners_.push_back(approx);
    }
  }
}

std::vector<VidoraMultiDetection::Candidate> VidoraMultiDetection::Merge(
    const cv::Size& size) const {
  std::vector<Candidate> sorted;
  for (const Polygon& quad : accepted_) {
    const bool clear = std::all_of(quad.begin(), quad.end(), [&](const cv::Point& p) {
      return std::abs(p.x) >= kBorderDistance && std::abs(p.y) >= kBorderDistance &&
             std::abs(p.x - size.width) >= kBorderDistance &&
             std::abs(p.y - size.height) >= kBorderDistance;
    });
    if (clear) sorted.push_back(MakeCandidate(quad));
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Candidate& a, const Candidate& b) { return a.area > b.area; });

  std::vector<bool> absorbed(sorted.size(), false);
  std::vector<Candidate> survivors;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (absorbed[i]) continue;
    std::vector<std::size_t> members;
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      if (j != i && Distance(sorted[i].centre, sorted[j].centre) < kClusterDistance) {
        members.push_back(j);
        absorbed[j] = true;
      }
    }
    Polygon corners = sorted[i].corners;
    if (!members.empty()) {
      if (mergeMethod_ == 1) {
        std::size_t best = members.front();
        for (std::size_t j : members) {
          if (sorted[j].deviation < 1.0 &&
              (sorted[best].deviation >= 1.0 || sorted[j].deviation < sorted[best].deviation)) {
            best = j;
          }
        }
        corners = sorted[best].corners;
      } else {
        for (std::size_t k = 0; k < 4; ++k) {
          const cv::Point& head = sorted[i].corners[k];
          std::vector<int> xs, ys;
          for (std::size_t j : members) {
            const Polygon& member = sorted[j].corners;
            std::size_t nearest = 0;
            for (std::size_t m = 1; m < member.size(); ++m) {
              if (Distance(member[m], head) < Distance(member[nearest], head)) nearest = m;
            }
            xs.push_back(member[nearest].x);
            ys.push_back(member[nearest].y);
          }
          corners[k] = {Median(std::move(xs)), Median(std::move(ys))};
        }
      }
    }
    survivors.push_back(MakeCandidate(std::move(corners)));
  }

  // A quadrilateral inside a larger one is a part of that document (a photo on a page).
  std::vector<Candidate> kept;
  for (std::size_t i = 0; i < survivors.size(); ++i) {
    bool nested = false;
    for (std::size_t j = 0; j < survivors.size() && !nested; ++j) {
      nested = j != i && survivors[j].area > survivors[i].area &&
               StrictlyInside(survivors[i].centre, survivors[j].bounds);
    }
    if (!nested) kept.push_back(survivors[i]);
  }
  return kept;
}

namespace {

// Where the brightness changes most along the normal through `at`, as an offset from it within
// +-range, or NaN when the step is too weak or runs the wrong way.
double StrongestStep(const cv::Mat& grey, cv::Point2d at, cv::Point2d normal, double range,
                     int direction) {
  constexpr double kStep = 0.5;
  const int count = static_cast<int>(2 * range / kStep) + 1;
  double samples[64];
  for (int i = 0; i < count && i < 64; ++i) {
    const cv::Point2d p = at + normal * (-range + i * kStep);
    if (p.x < 0 || p.y < 0 || p.x > grey.cols - 2 || p.y > grey.rows - 2) return std::nan("");
    const int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
    const double fx = p.x - x, fy = p.y - y;
    const std::uint8_t* r0 = grey.ptr<std::uint8_t>(y) + x;
    const std::uint8_t* r1 = grey.ptr<std::uint8_t>(y + 1) + x;
    samples[i] = (r0[0] * (1 - fx) + r0[1] * fx) * (1 - fy) + (r1[0] * (1 - fx) + r1[1] * fx) * fy;
  }
  int best = -1;
  double bestStep = 0;
  double steps[64];
  for (int i = 1; i + 1 < count; ++i) {
    steps[i] = (samples[i + 1] - samples[i - 1]) * direction;
    if (steps[i] > bestStep) bestStep = steps[i], best = i;
  }
  // A step of a few grey levels is noise, not a page's edge.
  if (best < 2 || best > count - 3 || bestStep < 8) return std::nan("");
  const double a = steps[best - 1], b = steps[best], c = steps[best + 1];
  const double denominator = a - 2 * b + c;
  const double shift = denominator < 0 ? 0.5 * (a - c) / denominator : 0.0;
  return -range + (best + std::clamp(shift, -0.5, 0.5)) * kStep;
}

}  // namespace

void VidoraMultiDetection::Refine(std::vector<Candidate>& candidates,
                                  const cv::Mat& picture) const {
  if (candidates.empty()) return;
  cv::Mat grey;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  // The search reaches a little beyond the corner error of the reduced search.
  const double range = halfSizeSearch_ ? 8.0 : 4.0;
  for (Candidate& c : candidates) {
    const Polygon& q = c.corners;
    cv::Point2d centre(0, 0);
    for (const cv::Point& p : q) centre += cv::Point2d(p) * 0.25;
    // Inside brighter than outside, or the other way round, decided over all edges.
    int brighter = 0;
    for (int k = 0; k < 4; ++k) {
      const cv::Point2d a(q[k]), b(q[(k + 1) % 4]);
      const cv::Point2d mid = (a + b) * 0.5;
      const cv::Point2d inward = centre - mid;
      if (cv::norm(inward) < 16) continue;
      const double inside =
          grey.at<std::uint8_t>(cv::Point(mid + inward * (8.0 / cv::norm(inward))));
      const cv::Point2d outside = mid - inward * (8.0 / cv::norm(inward));
      if (outside.x >= 0 && outside.y >= 0 && outside.x < grey.cols && outside.y < grey.rows) {
        brighter += inside > grey.at<std::uint8_t>(cv::Point(outside)) ? 1 : -1;
      }
    }
    const int direction = brighter >= 0 ? -1 : 1;  // along the outward normal
    // The line of edge k (from corner k to corner k+1) measured next to one of its ends: a
    // curled or bent page is straight only near each corner.
    auto edgeLine = [&](int k, bool nearStart, cv::Vec4f* line) {
      const cv::Point2d a(q[k]), b(q[(k + 1) % 4]);
      const double length = cv::norm(b - a);
      if (length < 20) return false;
      const cv::Point2d along = (b - a) / length;
      cv::Point2d normal(along.y, -along.x);
      if (normal.dot((a + b) * 0.5 - centre) < 0) normal = -normal;
      const int samples = std::clamp(static_cast<int>(length * kRefineSpan / 3), 8, 40);
      std::vector<cv::Point2f> points;
      for (int i = 0; i < samples; ++i) {
        // Not too close to the corner, where the other edge's step would pull.
        const double t = kRefineGap + (kRefineSpan - kRefineGap) * i / (samples - 1);
        const cv::Point2d at = a + (b - a) * (nearStart ? t : 1 - t);
        const double offset = StrongestStep(grey, at, normal, range, direction);
        if (!std::isnan(offset)) points.emplace_back(at + normal * offset);
      }
      if (static_cast<int>(points.size()) < samples / 2) return false;
      cv::fitLine(points, *line, cv::DIST_HUBER, 0, 0.01, 0.01);
      return true;
    };
    Polygon refined = q;
    for (int k = 0; k < 4; ++k) {
      // Corner k ends edge k-1 and starts edge k.
      cv::Vec4f l1, l2;
      if (!edgeLine((k + 3) % 4, false, &l1) || !edgeLine(k, true, &l2)) continue;
      const double cross = l1[0] * l2[1] - l1[1] * l2[0];
      if (std::fabs(cross) < 0.3) continue;
      const double t = ((l2[2] - l1[2]) * l2[1] - (l2[3] - l1[3]) * l2[0]) / cross;
      const cv::Point2d corner(l1[2] + t * l1[0], l1[3] + t * l1[1]);
      if (cv::norm(corner - cv::Point2d(q[k])) <= range * 1.5) {
        refined[k] = {cvRound(corner.x), cvRound(corner.y)};
      }
    }
    c = MakeCandidate(std::move(refined));
  }
}

void VidoraMultiDetection::Finish(std::vector<Candidate> candidates, const cv::Size& size) {
  for (Candidate& c : candidates) c = MakeCandidate(std::move(c.corners));
  // Of two equal quadrilaterals that contain each other's centres the first (larger or earlier)
  // stays: testing against the kept ones only never drops both.
  std::vector<Candidate> kept;
  for (const Candidate& c : candidates) {
    const bool nested = std::any_of(kept.begin(), kept.end(), [&](const Candidate& other) {
      return other.area >= c.area && StrictlyInside(c.centre, other.bounds);
    });
    if (!nested) kept.push_back(c);
  }
  const cv::Point middle(size.width / 2, size.height / 2);
  const int markArea = largeFormat_ ? 10000 : 30000;
  for (const Candidate& c : kept) {
    // The reference mark printed in the middle of the camera's field.
    if (Distance(c.centre, middle) < kCentreMarkDistance && c.area < markArea) continue;
    const Polygon& p = c.corners;
    const double ratio = Distance(p[2], p[0]) / Distance(p[3], p[1]);
    if (ratio > 0.98 && ratio < 1.02) {
      results_.push_back(p);
    } else {
      const cv::Rect& r = c.bounds;
      results_.push_back({{r.x, r.y},
                          {r.x + r.width, r.y},
                          {r.x + r.width, r.y + r.height},
                          {r.x, r.y + r.height}});
    }
  }
}

void VidoraMultiDetection::ThinDebugLists(std::vector<Polygon>* rejected,
                                          std::vector<Polygon>* manyCorners) const {
  std::vector<cv::Point2d> resultCentres;
  for (const Polygon& r : results_) resultCentres.push_back(Centroid(r));
  std::vector<cv::Point2d> drawn;
  auto thin = [&](const std::vector<Polygon>& from, std::vector<Polygon>* to) {
    to->clear();
    for (const Polygon& shape : from) {
      const cv::Point2d centre = Centroid(shape);
      auto near = [&](double limit) {
        return
            [&centre, limit](const cv::Point2d& other) { return cv::norm(centre - other) < limit; };
      };
      if (std::any_of(resultCentres.begin(), resultCentres.end(), near(kDebugResultDistance)))
        continue;
      if (std::any_of(drawn.begin(), drawn.end(), near(kDebugDuplicateDistance))) continue;
      drawn.push_back(centre);
      to->push_back(shape);
    }
  };
  if (rejected) thin(rejected_, rejected);
  if (manyCorners) thin(manyCorners_, manyCorners);
}

}  // namespace analysis
