// Forward optics and raw rendering for the imaging library's tests.
#include "synthetic_camera.h"

#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace ovgraphic_test {
namespace {

bool Landscape(int model) { return model >= 7755 && model <= 7758; }

struct Lens {
  double fx, fy, cx, cy, k1, k2;
};

Lens LensOf(const Optics& o) {
  const bool l = Landscape(o.model);
  if (o.lensVersion == 3) return l ? Lens{3000, 3000, 490, 367, -1.4, 15} : Lens{1750, 1500, 490, 367, -0.59, 2.5};
  return l ? Lens{3000, 3000, 458, 343, -0.9, 0} : Lens{2000, 2000, 458, 343, -0.29, -1.05};
}

}  // namespace

cv::Size RawSize(const Optics& o) {
  const int s = o.subsampling;
  cv::Size size(3664 / s, 2748 / s);
  if (o.bordered) size += cv::Size(256 / s, 192 / s);
  return size;
}

cv::Size CorrectedSize(const Optics& o) {
  const int s = o.subsampling;
  return Landscape(o.model) ? cv::Size(3664 / s, 2748 / s) : cv::Size(2748 / s, 3664 / s);
}

void CorrectedOfMany(const Optics& o, std::vector<cv::Point2d>& pts) {
  const double s = o.subsampling;
  const bool landscape = Landscape(o.model);
  // Lens version 3 works on the bordered picture, version 2 on the frame itself.
  const cv::Point2d offset = (o.bordered && o.lensVersion != 3)
                                 ? cv::Point2d(128 / s, 96 / s)
                                 : cv::Point2d(0, 0);
  const cv::Size raw_size = RawSize(o);
  const double w = o.lensVersion == 3 ? raw_size.width : 3664 / s;
  const double h = o.lensVersion == 3 ? raw_size.height : 2748 / s;
  const double W = w - 1, H = h - 1;
  for (auto& p : pts) p -= offset;

  // Default trapezoid (full-scale offsets).
  std::vector<cv::Point2f> quad;
  auto q = [&](double x, double dx, double y, double dy) {
    quad.emplace_back(static_cast<float>(x + dx / s), static_cast<float>(y + dy / s));
  };
  if (landscape && o.lensVersion == 3) {
    q(0, 0, 0, 0); q(W, 20, 0, 28); q(0, 20, H, -28); q(W, -36, H, -24);
  } else if (landscape) {
    q(0, 0, 0, 0); q(W, 0, 0, 0); q(0, 80, H, 0); q(W, -60, H, -12);
  } else if (o.lensVersion == 3) {
    q(0, -32, 0, 120); q(W, 0, 0, 0); q(0, 0, H, -68); q(W, 16, H, -12);
  } else {
    q(0, -24, 0, 96); q(W, 0, 0, 0); q(0, 0, H, -72); q(W, 0, H, 0);
  }
  std::vector<cv::Point2f> full{{0, 0}, {static_cast<float>(W), 0}, {0, static_cast<float>(H)},
                                {static_cast<float>(W), static_cast<float>(H)}};
  cv::perspectiveTransform(pts, pts, cv::getPerspectiveTransform(quad, full));

  // Lens undistortion.
  const Lens lens = LensOf(o);
  const double f = 4.0 / s;
  cv::Matx33d k(lens.fx * f, 0, lens.cx * f, 0, lens.fy * f, lens.cy * f, 0, 0, 1);
  cv::Vec4d d(lens.k1, lens.k2, 0, 0);
  std::vector<cv::Point2d> out;
  cv::undistortPoints(pts, out, k, d, cv::noArray(), k,
                      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 60, 1e-9));
  pts = out;

  // Corner trapezoid.
  double bw = w, bh = h;
  bool zero = true;
  for (double c : o.corners) zero = zero && c == 0;
  if (!zero) {
    const auto& c = o.corners;
    double xs[4] = {c[0], c[4], 3663, 3663 + c[6]};
    double ys[4] = {c[1], 0, 2747 + c[5], 2747 + c[7]};
    const double left = *std::min_element(xs, xs + 4), right = *std::max_element(xs, xs + 4);
    const double top = *std::min_element(ys, ys + 4), bottom = *std::max_element(ys, ys + 4);
    int rw = (static_cast<int>(std::ceil(right - left)) + 7) / 8 * 8;
    int rh = (static_cast<int>(std::ceil(bottom - top)) + 7) / 8 * 8;
    if (std::max(0.0, left) + rw > 3664) rw = 3664;
    if (std::max(0.0, top) + rh > 2748) rh = 2748;
    bw = std::lround(rw / s);
    bh = std::lround(rh / s);
    std::vector<cv::Point2f> src{
        {static_cast<float>(c[0] / s), static_cast<float>(c[1] / s)},
        {static_cast<float>(W + c[2] / s), static_cast<float>(c[3] / s)},
        {static_cast<float>(c[4] / s), static_cast<float>(H + c[5] / s)},
        {static_cast<float>(W + c[6] / s), static_cast<float>(H + c[7] / s)}};
    std::vector<cv::Point2f> dst{{0, 0}, {static_cast<float>(bw - 1), 0},
                                 {0, static_cast<float>(bh - 1)},
                                 {static_cast<float>(bw - 1), static_cast<float>(bh - 1)}};
    cv::perspectiveTransform(pts, pts, cv::getPerspectiveTransform(src, dst));
  }

  // Quarter turn counter-clockwise for portrait models, then the nominal frame.
  double tw = bw, th = bh;
  if (!landscape) {
    tw = bh;
    th = bw;
  }
  const cv::Size nominal = CorrectedSize(o);
  for (auto& p : pts) {
    cv::Point2d turned = landscape ? p : cv::Point2d(p.y, bw - 1 - p.x);
    p = {(turned.x + 0.5) * nominal.width / tw - 0.5, (turned.y + 0.5) * nominal.height / th - 0.5};
  }
}

cv::Point2d CorrectedOf(const Optics& o, cv::Point2d raw) {
  std::vector<cv::Point2d> pts{raw};
  CorrectedOfMany(o, pts);
  return pts[0];
}

cv::Mat RenderRaw(const Optics& o, const std::function<double(cv::Point2d)>& scene,
                  std::array<double, 4> gains) {
  const cv::Size size = RawSize(o);
  cv::Mat raw(size, CV_8UC1, cv::Scalar(255));
  const int s = o.subsampling;
  const cv::Rect frame = o.bordered ? cv::Rect(128 / s, 96 / s, 3664 / s, 2748 / s)
                                    : cv::Rect(0, 0, size.width, size.height);
  cv::parallel_for_(cv::Range(frame.y, frame.y + frame.height), [&](const cv::Range& rows) {
    std::vector<cv::Point2d> pts(frame.width);
    for (int y = rows.start; y < rows.end; ++y) {
      for (int x = 0; x < frame.width; ++x) pts[x] = cv::Point2d(frame.x + x, y);
      CorrectedOfMany(o, pts);
      for (int x = frame.x; x < frame.x + frame.width; ++x) {
        const double v = scene(pts[x - frame.x]);
        const int position = ((y - frame.y) & 1) * 2 + ((x - frame.x) & 1);
        raw.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(v * gains[position]);
      }
    }
  });
  return raw;
}

double GridValue(cv::Point2d p, double pitch) {
  auto distance = [pitch](double v) {
    const double m = std::fmod(std::abs(v), pitch);
    return std::min(m, pitch - m);
  };
  const double d = std::min(distance(p.x), distance(p.y));
  // A line about two pixels wide with soft edges.
  const double ink = std::clamp(1.5 - d, 0.0, 1.0);
  return 220.0 - 190.0 * ink;
}

}  // namespace ovgraphic_test
