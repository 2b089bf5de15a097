// The simulated camera's optical path between desk and sensor.
#include "dfpd/CameraGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

namespace dfpd {

namespace {

// Size of the document area in millimetres. Desk points are measured from its centre, so x runs
// from -115 to 115 on portrait models and from -230 to 230 on landscape ones.
constexpr double kPortraitAreaW = 230.0;
constexpr double kLandscapeAreaW = 460.0;
constexpr double kAreaH = 325.0;

// The default cut-off rectangle frames the document area of cameras without calibration data.
const cv::Rect kDefaultCutOff{60, 80, 2628, 3504};

// Pinhole-and-radial lens model: focal lengths, optical centre and the two radial coefficients.
// The constructor multiplies the four pixel values by 4; k1 and k2 are unitless and stay as they
// are.
struct LensConstants {
  double fx, fy, cx, cy, k1, k2;  // quarter-size values
};

// Any version other than 1 or 2 gets the third set. The constructor clamps the version to 1..3, so
// in practice only 3 reaches the default branch.
LensConstants Lens(int version, bool landscape) {
  switch (version) {
    case 1:
      return landscape ? LensConstants{3000, 3000, 458, 400, -0.59, 2.0}
                       : LensConstants{2000, 2000, 558, 343, -0.3, -0.5};
    case 2:
      return landscape ? LensConstants{3000, 3000, 458, 343, -0.9, 0}
                       : LensConstants{2000, 2000, 458, 343, -0.29, -1.05};
    default:
      return landscape ? LensConstants{3000, 3000, 490, 367, -1.4, 15}
                       : LensConstants{1750, 1500, 490, 367, -0.59, 2.5};
  }
}

// Homogeneous transform: multiplies (x, y, 1) and divides by the third component. A point mapped
// to the line at infinity comes out non-finite, which RawToDesk checks for.
cv::Point2d Apply(const cv::Matx33d& h, cv::Point2d p) {
  cv::Vec3d v = h * cv::Vec3d(p.x, p.y, 1.0);
  return {v[0] / v[2], v[1] / v[2]};
}

// The result maps from[i] exactly onto to[i] for each of the four points, so both arrays must list
// the corners in the same order.
cv::Matx33d QuadToQuad(const cv::Point2f (&from)[4], const cv::Point2f (&to)[4]) {
  cv::Mat h = cv::getPerspectiveTransform(from, to);
  return cv::Matx33d(h);
}

// For example 3663 becomes 3664, and 3664 stays 3664.
int RoundUp8(int v) { return (v + 7) / 8 * 8; }

// Nearest multiple of 8, an exact half rounding down.
int Nearest8(long n) {
  // Worked cases: 1277 gives q 159, r 5 and so 1280; 1276 gives r 4 and so 1272.
  long q = n / 8, r = n % 8;
  return static_cast<int>((r > 4 ? q + 1 : q) * 8);
}

}  // namespace

// The members are filled in dependency order: orientation, lens, padding, keystone, lens
// constants, fold radius, mounting and finally the scale. The scale calls DeskToRaw, which needs
// every earlier member, so it must stay last.
CameraGeometry::CameraGeometry(const CameraSetup& setup) : setup_(setup) {
  landscape_ = IsLandscapeSensor(setup.type);
  area_ = {landscape_ ? kLandscapeAreaW : kPortraitAreaW, kAreaH};
  // Out-of-range versions snap to the nearest supported one, so 0 becomes 1 and 7 becomes 3. The
  // clamped value is written back so that StageRegion and later code see it.
  int lens = std::clamp(setup.lensVersion, 1, 3);
  setup_.lensVersion = lens;

  // Lens version 3 images a larger circle than the frame: the frame sits inside it with a border
  // of 128 columns and 96 rows.
  padding_ = lens == 3 ? cv::Point2d(128, 96) : cv::Point2d(0, 0);
  // The lens plane is the full frame plus the padding on both sides. With lens 3 it is 256 columns
  // and 192 rows larger than the frame.
  const int wp = kFullWidth + 2 * static_cast<int>(padding_.x);
  const int hp = kFullHeight + 2 * static_cast<int>(padding_.y);

  // The sensor plane sits slightly tilted behind the lens: a keystone fixed per model and lens.
  if (lens == 1) {
    // Lens 1 has no keystone, so sensor and lens plane coincide.
    sensorToLens_ = lensToSensor_ = cv::Matx33d::eye();
  } else {
    // w and h are the last pixel coordinates of the padded plane. Each quad lists top-left,
    // top-right, bottom-left and bottom-right, matching rect below.
    const float w = static_cast<float>(wp - 1), h = static_cast<float>(hp - 1);
    cv::Point2f quad[4];
    // Each model-and-lens pair has its own tilted quadrilateral, given in padded-plane pixels.
    if (landscape_ && lens == 3) {
      quad[0] = {0, 0}, quad[1] = {w + 20, 28}, quad[2] = {20, h - 28}, quad[3] = {w - 36, h - 24};
    } else if (landscape_) {
      quad[0] = {0, 0}, quad[1] = {w, 0}, quad[2] = {80, h}, quad[3] = {w - 60, h - 12};
    } else if (lens == 3) {
      quad[0] = {-32, 120}, quad[1] = {w, 0}, quad[2] = {0, h - 68}, quad[3] = {w + 16, h - 12};
    } else {
      quad[0] = {-24, 96}, quad[1] = {w, 0}, quad[2] = {0, h - 72}, quad[3] = {w, h};
    }
    // sensorToLens_ straightens the tilted quad into the upright rectangle; lensToSensor_ is its
    // inverse and is used when going toward the sensor.
    const cv::Point2f rect[4] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
    sensorToLens_ = QuadToQuad(quad, rect);
    lensToSensor_ = sensorToLens_.inv();
  }

  LensConstants c = Lens(lens, landscape_);
  // The table holds quarter-size values, so the focal lengths and centre are scaled by 4 to full
  // resolution.
  fx_ = 4 * c.fx, fy_ = 4 * c.fy, cx_ = 4 * c.cx, cy_ = 4 * c.cy, k1_ = c.k1, k2_ = c.k2;
  // The radial mapping r -> r(1 + k1 r^2 + k2 r^4) is invertible up to the first zero of its
  // slope 1 + 3 k1 t + 5 k2 t^2 (t = r^2).
  maxRadius2_ = std::numeric_limits<double>::infinity();
  {
    // With t = r^2 the slope is the quadratic a t^2 + b t + 1. For example, lens 1 portrait has k1
    // -0.3 and k2 -0.5, so a is -2.5 and b is -0.9. The discriminant is 10.81, the roots are about
    // 0.478 and -0.838, and maxRadius2_ becomes 0.478.
    const double a = 5 * k2_, b = 3 * k1_;
    // Without the quartic term the slope 1 + b t only reaches zero for b < 0, at t = -1/b. For
    // example, lens 2 landscape has b -2.7, which gives t about 0.370.
    if (std::abs(a) < 1e-12) {
      if (b < 0) maxRadius2_ = -1.0 / b;
    } else {
      const double disc = b * b - 4 * a;
      if (disc >= 0) {
        // The smallest positive root is the fold. If neither root is positive, or the discriminant
        // is negative, the slope never vanishes for t > 0 and the limit stays infinite.
        for (double t : {(-b - std::sqrt(disc)) / (2 * a), (-b + std::sqrt(disc)) / (2 * a)}) {
          if (t > 0) maxRadius2_ = std::min(maxRadius2_, t);
        }
      }
    }
  }

  // The camera's mounting: the document area seen in perspective. Its calibration is the four
  // corner offsets; the document area fills the quadrilateral they describe.
  const auto& k = setup_.corners;
  // When all eight offsets are zero there is no calibration, and lenses 2 and 3 use the whole
  // padded plane as the stage.
  const bool noCorners = std::all_of(k.begin(), k.end(), [](int16_t v) { return v == 0; });
  // Lens 1 ignores the corner offsets entirely.
  if (lens == 1) {
    stageSize_ = {kFullWidth, kFullHeight};
    mountToLens_ = lensToMount_ = cv::Matx33d::eye();
  } else if (noCorners) {
    stageSize_ = {wp, hp};
    mountToLens_ = lensToMount_ = cv::Matx33d::eye();
  } else {
    // Stage size comes from a bounding box of the corner positions: its width and height are
    // rounded up to multiples of 8, and each is capped at the full frame when it would run past
    // the frame's edge from its clamped start.
    const int left = std::min({(int)k[0], (int)k[4], 3663, 3663 + k[6]});
    const int right = std::max({(int)k[0], (int)k[4], 3663, 3663 + k[6]});
    const int top = std::min({(int)k[1], 0, 2747 + k[5], 2747 + k[7]});
    const int bottom = std::max({(int)k[1], 0, 2747 + k[5], 2747 + k[7]});
    int width = RoundUp8(right - left), height = RoundUp8(bottom - top);
    if (std::max(left, 0) + width > kFullWidth) width = kFullWidth;
    if (std::max(top, 0) + height > kFullHeight) height = kFullHeight;
    stageSize_ = {width, height};
    const float w = static_cast<float>(wp - 1), h = static_cast<float>(hp - 1);
    // Offsets are relative to the padded plane's corners: pairs 0-1 are absolute, 2-3 are measured
    // from the right edge, 4-5 from the bottom edge, and 6-7 from the bottom-right corner.
    // lensToMount_ stretches that quadrilateral onto the stage rectangle.
    const cv::Point2f src[4] = {{(float)k[0], (float)k[1]},
                                {w + k[2], (float)k[3]},
                                {(float)k[4], h + k[5]},
                                {w + k[6], h + k[7]}};
    const float bw = static_cast<float>(width - 1), bh = static_cast<float>(height - 1);
    const cv::Point2f dst[4] = {{0, 0}, {bw, 0}, {0, bh}, {bw, bh}};
    lensToMount_ = QuadToQuad(src, dst);
    mountToLens_ = lensToMount_.inv();
  }

  // Samples the complete desk-to-raw chain 10 mm along each axis from the area centre. For
  // example, distances of 52 and 48 pixels give 100 / 20 = 5 px/mm, so 0.2 mm per raw pixel.
  const cv::Point2d c0 = DeskToRaw({0, 0}), cx = DeskToRaw({10, 0}), cy = DeskToRaw({0, 10});
  const double pxPerMm = (cv::norm(cx - c0) + cv::norm(cy - c0)) / 20.0;
  mmPerRawPixel_ = 1.0 / pxPerMm;
}

// The stage is the picture the mounting perspective produces, before the sensor's quarter turn:
// the document area fills it (lens 1: the default cut-off region of it).
// Where the document area lies on the stage, in the page's upright orientation.
cv::Rect2d CameraGeometry::StageRegion() const {
  // The region is given in the page's upright frame. Lens 1 on a landscape model swaps the default
  // rectangle's axes to (80, 60, 3504, 2628). Other lenses use the whole stage, with width and
  // height swapped on portrait models because the stage is sensor-oriented.
  const int sw = stageSize_.width, sh = stageSize_.height;
  if (setup_.lensVersion == 1) {
    return landscape_ ? cv::Rect2d(kDefaultCutOff.y, kDefaultCutOff.x, kDefaultCutOff.height,
                                   kDefaultCutOff.width)
                      : cv::Rect2d(kDefaultCutOff);
  }
  return landscape_ ? cv::Rect2d(0, 0, sw, sh) : cv::Rect2d(0, 0, sh, sw);
}

cv::Point2d CameraGeometry::AreaToStage(cv::Point2d mm) const {
  // u and v are fractions of the area, so 0 mm lands on 0.5, the region's centre. Subtracting 0.5
  // turns edge coordinates into pixel-centre coordinates: u = 0 maps to region.x - 0.5, the outer
  // edge of the first pixel.
  const double u = mm.x / area_.width + 0.5, v = mm.y / area_.height + 0.5;
  const int sw = stageSize_.width;
  const cv::Rect2d region = StageRegion();
  const double fx = region.x + u * region.width - 0.5;
  const double fy = region.y + v * region.height - 0.5;
  // Portrait models: the page's top lies along the sensor's right edge.
  return landscape_ ? cv::Point2d(fx, fy) : cv::Point2d(sw - 1 - fy, fx);
}

// Exact inverse of AreaToStage: it undoes the quarter turn first, then the half-pixel shift and
// the normalisation.
cv::Point2d CameraGeometry::StageToArea(cv::Point2d s) const {
  const int sw = stageSize_.width;
  const cv::Rect2d region = StageRegion();
  const double fx = landscape_ ? s.x : s.y;
  const double fy = landscape_ ? s.y : sw - 1 - s.x;
  const double u = (fx + 0.5 - region.x) / region.width;
  const double v = (fy + 0.5 - region.y) / region.height;
  return {(u - 0.5) * area_.width, (v - 0.5) * area_.height};
}

// Works in normalised coordinates around the optical centre. For example, with lens 1 portrait at
// r^2 = 0.1, f = 1 - 0.03 - 0.005 = 0.965, which pulls the point 3.5% toward the centre.
cv::Point2d CameraGeometry::Distort(cv::Point2d p) const {
  const double x = (p.x - cx_) / fx_, y = (p.y - cy_) / fy_;
  const double r2 = x * x + y * y;
  const double f = 1 + k1_ * r2 + k2_ * r2 * r2;
  return {cx_ + fx_ * x * f, cy_ + fy_ * y * f};
}

// Solves r (1 + k1 r^2 + k2 r^4) = rd for r by Newton's method, then scales the normalised vector
// by r / rd. Returns false when the point has no preimage inside the monotone range.
bool CameraGeometry::Undistort(cv::Point2d p, cv::Point2d* out) const {
  const double xd = (p.x - cx_) / fx_, yd = (p.y - cy_) / fy_;
  const double rd = std::sqrt(xd * xd + yd * yd);
  // The optical centre maps to itself; returning early also avoids dividing by rd later on.
  if (rd < 1e-12) {
    *out = p;
    return true;
  }
  // rmax is the largest distorted radius reachable before the fold, so any rd at or beyond it
  // cannot be undistorted.
  if (std::isfinite(maxRadius2_)) {
    const double t = maxRadius2_;
    const double rmax = std::sqrt(t) * (1 + k1_ * t + k2_ * t * t);
    if (rd >= rmax) return false;
  }
  // Newton's method starts at the distorted radius and runs at most 30 steps, stopping once a step
  // falls below 1e-12.
  double r = rd;
  for (int i = 0; i < 30; ++i) {
    const double r2 = r * r;
    const double g = r * (1 + k1_ * r2 + k2_ * r2 * r2) - rd;
    const double dg = 1 + 3 * k1_ * r2 + 5 * k2_ * r2 * r2;
    // A slope at or below zero means the iterate has crossed the fold, where the mapping is no
    // longer invertible.
    if (dg <= 1e-9) return false;
    const double step = g / dg;
    r -= step;
    if (std::abs(step) < 1e-12) break;
  }
  // Rejects roots that landed on the wrong branch: non-positive ones, or those beyond the fold.
  if (!(r > 0) || r * r > maxRadius2_) return false;
  const double s = r / rd;
  *out = {cx_ + fx_ * xd * s, cy_ + fy_ * yd * s};
  return true;
}

// Desk millimetres go to the stage, through the inverse mounting into the lens plane, are
// distorted, tilted by the keystone, and finally shifted by the padding so that (0, 0) is the full
// frame's first pixel.
cv::Point2d CameraGeometry::DeskToRaw(cv::Point2d mm) const {
  const cv::Point2d lens = Apply(mountToLens_, AreaToStage(mm));
  return Apply(lensToSensor_, Distort(lens)) - padding_;
}

// Runs DeskToRaw's chain backwards. It fails when Undistort finds no radius or when the mounting
// homography sends the point to infinity.
bool CameraGeometry::RawToDesk(cv::Point2d raw, cv::Point2d* mm) const {
  cv::Point2d lens;
  if (!Undistort(Apply(sensorToLens_, raw + padding_), &lens)) return false;
  *mm = StageToArea(Apply(lensToMount_, lens));
  return std::isfinite(mm->x) && std::isfinite(mm->y);
}

// Each preview pixel covers s raw pixels, centred at raw s·i + (s-1)/2. With s = 4, raw 1.5 maps
// to 0 and raw 5.5 maps to 1.
cv::Point2d CameraGeometry::RawToPreview(cv::Point2d raw, int subsampling) {
  const double s = subsampling, off = (s - 1) / 2;
  return {(raw.x - off) / s, (raw.y - off) / s};
}

// A plain linear map of the area onto the image, with no lens or perspective. For example, (0, 0)
// in 2628 x 3504 lands at (1313.5, 1751.5).
cv::Point2d CameraGeometry::DeskToCorrected(cv::Point2d mm, cv::Size image) const {
  return {(mm.x / area_.width + 0.5) * image.width - 0.5,
          (mm.y / area_.height + 0.5) * image.height - 0.5};
}

// Landscape models swap the cut-off's width and height, so the default 2628 x 3504 becomes 3504 x
// 2628.
cv::Size CameraGeometry::CorrectedFullSize() const {
  const cv::Size cut = setup_.cutOff.size();
  return landscape_ ? cv::Size(cut.height, cut.width) : cut;
}

// The subsampling-4 preview size, turned a quarter on portrait models.
cv::Size CameraGeometry::PreviewBitmapSize() const {
  return landscape_ ? cv::Size(916, 687) : cv::Size(687, 916);
}

// Only 100, 200, 300 and 400 dpi are known; any other value yields an empty size.
cv::Size CameraGeometry::DeliveredSize(int dpi) const {
  cv::Size portrait;
  switch (dpi) {
    case 100:
      portrait = {904, 1272};
      break;
    case 200:
      portrait = {1800, 2544};
      break;
    case 300:
      portrait = {2720, 3840};
      break;
    case 400:
      portrait = {3624, 5112};
      break;
    default:
      return {};
  }
  if (!landscape_) return portrait;
  // Landscape pages take the portrait sizes scaled by √2 with the axes swapped. At 100 dpi,
  // 1272·√2 rounds to 1799 and then to 1800, and 904·√2 rounds to 1278 and then to 1280, giving
  // 1800 x 1280.
  const float root2 = std::sqrt(2.0f);
  const long w = std::lround(static_cast<float>(portrait.height) * root2);
  const long h = std::lround(static_cast<float>(portrait.width) * root2);
  return {Nearest8(w), Nearest8(h)};
}

}  // namespace dfpd
