// Composed correction geometry: default trapezoid, lens undistortion, corner trapezoid, quarter
// turn and region fit as one backward map, so the picture is interpolated once.
#include "camera_geometry.h"

#include <cmath>
#include <list>
#include <mutex>

#include <opencv2/imgproc.hpp>

namespace ovgraphic {

bool IsLandscapeSensorModel(int model) { return model >= 7755 && model <= 7758; }

bool IsMonochromeModel(int model) {
  return model == 7752 || model == 7754 || model == 7757 || model == 7758;
}

namespace {

struct Undistortion {
  double fx, fy, cx, cy, k1, k2;
};

// Values for a quarter-size picture; scaled by 4 / scale for the raw's scale.
Undistortion UndistortionFor(int lensVersion, bool landscape) {
  switch (lensVersion) {
    case 1:
      return landscape ? Undistortion{3000, 3000, 458, 400, -0.59, 2.0}
                       : Undistortion{2000, 2000, 558, 343, -0.3, -0.5};
    case 3:
      return landscape ? Undistortion{3000, 3000, 490, 367, -1.4, 15}
                       : Undistortion{1750, 1500, 490, 367, -0.59, 2.5};
    default:
      return landscape ? Undistortion{3000, 3000, 458, 343, -0.9, 0}
                       : Undistortion{2000, 2000, 458, 343, -0.29, -1.05};
  }
}

// Source quadrilateral of the default trapezoid (top-left, top-right, bottom-left,
// bottom-right), full-scale offsets relative to W = w - 1, H = h - 1.
std::array<cv::Point2d, 4> DefaultTrapezoid(int lensVersion, bool landscape, double w, double h,
                                            double scale) {
  const double W = w - 1;
  const double H = h - 1;
  auto p = [scale](double baseX, double dx, double baseY, double dy) {
    return cv::Point2d(baseX + dx / scale, baseY + dy / scale);
  };
  if (landscape && lensVersion == 3)
    return {p(0, 0, 0, 0), p(W, 20, 0, 28), p(0, 20, H, -28), p(W, -36, H, -24)};
  if (landscape) return {p(0, 0, 0, 0), p(W, 0, 0, 0), p(0, 80, H, 0), p(W, -60, H, -12)};
  if (lensVersion == 3)
    return {p(0, -32, 0, 120), p(W, 0, 0, 0), p(0, 0, H, -68), p(W, 16, H, -12)};
  return {p(0, -24, 0, 96), p(W, 0, 0, 0), p(0, 0, H, -72), p(W, 0, H, 0)};
}

cv::Matx33d Perspective(const std::array<cv::Point2d, 4>& from,
                        const std::array<cv::Point2d, 4>& to) {
  cv::Point2f f[4];
  cv::Point2f t[4];
  for (int i = 0; i < 4; ++i) {
    f[i] = cv::Point2f(static_cast<float>(from[i].x), static_cast<float>(from[i].y));
    t[i] = cv::Point2f(static_cast<float>(to[i].x), static_cast<float>(to[i].y));
  }
  cv::Mat m = cv::getPerspectiveTransform(f, t, cv::DECOMP_SVD);
  return cv::Matx33d(m);
}

std::array<cv::Point2d, 4> Corners(double w, double h) {
  return {cv::Point2d(0, 0), cv::Point2d(w - 1, 0), cv::Point2d(0, h - 1),
          cv::Point2d(w - 1, h - 1)};
}

// The whole backward chain for one geometry, evaluated per output pixel.
class BackwardChain {
 public:
  explicit BackwardChain(const GeometryKey& key) : key_(key) {
    layout_ = LayoutOfRaw(key.rawWidth, key.rawHeight);
    // The chain runs in full-scale coordinates; a subsampled pixel i covers full-scale
    // pixels s*i .. s*i + s-1, so its centre lies at s*i + (s-1)/2.
    const double s = layout_.scale;
    subsampleOffset_ = (s - 1) / 2;
    const cv::Size2d inner(kFrameWidth, kFrameHeight);
    const cv::Point2d border =
        layout_.bordered ? cv::Point2d(kBorderColumns / 2, kBorderRows / 2) : cv::Point2d(0, 0);
    // Lens version 2 (and 1) work in the frame's own coordinates; version 3 in the bordered one.
    const bool workBordered = key.chain == Chain::kTrapezoid && key.lensVersion == 3;
    workOffset_ = workBordered ? cv::Point2d(0, 0) : border;
    const cv::Size2d work = workBordered ? inner + cv::Size2d(2 * border.x, 2 * border.y) : inner;

    const Undistortion u = UndistortionFor(key.lensVersion, key.landscape);
    fx_ = u.fx * 4;
    fy_ = u.fy * 4;
    cx_ = u.cx * 4;
    cy_ = u.cy * 4;
    k1_ = u.k1;
    k2_ = u.k2;

    if (key.chain == Chain::kTrapezoid) {
      // Default trapezoid: warp mapping the quadrilateral onto the whole picture; backward we
      // need the inverse, from picture to quadrilateral.
      auto quad = DefaultTrapezoid(key.lensVersion, key.landscape, work.width, work.height, 1.0);
      defaultBackward_ = Perspective(Corners(work.width, work.height), quad);
      bool allZero = true;
      for (double c : key.corners) allZero = allZero && c == 0.0;
      if (allZero) {
        trapezoidSize_ = work;
        trapezoidBackward_ = cv::Matx33d::eye();
      } else {
        const cv::Rect rect = TrapezoidRectangle(key.corners, kFrameWidth, kFrameHeight);
        trapezoidSize_ = cv::Size2d(rect.width, rect.height);
        const auto& c = key.corners;
        const double W = work.width - 1;
        const double H = work.height - 1;
        std::array<cv::Point2d, 4> source = {cv::Point2d(c[0], c[1]), cv::Point2d(W + c[2], c[3]),
                                             cv::Point2d(c[4], H + c[5]),
                                             cv::Point2d(W + c[6], H + c[7])};
        trapezoidBackward_ =
            Perspective(Corners(trapezoidSize_.width, trapezoidSize_.height), source);
      }
      // The corrected frame is the whole trapezoid output, turned.
      turned_ =
          key.landscape ? trapezoidSize_ : cv::Size2d(trapezoidSize_.height, trapezoidSize_.width);
      region_ = cv::Rect2d(0, 0, turned_.width, turned_.height);
    } else {
      defaultBackward_ = cv::Matx33d::eye();
      trapezoidBackward_ = cv::Matx33d::eye();
      trapezoidSize_ = work;
      turned_ =
          key.landscape ? trapezoidSize_ : cv::Size2d(trapezoidSize_.height, trapezoidSize_.width);
      // The region is given at the raw's scale; the frame is cut to it.
      region_ = cv::Rect2d(key.region.x * s, key.region.y * s, key.region.width * s,
                           key.region.height * s);
    }
  }

  cv::Point2d RawPosition(double u, double v) const {
    const GeometryKey& k = key_;
    // Region fit: output pixel centre -> turned frame (full scale).
    const double rx = region_.x + (u + 0.5) * region_.width / k.output.width - 0.5;
    const double ry = region_.y + (v + 0.5) * region_.height / k.output.height - 0.5;
    // Undo the counter-clockwise quarter turn (transpose, then flip rows).
    double bx = rx;
    double by = ry;
    if (!k.landscape) {
      bx = trapezoidSize_.width - 1 - ry;
      by = rx;
    }
    cv::Point2d a = Apply(trapezoidBackward_, bx, by);
    // Undistortion backward: the distorted position of an undistorted pixel.
    const double xn = (a.x - cx_) / fx_;
    const double yn = (a.y - cy_) / fy_;
    const double r2 = xn * xn + yn * yn;
    const double radial = 1 + k1_ * r2 + k2_ * r2 * r2;
    const double dx = fx_ * xn * radial + cx_;
    const double dy = fy_ * yn * radial + cy_;
    const cv::Point2d p = Apply(defaultBackward_, dx, dy) + workOffset_;
    return {(p.x - subsampleOffset_) / layout_.scale, (p.y - subsampleOffset_) / layout_.scale};
  }

 private:
  static cv::Point2d Apply(const cv::Matx33d& m, double x, double y) {
    const double w = m(2, 0) * x + m(2, 1) * y + m(2, 2);
    const double inv = std::abs(w) < 1e-12 ? 0.0 : 1.0 / w;
    return {(m(0, 0) * x + m(0, 1) * y + m(0, 2)) * inv,
            (m(1, 0) * x + m(1, 1) * y + m(1, 2)) * inv};
  }

  GeometryKey key_;
  FrameLayout layout_;
  double subsampleOffset_ = 0;
  cv::Point2d workOffset_;
  double fx_ = 1, fy_ = 1, cx_ = 0, cy_ = 0, k1_ = 0, k2_ = 0;
  cv::Matx33d defaultBackward_;
  cv::Matx33d trapezoidBackward_;
  cv::Size2d trapezoidSize_;
  cv::Size2d turned_;
  cv::Rect2d region_;
};

}  // namespace

FrameLayout LayoutOfRaw(int rawWidth, int rawHeight) {
  FrameLayout layout;
  for (int s : {1, 2, 4}) {
    if (rawWidth * s == kFrameWidth) {
      layout.scale = s;
      layout.inner = cv::Size(rawWidth, rawHeight);
      return layout;
    }
    if ((rawWidth - kBorderColumns / s) * s == kFrameWidth && rawHeight > kBorderRows / s) {
      layout.scale = s;
      layout.bordered = true;
      layout.offset = cv::Point(kBorderColumns / s / 2, kBorderRows / s / 2);
      layout.inner = cv::Size(rawWidth - kBorderColumns / s, rawHeight - kBorderRows / s);
      return layout;
    }
  }
  // Any other size is taken as an unbordered frame at its own scale.
  layout.scale = static_cast<double>(kFrameWidth) / rawWidth;
  layout.inner = cv::Size(rawWidth, rawHeight);
  return layout;
}

cv::Size NominalCorrectedSize(const FrameLayout& layout, bool landscape) {
  const int w = static_cast<int>(std::lround(kFrameWidth / layout.scale));
  const int h = static_cast<int>(std::lround(kFrameHeight / layout.scale));
  return landscape ? cv::Size(w, h) : cv::Size(h, w);
}

cv::Rect TrapezoidRectangle(const std::array<double, 8>& c, int frameWidth, int frameHeight) {
  const double maxX = frameWidth - 1;
  const double maxY = frameHeight - 1;
  const double xs[4] = {c[0], c[4], maxX, maxX + c[6]};
  const double ys[4] = {c[1], 0, maxY + c[5], maxY + c[7]};
  double left = xs[0], right = xs[0], top = ys[0], bottom = ys[0];
  for (int i = 1; i < 4; ++i) {
    left = std::min(left, xs[i]);
    right = std::max(right, xs[i]);
    top = std::min(top, ys[i]);
    bottom = std::max(bottom, ys[i]);
  }
  auto roundUp8 = [](double v) { return (static_cast<int>(std::ceil(v)) + 7) / 8 * 8; };
  int width = roundUp8(right - left);
  int height = roundUp8(bottom - top);
  int x = std::max(0, static_cast<int>(left));
  int y = std::max(0, static_cast<int>(top));
  if (x + width > frameWidth) {
    x = 0;
    width = frameWidth;
  }
  if (y + height > frameHeight) {
    y = 0;
    height = frameHeight;
  }
  return {x, y, width, height};
}

void BuildFloatMaps(const GeometryKey& key, cv::Mat* mapX, cv::Mat* mapY) {
  BackwardChain chain(key);
  mapX->create(key.output, CV_32F);
  mapY->create(key.output, CV_32F);
  cv::parallel_for_(cv::Range(0, key.output.height), [&](const cv::Range& rows) {
    for (int v = rows.start; v < rows.end; ++v) {
      float* xs = mapX->ptr<float>(v);
      float* ys = mapY->ptr<float>(v);
      for (int u = 0; u < key.output.width; ++u) {
        const cv::Point2d p = chain.RawPosition(u, v);
        xs[u] = static_cast<float>(p.x);
        ys[u] = static_cast<float>(p.y);
      }
    }
  });
}

std::shared_ptr<const RemapMaps> BuildMaps(const GeometryKey& key) {
  // Stripe by stripe into the fixed-point maps: whole float maps of a full frame would add
  // 8 bytes a pixel (about 75 MB) to the peak for the moment of the conversion.
  constexpr int kStripeRows = 64;
  BackwardChain chain(key);
  auto maps = std::make_shared<RemapMaps>();
  maps->xy.create(key.output, CV_16SC2);
  maps->fraction.create(key.output, CV_16UC1);
  const int stripes = (key.output.height + kStripeRows - 1) / kStripeRows;
  cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& range) {
    cv::Mat mapX(kStripeRows, key.output.width, CV_32F);
    cv::Mat mapY(kStripeRows, key.output.width, CV_32F);
    for (int stripe = range.start; stripe < range.end; ++stripe) {
      const int top = stripe * kStripeRows;
      const int rows = std::min(kStripeRows, key.output.height - top);
      for (int r = 0; r < rows; ++r) {
        float* xs = mapX.ptr<float>(r);
        float* ys = mapY.ptr<float>(r);
        for (int u = 0; u < key.output.width; ++u) {
          const cv::Point2d p = chain.RawPosition(u, top + r);
          xs[u] = static_cast<float>(p.x);
          ys[u] = static_cast<float>(p.y);
        }
      }
      cv::Mat xy = maps->xy.rowRange(top, top + rows);
      cv::Mat fraction = maps->fraction.rowRange(top, top + rows);
      cv::convertMaps(mapX.rowRange(0, rows), mapY.rowRange(0, rows), xy, fraction, CV_16SC2);
    }
  });
  return maps;
}

std::shared_ptr<const RemapMaps> MapsFor(const GeometryKey& key, bool* built) {
  // A handful of geometries are in use at once (preview, fast preview, full frame and the
  // quality-station copy); keep the most recently used.
  constexpr size_t kCapacity = 6;
  static std::mutex mutex;
  static std::list<std::pair<GeometryKey, std::shared_ptr<const RemapMaps>>> cache;
  {
    std::lock_guard lock(mutex);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->first == key) {
        cache.splice(cache.begin(), cache, it);
        if (built != nullptr) *built = false;
        return cache.front().second;
      }
    }
  }
  auto maps = BuildMaps(key);
  if (built != nullptr) *built = true;
  std::lock_guard lock(mutex);
  cache.emplace_front(key, maps);
  if (cache.size() > kCapacity) cache.pop_back();
  return maps;
}

}  // namespace ovgraphic
