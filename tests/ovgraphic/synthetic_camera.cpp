// Forward optics and raw rendering for the imaging library's tests.
#include "synthetic_camera.h"

#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace ovgraphic_test {
namespace {

// Only models 7755 through 7758 count as landscape; every other model, including the default 7750,
// is treated as portrait and gets the quarter turn at the end of CorrectedOfMany.
bool Landscape(int model) { return model >= 7755 && model <= 7758; }

// Focal lengths, principal point and two radial distortion coefficients, stored at a quarter of
// full scale: CorrectedOfMany multiplies all four pixel values by 4, so cx 458 becomes 1832, the
// centre of the 3664-wide frame.
struct Lens {
  double fx, fy, cx, cy, k1, k2;
};

// Chooses by lens version and orientation; any lensVersion other than 3 gets the second pair of
// parameter sets.
Lens LensOf(const Optics& o) {
  const bool l = Landscape(o.model);
  if (o.lensVersion == 3)
    return l ? Lens{3000, 3000, 490, 367, -1.4, 15} : Lens{1750, 1500, 490, 367, -0.59, 2.5};
  return l ? Lens{3000, 3000, 458, 343, -0.9, 0} : Lens{2000, 2000, 458, 343, -0.29, -1.05};
}

}  // namespace

// Integer division per subsampling step: s = 4 gives 916 x 687, and a border adds 64 x 48 for 980
// x 735.
cv::Size RawSize(const Optics& o) {
  const int s = o.subsampling;
  cv::Size size(3664 / s, 2748 / s);
  if (o.bordered) size += cv::Size(256 / s, 192 / s);
  return size;
}

// Trapezoid output (full scale) of the optics.
static cv::Size2d TrapezoidSize(const Optics& o, double w, double h) {
  // All-zero corners mean no corner trapezoid, so the working size passes through unchanged.
  bool zero = true;
  for (double c : o.corners) zero = zero && c == 0;
  if (zero) return {w, h};
  const auto& c = o.corners;
  // Bounding box of the corner positions at full scale, with the frame's far edges at 3663 and
  // 2747; from here on the result depends only on the corners, not on w and h.
  double xs[4] = {c[0], c[4], 3663, 3663 + c[6]};
  double ys[4] = {c[1], 0, 2747 + c[5], 2747 + c[7]};
  const double left = *std::min_element(xs, xs + 4), right = *std::max_element(xs, xs + 4);
  const double top = *std::min_element(ys, ys + 4), bottom = *std::max_element(ys, ys + 4);
  // Each extent is rounded up to a multiple of 8, e.g. a span of 3650.2 becomes ceil 3651, then
  // (3651 + 7) / 8 * 8 = 3656.
  int rw = (static_cast<int>(std::ceil(right - left)) + 7) / 8 * 8;
  int rh = (static_cast<int>(std::ceil(bottom - top)) + 7) / 8 * 8;
  // If the box, started at its left edge clamped to 0, would run past the frame, the full width is
  // used instead: left 20 with rw 3656 gives 3676 > 3664, so rw becomes 3664.
  if (std::max(0.0, left) + rw > 3664) rw = 3664;
  if (std::max(0.0, top) + rh > 2748) rh = 2748;
  return {static_cast<double>(rw), static_cast<double>(rh)};
}

// Only a version-3 lens on a bordered picture works on the enlarged 3920 x 2940 picture; every
// other case uses the plain frame.
static cv::Size2d WorkSize(const Optics& o) {
  return o.lensVersion == 3 && o.bordered ? cv::Size2d(3664 + 256, 2748 + 192)
                                          : cv::Size2d(3664, 2748);
}

// Portrait models swap width and height to match the quarter turn in CorrectedOfMany; the default
// optics give 2748 x 3664.
cv::Size CorrectedSize(const Optics& o) {
  const cv::Size2d work = WorkSize(o);
  const cv::Size2d b = TrapezoidSize(o, work.width, work.height);
  return Landscape(o.model) ? cv::Size(cvRound(b.width), cvRound(b.height))
                            : cv::Size(cvRound(b.height), cvRound(b.width));
}

// Runs the stages in place and in a fixed order: scale up to full resolution, drop the border
// offset, default trapezoid, lens undistortion, optional corner trapezoid, then the portrait turn.
// Each stage expects the coordinates the previous one produced, so reordering changes every
// result.
void CorrectedOfMany(const Optics& o, std::vector<cv::Point2d>& pts) {
  const double s = o.subsampling;
  const bool landscape = Landscape(o.model);
  // Everything at full scale: a subsampled pixel's centre is s*i + (s-1)/2.
  for (auto& p : pts) p = p * s + cv::Point2d((s - 1) / 2, (s - 1) / 2);
  // Lens version 3 works on the bordered picture, version 2 on the frame itself.
  if (o.bordered && o.lensVersion != 3)
    for (auto& p : pts) p -= cv::Point2d(128, 96);
  // W and H are the last pixel indices of the working picture, not its size.
  const cv::Size2d work = WorkSize(o);
  const double W = work.width - 1, H = work.height - 1;

  // Default trapezoid.
  std::vector<cv::Point2f> quad;
  // Appends one corner of the default trapezoid as a base position plus an offset; corners must
  // come in the order top-left, top-right, bottom-left, bottom-right to pair with `full`.
  auto q = [&](double x, double dx, double y, double dy) {
    quad.emplace_back(static_cast<float>(x + dx), static_cast<float>(y + dy));
  };
  if (landscape && o.lensVersion == 3) {
    q(0, 0, 0, 0);
    q(W, 20, 0, 28);
    q(0, 20, H, -28);
    q(W, -36, H, -24);
  } else if (landscape) {
    q(0, 0, 0, 0);
    q(W, 0, 0, 0);
    q(0, 80, H, 0);
    q(W, -60, H, -12);
  } else if (o.lensVersion == 3) {
    q(0, -32, 0, 120);
    q(W, 0, 0, 0);
    q(0, 0, H, -68);
    q(W, 16, H, -12);
  } else {
    q(0, -24, 0, 96);
    q(W, 0, 0, 0);
    q(0, 0, H, -72);
    q(W, 0, H, 0);
  }
  std::vector<cv::Point2f> full{{0, 0},
                                {static_cast<float>(W), 0},
                                {0, static_cast<float>(H)},
                                {static_cast<float>(W), static_cast<float>(H)}};
  // The homography maps the default trapezoid onto the whole working rectangle, so points inside
  // it spread over the full frame.
  cv::perspectiveTransform(pts, pts, cv::getPerspectiveTransform(quad, full));

  // Lens undistortion.
  const Lens lens = LensOf(o);
  // Passing the same matrix as the new camera matrix keeps undistorted points in pixel coordinates
  // rather than normalised ones.
  cv::Matx33d k(lens.fx * 4, 0, lens.cx * 4, 0, lens.fy * 4, lens.cy * 4, 0, 0, 1);
  cv::Vec4d d(lens.k1, lens.k2, 0, 0);
  std::vector<cv::Point2d> out;
  // Iterates up to 60 times or until the step falls below 1e-9.
  cv::undistortPoints(pts, out, k, d, cv::noArray(), k,
                      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 60, 1e-9));
  pts = out;

  // Corner trapezoid.
  const cv::Size2d b = TrapezoidSize(o, work.width, work.height);
  bool zero = true;
  for (double c : o.corners) zero = zero && c == 0;
  // Corner offsets come in x, y pairs for top-left, top-right, bottom-left and bottom-right; the
  // shifted frame corners are mapped onto the b-sized rectangle.
  if (!zero) {
    const auto& c = o.corners;
    std::vector<cv::Point2f> src{{static_cast<float>(c[0]), static_cast<float>(c[1])},
                                 {static_cast<float>(W + c[2]), static_cast<float>(c[3])},
                                 {static_cast<float>(c[4]), static_cast<float>(H + c[5])},
                                 {static_cast<float>(W + c[6]), static_cast<float>(H + c[7])}};
    std::vector<cv::Point2f> dst{
        {0, 0},
        {static_cast<float>(b.width - 1), 0},
        {0, static_cast<float>(b.height - 1)},
        {static_cast<float>(b.width - 1), static_cast<float>(b.height - 1)}};
    cv::perspectiveTransform(pts, pts, cv::getPerspectiveTransform(src, dst));
  }

  // Quarter turn counter-clockwise for portrait models.
  if (!landscape)
    for (auto& p : pts) p = cv::Point2d(p.y, b.width - 1 - p.x);
}

// Single-point wrapper around the batch version.
cv::Point2d CorrectedOf(const Optics& o, cv::Point2d raw) {
  std::vector<cv::Point2d> pts{raw};
  CorrectedOfMany(o, pts);
  return pts[0];
}

// The picture starts at 255, so anything outside the rendered frame stays white.
cv::Mat RenderRaw(const Optics& o, const std::function<double(cv::Point2d)>& scene,
                  std::array<double, 4> gains) {
  const cv::Size size = RawSize(o);
  cv::Mat raw(size, CV_8UC1, cv::Scalar(255));
  const int s = o.subsampling;
  // The border is centred: half of the added 256 x 192 on each side, e.g. offset (32, 24) at s =
  // 4.
  const cv::Rect frame = o.bordered ? cv::Rect(128 / s, 96 / s, 3664 / s, 2748 / s)
                                    : cv::Rect(0, 0, size.width, size.height);
  // Rows may run in parallel; each task has its own point buffer and writes only its own rows, but
  // `scene` may be called concurrently.
  cv::parallel_for_(cv::Range(frame.y, frame.y + frame.height), [&](const cv::Range& rows) {
    std::vector<cv::Point2d> pts(frame.width);
    for (int y = rows.start; y < rows.end; ++y) {
      // A whole row goes through CorrectedOfMany in one call.
      for (int x = 0; x < frame.width; ++x) pts[x] = cv::Point2d(frame.x + x, y);
      CorrectedOfMany(o, pts);
      for (int x = frame.x; x < frame.x + frame.width; ++x) {
        const double v = scene(pts[x - frame.x]);
        // Mosaic position counts from the frame origin, not the raw origin: even row and even
        // column use gains[0], even row odd column gains[1], odd row even column gains[2], odd row
        // odd column gains[3].
        const int position = ((y - frame.y) & 1) * 2 + ((x - frame.x) & 1);
        // saturate_cast rounds and clamps the gained value to 0..255.
        raw.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(v * gains[position]);
      }
    }
  });
  return raw;
}

// Distance to the nearest multiple of the pitch along each axis: with pitch 100, x = -97 gives
// fmod 97, then min(97, 3) = 3.
double GridValue(cv::Point2d p, double pitch, double halfWidth) {
  auto distance = [pitch](double v) {
    const double m = std::fmod(std::abs(v), pitch);
    return std::min(m, pitch - m);
  };
  const double d = std::min(distance(p.x), distance(p.y));
  // A line about two pixels wide with soft edges.
  const double ink = std::clamp(halfWidth - d, 0.0, 1.0);
  return 220.0 - 190.0 * ink;
}

}  // namespace ovgraphic_test

namespace ovgraphic_test {

// Rotates the half-size offsets about the centre; with y pointing down, positive degrees turn
// clockwise as seen.
std::array<cv::Point2d, 4> PaperCorners(const Paper& paper) {
  const double a = paper.degrees * CV_PI / 180;
  const double c = std::cos(a), s = std::sin(a);
  auto at = [&](double x, double y) {
    return cv::Point2d(paper.centre.x + x * c - y * s, paper.centre.y + x * s + y * c);
  };
  const double w = paper.size.width / 2, h = paper.size.height / 2;
  return {at(w, -h), at(-w, -h), at(-w, h), at(w, h)};
}

// Draws each paper in turn over the desk colour, then multiplies the whole scene by a light field
// and adds Gaussian noise; the seed fixes both the word lengths and the noise, so equal inputs
// give equal pictures.
cv::Mat RenderDesk(const Desk& desk, const std::vector<Paper>& papers, unsigned seed) {
  constexpr int kSuper = 4;  // edges drawn four times larger, then averaged: soft, exact edges
  const cv::Size big(desk.size.width * kSuper, desk.size.height * kSuper);
  cv::Mat3f scene(desk.size, cv::Vec3f(desk.color[0], desk.color[1], desk.color[2]));
  cv::RNG rng(seed);
  cv::Mat1b mask(big);
  for (const Paper& paper : papers) {
    const auto corners = PaperCorners(paper);
    std::vector<cv::Point> poly;
    // With shift 4, fillConvexPoly reads coordinates in sixteenths of a pixel; (p + 0.5) * kSuper
    // - 0.5 puts a preview pixel centre at the centre of its 4 x 4 block, e.g. x = 0 gives 24/16 =
    // 1.5.
    for (const auto& p : corners)
      poly.emplace_back(static_cast<int>(std::lround((p.x + 0.5) * kSuper * 16 - 8)),
                        static_cast<int>(std::lround((p.y + 0.5) * kSuper * 16 - 8)));
    // The mask is reused, so it is cleared for each paper's own coverage.
    mask.setTo(0);
    cv::fillConvexPoly(mask, poly, cv::Scalar(255), cv::LINE_8, 4);
    cv::Mat coverage8;
    // INTER_AREA averages each 4 x 4 block, giving fractional coverage from 0 to 255 along the
    // edges.
    cv::resize(mask, coverage8, desk.size, 0, 0, cv::INTER_AREA);
    cv::Mat1f coverage;
    coverage8.convertTo(coverage, CV_32F);
    const cv::Vec3f color(paper.color[0], paper.color[1], paper.color[2]);
    for (int y = 0; y < scene.rows; ++y) {
      for (int x = 0; x < scene.cols; ++x) {
        const float a = coverage(y, x) / 255.0f;
        // Alpha blend, so later papers cover earlier ones.
        if (a > 0) scene(y, x) = scene(y, x) * (1 - a) + color * a;
      }
    }
    // Rows of dashes 9 px apart inside 10 % margins (12 % on the right), drawn over this paper but
    // under any later one.
    if (paper.text) {
      // Lines of "words" inside a margin.
      const double a = paper.degrees * CV_PI / 180;
      const double c = std::cos(a), s = std::sin(a);
      const double w = paper.size.width, h = paper.size.height;
      for (double y = -h / 2 + h * 0.1; y < h / 2 - h * 0.1; y += 9) {
        double x = -w / 2 + w * 0.1;
        while (x < w / 2 - w * 0.12) {
          // Word lengths come from the seeded generator, so the number drawn here shifts the noise
          // drawn later.
          const double len = rng.uniform(8.0, 30.0);
          const cv::Point2d p0(paper.centre.x + x * c - y * s, paper.centre.y + x * s + y * c);
          const cv::Point2d p1(paper.centre.x + (x + len) * c - y * s,
                               paper.centre.y + (x + len) * s + y * c);
          cv::line(scene, p0, p1, cv::Scalar(40, 40, 40), 2, cv::LINE_AA);
          x += len + 5;
        }
      }
    }
  }
  // Light: lens fall-off, plus the LED's spot when it is on; a shadow when asked for.
  cv::Mat1f light(desk.size);
  // The light centre sits slightly above the middle; r is scaled by half the diagonal so the
  // corners reach about r = 1.
  const cv::Point2d centre(desk.size.width / 2.0, desk.size.height * 0.45);
  const double radius = std::hypot(desk.size.width, desk.size.height) / 2;
  for (int y = 0; y < light.rows; ++y) {
    for (int x = 0; x < light.cols; ++x) {
      const double r = std::hypot(x - centre.x, y - centre.y) / radius;
      // The fall-off 1 / (1 + 0.35 r^2)^2 is 1 at the centre and about 0.549 at r = 1.
      const double q = 1 + 0.35 * r * r;
      double l = 1.0 / (q * q);
      // With the LED on, the centre reaches 0.75 + 0.3 = 1.05, so the brightest paper may
      // saturate.
      if (desk.ledOn)
        l = 0.75 * l + 0.3 * std::exp(-r * r * 2.5);
      else
        l *= 0.85;
      // A logistic step centred at 30 % of the width, about 25 px wide: 0.6 on the left side,
      // rising to 1.0 on the right.
      if (desk.shadow) l *= 0.6 + 0.4 / (1 + std::exp(-(x - desk.size.width * 0.3) / 25.0));
      light(y, x) = static_cast<float>(l);
    }
  }
  cv::Mat3f noise(desk.size);
  // Independent normal noise per channel with the desk's standard deviation.
  rng.fill(noise, cv::RNG::NORMAL, 0, desk.noise);
  cv::Mat out(desk.size, CV_8UC3);
  for (int y = 0; y < scene.rows; ++y)
    for (int x = 0; x < scene.cols; ++x)
      out.at<cv::Vec3b>(y, x) = cv::Vec3b(scene(y, x) * light(y, x) + noise(y, x));
  return out;
}

}  // namespace ovgraphic_test
