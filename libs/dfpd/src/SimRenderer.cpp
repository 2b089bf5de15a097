// Sensor model of the simulated camera: desk picture with pages, bright objects and hands,
// light and shadow, optics, Bayer mosaic and noise.
#include "dfpd/SimRenderer.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "DocumentPage.h"
#include "dfpd/CameraGeometry.h"
#include "dfpd/SensorNoise.h"

namespace dfpd {

namespace {

// Spacing of the sampling grid in output pixels; the optical mapping is smooth enough that
// linear interpolation between nodes stays far below a tenth of a pixel.
constexpr int kGridStep = 16;
// Texels per output sample: a little more than one keeps text sharp without aliasing.
constexpr double kTexelsPerSample = 1.25;
constexpr int kMaxTextureSide = 7000;

// Relative sensitivity of the four Bayer sites (green in red rows, red, blue, green in blue
// rows) under the lamp: the raw picture is greenish, as the service's white balance expects.
constexpr float kSensGr = 1.0f, kSensR = 0.735f, kSensB = 0.822f, kSensGb = 0.994f;
// Digital number of a page with reflectance 245 at exposure 1300, gain 1 and the usual light.
constexpr double kReferenceLevel = 100.0 / (245.0 * 1300.0);
constexpr float kPedestal = 1.5f;

// Light shares at the centre of the document area: room light and the camera head's LED.
constexpr double kAmbientShare = 0.45;
constexpr double kLedShare = 0.55;
constexpr double kBoardShare = 0.5;  // one board strip at level 255
constexpr double kFlashBoost = 3.0;  // the flash against the two strips at full level
constexpr double kHeadHeightMm = 420.0;

struct Light {
  float ambient, led, boardA, boardB;
  float vignetteRaw, vignetteCorrected;
};

struct Grid {
  int nx = 0, ny = 0;
  std::vector<cv::Point2f> tex;  // texture coordinates per node
  std::vector<Light> light;
};

struct Texture {
  cv::Mat base;   // CV_8UC3 in the sensor's colour space
  cv::Mat laser;  // base with the laser marks, made on first use
  cv::Point2d originMm;
  double pxPerMm = 1;
};

// The sensor settings a noise-free frame depends on (everything but the noise sequence).
struct Exposure {
  uint32_t exposure = 0, gain = 0;
  bool led = false, laser = false, lensShading = false, flash = false, covered = false;
  int boardLevelA = 0, boardLevelB = 0;

  explicit Exposure(const SensorSettings& s)
      : exposure(s.exposure),
        gain(s.gain),
        led(s.led),
        laser(s.laser),
        lensShading(s.lensShading),
        flash(s.flash),
        covered(s.covered),
        boardLevelA(s.boardLevelA),
        boardLevelB(s.boardLevelB) {}
  bool operator==(const Exposure&) const = default;
};

struct Slot {
  bool valid = false;
  Scene scene;
  CameraSetup setup;
  cv::Rect window;
  std::optional<CameraGeometry> geo;
  Grid grid;
  Texture texture;
  // The last preview before its noise (CV_32F): a camera on a still desk delivers the same
  // picture frame after frame, so only the noise has to be drawn again.
  cv::Mat clean;
  std::optional<Exposure> cleanFor;
};

// The picture a frame's settings give before the sensor's noise, row by row: the desk texture
// through the optics, under this frame's lamps, shading and gain, with the laser's marks.
class CleanRows {
 public:
  struct Scratch {
    std::vector<float> u, v, l;
  };

  CleanRows(Slot& slot, const Scene& scene, const SensorSettings& sensor, int outW,
            const int phase[2])
      : grid_(slot.grid), phaseX_(phase[0]), phaseY_(phase[1]), outW_(outW) {
    const Texture& tex = slot.texture;
    if (sensor.laser) {
      Texture& t = slot.texture;
      if (t.laser.empty()) {
        // The positioning laser: a cross in the middle and the corners of the document area.
        t.laser = cv::Mat::zeros(t.base.size(), CV_8UC1);
        const cv::Size2d area = slot.geo->DocumentAreaMm();
        auto P = [&](double x, double y) {
          return cv::Point(static_cast<int>(std::lround((x - t.originMm.x) * t.pxPerMm * 16)),
                           static_cast<int>(std::lround((y - t.originMm.y) * t.pxPerMm * 16)));
        };
        const int thick = std::max(1, static_cast<int>(std::lround(1.2 * t.pxPerMm)));
        const cv::Scalar on(255);
        cv::line(t.laser, P(-20, 0), P(20, 0), on, thick, cv::LINE_AA, 4);
        cv::line(t.laser, P(0, -20), P(0, 20), on, thick, cv::LINE_AA, 4);
        const double hx = area.width / 2 - 5, hy = area.height / 2 - 5, leg = 15;
        for (int sx : {-1, 1}) {
          for (int sy : {-1, 1}) {
            cv::line(t.laser, P(sx * hx, sy * hy), P(sx * (hx - leg), sy * hy), on, thick,
                     cv::LINE_AA, 4);
            cv::line(t.laser, P(sx * hx, sy * hy), P(sx * hx, sy * (hy - leg)), on, thick,
                     cv::LINE_AA, 4);
          }
        }
      }
      laserData_ = t.laser.data;
      laserStep_ = t.laser.step[0];
    }

    // Light at every grid node for this frame's lamps.
    const Grid& g = slot.grid;
    const float ledOn = sensor.led ? 1.0f : 0.0f;
    const float levelA = std::clamp(sensor.boardLevelA, 0, 255) / 255.0f;
    const float levelB = std::clamp(sensor.boardLevelB, 0, 255) / 255.0f;
    const float flash = sensor.flash ? static_cast<float>(kFlashBoost) : 0.0f;
    const cv::Size2d area = slot.geo->DocumentAreaMm();
    light_.resize(g.light.size());
    for (size_t n = 0; n < light_.size(); ++n) {
      const Light& l = g.light[n];
      // Room light falls off from the window on the left.
      const double xmm = g.tex[n].x / tex.pxPerMm + tex.originMm.x;
      const double room =
          std::max(0.0, 1 - scene.gradient * std::clamp(xmm / area.width, -0.6, 0.6));
      // The shadow takes away room light and lamp light alike on its side of the line.
      double shade = 1.0;
      if (scene.shadow.strength > 0) {
        const double ymm = g.tex[n].y / tex.pxPerMm + tex.originMm.y;
        const double a = scene.shadow.angleDeg * CV_PI / 180.0;
        const double ux = std::cos(a), uy = std::sin(a);
        const double left = (xmm - scene.shadow.xMm) * uy - (ymm - scene.shadow.yMm) * ux;
        const double s = std::clamp(left / std::max(0.1, scene.shadow.softnessMm) + 0.5, 0.0, 1.0);
        shade = 1 - scene.shadow.strength * s * s * (3 - 2 * s);
      }
      const float lamps = static_cast<float>(scene.ambient * room) * l.ambient + ledOn * l.led +
                          (levelA + flash) * l.boardA + (levelB + flash) * l.boardB;
      light_[n] = static_cast<float>(shade) * lamps *
                  (sensor.lensShading ? l.vignetteCorrected : l.vignetteRaw);
      if (sensor.covered) light_[n] *= 0.01f;
    }

    const double gain = GainFactor(sensor.gain);
    const double scale = kReferenceLevel * std::max<uint32_t>(sensor.exposure, 1) * gain;
    siteGain_[0][0] = static_cast<float>(scale * kSensGr);
    siteGain_[0][1] = static_cast<float>(scale * kSensR);
    siteGain_[1][0] = static_cast<float>(scale * kSensB);
    siteGain_[1][1] = static_cast<float>(scale * kSensGb);
    // The laser outshines the page several times over in red and barely shows in green and
    // blue.
    laserSite_[0][0] = static_cast<float>(scale * 0.12);
    laserSite_[0][1] = static_cast<float>(scale * 2.9);
    laserSite_[1][0] = static_cast<float>(scale * 0.04);
    laserSite_[1][1] = static_cast<float>(scale * 0.12);
    laserOn_ = sensor.covered ? 0.0f : 1.0f;
    texData_ = tex.base.data;
    texStep_ = tex.base.step[0];
  }

  void Row(int y, float* dst, Scratch& scratch) const {
    const Grid& g = grid_;
    scratch.u.resize(g.nx), scratch.v.resize(g.nx), scratch.l.resize(g.nx);
    float* rowU = scratch.u.data();
    float* rowV = scratch.v.data();
    float* rowL = scratch.l.data();
    const int gy = y / kGridStep;
    const float fy = static_cast<float>(y - gy * kGridStep) / kGridStep;
    for (int k = 0; k < g.nx; ++k) {
      const size_t a = static_cast<size_t>(gy) * g.nx + k, b = a + g.nx;
      rowU[k] = g.tex[a].x + (g.tex[b].x - g.tex[a].x) * fy;
      rowV[k] = g.tex[a].y + (g.tex[b].y - g.tex[a].y) * fy;
      rowL[k] = light_[a] + (light_[b] - light_[a]) * fy;
    }
    static constexpr int kSiteChannel[2][2] = {{1, 2}, {0, 1}};
    const int py = (y + phaseY_) & 1;
    for (int k = 0; k + 1 < g.nx; ++k) {
      const int x0 = k * kGridStep;
      if (x0 >= outW_) break;
      const int x1 = std::min(outW_, x0 + kGridStep);
      const float du = (rowU[k + 1] - rowU[k]) / kGridStep;
      const float dv = (rowV[k + 1] - rowV[k]) / kGridStep;
      const float dl = (rowL[k + 1] - rowL[k]) / kGridStep;
      float u = rowU[k], v = rowV[k], l = rowL[k];
      for (int x = x0; x < x1; ++x, u += du, v += dv, l += dl) {
        const int px = (x + phaseX_) & 1;
        const int ch = kSiteChannel[py][px];
        const int iu = static_cast<int>(u), iv = static_cast<int>(v);
        const float fu = u - iu, fv = v - iv;
        const uint8_t* t0 = texData_ + iv * texStep_ + iu * 3 + ch;
        const uint8_t* t1 = t0 + texStep_;
        const float top = t0[0] + (t0[3] - t0[0]) * fu;
        const float bottom = t1[0] + (t1[3] - t1[0]) * fu;
        float value = (top + (bottom - top) * fv) * l * siteGain_[py][px] + kPedestal;
        if (laserData_ != nullptr) {
          value += laserData_[(iv + (fv > 0.5f)) * laserStep_ + iu + (fu > 0.5f)] *
                   laserSite_[py][px] * laserOn_;
        }
        dst[x] = value;
      }
    }
  }

 private:
  const Grid& grid_;
  int phaseX_, phaseY_;
  int outW_;
  std::vector<float> light_;
  float siteGain_[2][2];
  float laserSite_[2][2];
  float laserOn_ = 1.0f;
  const uint8_t* laserData_ = nullptr;
  size_t laserStep_ = 0;
  const uint8_t* texData_ = nullptr;
  size_t texStep_ = 0;
};

struct PageCacheEntry {
  Document doc;
  cv::Mat page;
  cv::Size2d sizeMm;
  bool ok = false;
};

double Hotspot(cv::Point2d mm, cv::Point2d source) {
  const double d2 = (mm.x - source.x) * (mm.x - source.x) + (mm.y - source.y) * (mm.y - source.y);
  const double h2 = kHeadHeightMm * kHeadHeightMm;
  return std::pow(h2 / (h2 + d2), 1.5);
}

// Draws a prop into the desk texture: its outline in millimetres around the prop's centre,
// turned like a document, then filled in its colour with smooth edges.
void DrawProp(cv::Mat& texture, const Prop& prop, cv::Point2d originMm, double pxPerMm) {
  const double a = prop.angleDeg * CV_PI / 180.0, c = std::cos(a), sn = std::sin(a);
  constexpr int kShift = 4;  // fixed-point bits for sub-pixel outlines
  auto toTexture = [&](cv::Point2d local) {
    const double x = prop.xMm + local.x * c + local.y * sn;
    const double y = prop.yMm - local.x * sn + local.y * c;
    return cv::Point(static_cast<int>(std::lround((x - originMm.x) * pxPerMm * (1 << kShift))),
                     static_cast<int>(std::lround((y - originMm.y) * pxPerMm * (1 << kShift))));
  };
  // Ellipses in local millimetres: centre, half axes, own turn.
  struct Blob {
    cv::Point2d centre, axes;
    double turn;
  };
  const double w = prop.widthMm, h = prop.heightMm;
  std::vector<Blob> blobs;
  if (prop.kind == PropKind::kHand) {
    blobs.push_back({{-0.22 * w, 0}, {0.30 * w, 0.44 * h}, 0});  // palm
    for (double y : {-0.30, -0.10, 0.10, 0.30})
      blobs.push_back({{0.18 * w, y * h}, {0.32 * w, 0.085 * h}, 0});      // fingers
    blobs.push_back({{-0.05 * w, -0.48 * h}, {0.22 * w, 0.09 * h}, -35});  // thumb
  } else {
    // A block with rounded corners: a cross of two rectangles and four corner discs.
    const double r = 0.15 * std::min(w, h);
    blobs.push_back({{0, 0}, {w / 2, h / 2 - r}, 0});
    blobs.push_back({{0, 0}, {w / 2 - r, h / 2}, 0});
    for (double sx : {-1.0, 1.0})
      for (double sy : {-1.0, 1.0})
        blobs.push_back({{sx * (w / 2 - r), sy * (h / 2 - r)}, {r, r}, 0});
  }
  const cv::Scalar colour(prop.colour[0], prop.colour[1], prop.colour[2]);
  for (size_t i = 0; i < blobs.size(); ++i) {
    const Blob& b = blobs[i];
    std::vector<cv::Point2d> local;
    const bool box = prop.kind == PropKind::kBrightObject && i < 2;
    if (box) {
      local = {{-b.axes.x, -b.axes.y},
               {b.axes.x, -b.axes.y},
               {b.axes.x, b.axes.y},
               {-b.axes.x, b.axes.y}};
    } else {
      const double t = b.turn * CV_PI / 180.0;
      for (int k = 0; k < 48; ++k) {
        const double phi = 2 * CV_PI * k / 48;
        const cv::Point2d e(b.axes.x * std::cos(phi), b.axes.y * std::sin(phi));
        local.emplace_back(e.x * std::cos(t) - e.y * std::sin(t),
                           e.x * std::sin(t) + e.y * std::cos(t));
      }
    }
    std::vector<cv::Point> outline;
    for (const auto& p : local) outline.push_back(toTexture(b.centre + p));
    cv::fillPoly(texture, std::vector<std::vector<cv::Point>>{outline}, colour, cv::LINE_AA,
                 kShift);
  }
}

}  // namespace

struct SimRenderer::Impl {
  Slot slots[3];  // subsampling 1, 2, 4
  std::vector<PageCacheEntry> pages;

  Slot& SlotFor(int s) { return slots[s == 1 ? 0 : (s == 2 ? 1 : 2)]; }

  // Pages are cached by content: moving or turning a document does not draw it again.
  const PageCacheEntry& Page(const Document& doc) {
    Document key = doc;
    key.xMm = key.yMm = key.angleDeg = 0;
    for (const auto& e : pages) {
      if (e.doc == key) return e;
    }
    PageCacheEntry e;
    e.doc = key;
    e.ok = MakeDocumentPage(doc, &e.page, &e.sizeMm, nullptr);
    if (pages.size() >= 16) pages.erase(pages.begin());
    pages.push_back(std::move(e));
    return pages.back();
  }

  void Prepare(Slot& slot, const Scene& scene, const CameraSetup& setup, const cv::Rect& window,
               int s);
  void BuildGrid(Slot& slot, int s, cv::Rect2d* boundsMm);
  void BuildTexture(Slot& slot, const Scene& scene, cv::Rect2d boundsMm, int s);
  void Render(Slot& slot, const Scene& scene, const SensorSettings& sensor, int s, cv::Mat& out);
};

SimRenderer::SimRenderer() : impl_(std::make_unique<Impl>()) {}
SimRenderer::~SimRenderer() = default;

void SimRenderer::Impl::Prepare(Slot& slot, const Scene& scene, const CameraSetup& setup,
                                const cv::Rect& window, int s) {
  const bool sameGeometry = slot.valid && slot.setup == setup && slot.window == window;
  if (sameGeometry && slot.scene == scene) return;
  if (!sameGeometry) {
    slot.geo.emplace(setup);
    slot.setup = setup;
    slot.window = window;
  }
  cv::Rect2d bounds;
  BuildGrid(slot, s, &bounds);
  BuildTexture(slot, scene, bounds, s);
  slot.cleanFor.reset();
  slot.scene = scene;
  slot.valid = true;
}

// Grid nodes carry the desk position (first in millimetres, turned into texture coordinates once
// the texture's frame is known) and the light reaching that point.
void SimRenderer::Impl::BuildGrid(Slot& slot, int s, cv::Rect2d* boundsMm) {
  const CameraGeometry& geo = *slot.geo;
  const int outW = slot.window.width / s, outH = slot.window.height / s;
  Grid& g = slot.grid;
  g.nx = (outW - 1) / kGridStep + 2;
  g.ny = (outH - 1) / kGridStep + 2;
  g.tex.assign(static_cast<size_t>(g.nx) * g.ny, {});
  g.light.assign(g.tex.size(), {});
  const cv::Size2d area = geo.DocumentAreaMm();
  const cv::Point2d led(0, -40), stripA(-area.width / 3, 0), stripB(area.width / 3, 0);
  const double centreX = (kFullWidth - 1) / 2.0, centreY = (kFullHeight - 1) / 2.0;
  const double rNorm = centreX * centreX + centreY * centreY;
  const double off = (s - 1) / 2.0;
  double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
  std::vector<bool> ok(g.tex.size(), false);
  for (int gy = 0; gy < g.ny; ++gy) {
    for (int gx = 0; gx < g.nx; ++gx) {
      const size_t n = static_cast<size_t>(gy) * g.nx + gx;
      const cv::Point2d raw(slot.window.x - kWindowLeft + s * gx * kGridStep + off,
                            slot.window.y - kWindowTop + s * gy * kGridStep + off);
      cv::Point2d mm;
      if (geo.RawToDesk(raw, &mm) && std::abs(mm.x) < 1000 && std::abs(mm.y) < 1000) {
        ok[n] = true;
        g.tex[n] = cv::Point2f(static_cast<float>(mm.x), static_cast<float>(mm.y));
        minX = std::min(minX, mm.x), maxX = std::max(maxX, mm.x);
        minY = std::min(minY, mm.y), maxY = std::max(maxY, mm.y);
      }
      const double dx = raw.x - centreX, dy = raw.y - centreY;
      const double rho2 = (dx * dx + dy * dy) / rNorm;
      Light& l = g.light[n];
      // Natural falloff of the lens, and what remains of it with the sensor's shading
      // correction switched on.
      l.vignetteRaw = static_cast<float>(std::max(0.05, 1 - 0.40 * rho2 + 0.05 * rho2 * rho2));
      l.vignetteCorrected = static_cast<float>(1 - 0.04 * rho2);
      const cv::Point2d p = ok[n] ? mm : cv::Point2d(0, 0);
      l.ambient = static_cast<float>(kAmbientShare);
      l.led = static_cast<float>(kLedShare * Hotspot(p, led));
      l.boardA = static_cast<float>(kBoardShare * Hotspot(p, stripA));
      l.boardB = static_cast<float>(kBoardShare * Hotspot(p, stripB));
    }
  }
  if (minX > maxX) minX = -1, maxX = 1, minY = -1, maxY = 1;
  *boundsMm = cv::Rect2d(minX - 5, minY - 5, maxX - minX + 10, maxY - minY + 10);
  // Nodes outside the lens's field look at the far desk: park them on the texture's border.
  for (size_t n = 0; n < g.tex.size(); ++n) {
    if (!ok[n]) g.tex[n] = cv::Point2f(static_cast<float>(minX - 5), static_cast<float>(minY - 5));
  }
}

void SimRenderer::Impl::BuildTexture(Slot& slot, const Scene& scene, cv::Rect2d bounds, int s) {
  const CameraGeometry& geo = *slot.geo;
  Texture& t = slot.texture;
  double pxPerMm = kTexelsPerSample / (geo.MmPerRawPixel() * s);
  pxPerMm = std::min({pxPerMm, kMaxTextureSide / bounds.width, kMaxTextureSide / bounds.height});
  t.pxPerMm = pxPerMm;
  t.originMm = bounds.tl();
  const cv::Size size(std::max(2, static_cast<int>(std::ceil(bounds.width * pxPerMm))),
                      std::max(2, static_cast<int>(std::ceil(bounds.height * pxPerMm))));

  // Desk with a faint, slow grain: a perfectly flat desk would make detection too easy.
  cv::Mat grain(12, 12, CV_32F);
  cv::RNG rng(0xDE5C);
  rng.fill(grain, cv::RNG::UNIFORM, 0.94, 1.06);
  cv::resize(grain, grain, size, 0, 0, cv::INTER_CUBIC);
  cv::Mat desk(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    const float* gr = grain.ptr<float>(y);
    cv::Vec3b* row = desk.ptr<cv::Vec3b>(y);
    for (int x = 0; x < size.width; ++x) {
      for (int c = 0; c < 3; ++c) row[x][c] = cv::saturate_cast<uint8_t>(scene.desk[c] * gr[x]);
    }
  }

  // Bright objects lie on the desk, under any page.
  for (const Prop& prop : scene.props) {
    if (prop.kind == PropKind::kBrightObject) DrawProp(desk, prop, t.originMm, pxPerMm);
  }

  for (const Document& doc : scene.documents) {
    const PageCacheEntry& entry = Page(doc);
    if (!entry.ok) continue;
    cv::Mat page = entry.page;
    // Shrink with area averaging first so that fine print turns grey instead of aliasing.
    const double pagePxPerMm = page.cols / entry.sizeMm.width;
    if (pagePxPerMm > pxPerMm * 1.05) {
      const double f = pxPerMm / pagePxPerMm;
      cv::resize(page, page,
                 cv::Size(std::max(1, (int)std::lround(page.cols * f)),
                          std::max(1, (int)std::lround(page.rows * f))),
                 0, 0, cv::INTER_AREA);
    }
    const double pw = entry.sizeMm.width / page.cols, ph = entry.sizeMm.height / page.rows;
    const double a = doc.angleDeg * CV_PI / 180.0, c = std::cos(a), sn = std::sin(a);
    // page pixel -> local mm -> desk mm (turned counter-clockwise) -> texture pixel
    cv::Matx23d m;
    const double hw = entry.sizeMm.width / 2, hh = entry.sizeMm.height / 2;
    const double lx0 = 0.5 * pw - hw, ly0 = 0.5 * ph - hh;
    const double dx0 = doc.xMm + lx0 * c + ly0 * sn, dy0 = doc.yMm - lx0 * sn + ly0 * c;
    m(0, 0) = pw * c * pxPerMm, m(0, 1) = ph * sn * pxPerMm;
    m(1, 0) = -pw * sn * pxPerMm, m(1, 1) = ph * c * pxPerMm;
    m(0, 2) = (dx0 - t.originMm.x) * pxPerMm - 0.5;
    m(1, 2) = (dy0 - t.originMm.y) * pxPerMm - 0.5;
    // Only the part of the texture the page covers.
    std::vector<cv::Point2d> corners{{0, 0},
                                     {(double)page.cols, 0},
                                     {0, (double)page.rows},
                                     {(double)page.cols, (double)page.rows}};
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (auto& p : corners) {
      const double X = m(0, 0) * (p.x - 0.5) + m(0, 1) * (p.y - 0.5) + m(0, 2);
      const double Y = m(1, 0) * (p.x - 0.5) + m(1, 1) * (p.y - 0.5) + m(1, 2);
      x0 = std::min(x0, X), x1 = std::max(x1, X), y0 = std::min(y0, Y), y1 = std::max(y1, Y);
    }
    cv::Rect roi(cv::Point((int)std::floor(x0) - 2, (int)std::floor(y0) - 2),
                 cv::Point((int)std::ceil(x1) + 3, (int)std::ceil(y1) + 3));
    roi &= cv::Rect(0, 0, size.width, size.height);
    if (roi.empty()) continue;
    cv::Matx23d mr = m;
    mr(0, 2) -= roi.x, mr(1, 2) -= roi.y;
    cv::Mat warped, alpha;
    cv::warpAffine(page, warped, mr, roi.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::Mat mask(page.size(), CV_8U, cv::Scalar(255));
    cv::warpAffine(mask, alpha, mr, roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    cv::Mat target = desk(roi);
    for (int y = 0; y < roi.height; ++y) {
      const uint8_t* al = alpha.ptr<uint8_t>(y);
      const cv::Vec3b* src = warped.ptr<cv::Vec3b>(y);
      cv::Vec3b* dst = target.ptr<cv::Vec3b>(y);
      for (int x = 0; x < roi.width; ++x) {
        const int w = al[x];
        if (w == 0) continue;
        for (int ch = 0; ch < 3; ++ch) {
          dst[x][ch] = static_cast<uint8_t>((src[x][ch] * w + dst[x][ch] * (255 - w) + 127) / 255);
        }
      }
    }
  }

  // Hands hold the pages from above.
  for (const Prop& prop : scene.props) {
    if (prop.kind == PropKind::kHand) DrawProp(desk, prop, t.originMm, pxPerMm);
  }

  // The colour filters leak a little into their neighbours.
  const cv::Matx33f crosstalk(0.90f, 0.08f, 0.02f,  //
                              0.04f, 0.92f, 0.04f,  //
                              0.02f, 0.08f, 0.90f);
  cv::transform(desk, t.base, crosstalk);
  t.laser.release();

  // Texture coordinates of the grid nodes.
  for (cv::Point2f& p : slot.grid.tex) {
    float u = static_cast<float>((p.x - t.originMm.x) * pxPerMm - 0.5);
    float v = static_cast<float>((p.y - t.originMm.y) * pxPerMm - 0.5);
    p.x = std::clamp(u, 0.0f, size.width - 1.001f);
    p.y = std::clamp(v, 0.0f, size.height - 1.001f);
  }
}

void SimRenderer::Impl::Render(Slot& slot, const Scene& scene, const SensorSettings& sensor, int s,
                               cv::Mat& out) {
  const int outW = slot.window.width / s, outH = slot.window.height / s;
  out.create(outH, outW, CV_8UC1);
  // Bayer phase of the output: the standard window starts on a green site of a red row.
  const int phaseX = (slot.window.x - kWindowLeft) & 1, phaseY = (slot.window.y - kWindowTop) & 1;

  if (sensor.testPattern) {
    const uint8_t gr = static_cast<uint8_t>(std::min<int>(sensor.testData[1], 4095) >> 4);
    const uint8_t r = static_cast<uint8_t>(std::min<int>(sensor.testData[0], 4095) >> 4);
    const uint8_t b = static_cast<uint8_t>(std::min<int>(sensor.testData[2], 4095) >> 4);
    const uint8_t gb = static_cast<uint8_t>(std::min<int>(sensor.testData[3], 4095) >> 4);
    for (int y = 0; y < outH; ++y) {
      uint8_t* row = out.ptr<uint8_t>(y);
      const bool redRow = ((y + phaseY) & 1) == 0;
      for (int x = 0; x < outW; ++x) {
        const bool odd = ((x + phaseX) & 1) != 0;
        row[x] = redRow ? (odd ? r : gr) : (odd ? gb : b);
      }
    }
    return;
  }

  const int phase[2] = {phaseX, phaseY};
  // A preview on a still desk repeats itself but for its noise; full frames are rare and large,
  // they are made row by row.
  const bool keep = s > 1;
  std::optional<CleanRows> rows;
  if (!keep || slot.cleanFor != Exposure(sensor)) rows.emplace(slot, scene, sensor, outW, phase);
  if (keep && rows) {
    slot.clean.create(outH, outW, CV_32F);
    cv::parallel_for_(
        cv::Range(0, outH),
        [&](const cv::Range& range) {
          CleanRows::Scratch scratch;
          for (int y = range.start; y < range.end; ++y)
            rows->Row(y, slot.clean.ptr<float>(y), scratch);
        },
        std::max(1, outH / 64));
    slot.cleanFor = Exposure(sensor);
  }

  const NoiseSigma sigma = NoiseSigmaFor(scene.noise, GainFactor(sensor.gain));
  cv::parallel_for_(
      cv::Range(0, outH),
      [&](const cv::Range& range) {
        if (keep) {
          AddSensorNoise(slot.clean, range.start, range.end, sensor.seed, sigma, out);
          return;
        }
        CleanRows::Scratch scratch;
        std::vector<float> buffer(outW);
        for (int y = range.start; y < range.end; ++y) {
          rows->Row(y, buffer.data(), scratch);
          AddSensorNoiseRow(buffer.data(), outW, y, sensor.seed, sigma, out.ptr<uint8_t>(y));
        }
      },
      std::max(1, outH / 64));
}

void SimRenderer::RenderFull(const Scene& scene, const CameraSetup& setup,
                             const SensorSettings& sensor, cv::Mat& out) {
  Slot& slot = impl_->SlotFor(1);
  impl_->Prepare(slot, scene, setup, sensor.window, 1);
  impl_->Render(slot, scene, sensor, 1, out);
}

void SimRenderer::RenderPreview(const Scene& scene, const CameraSetup& setup,
                                const SensorSettings& sensor, int subsampling, cv::Mat& out) {
  const int s = subsampling == 2 ? 2 : 4;
  Slot& slot = impl_->SlotFor(s);
  impl_->Prepare(slot, scene, setup, sensor.window, s);
  impl_->Render(slot, scene, sensor, s, out);
}

}  // namespace dfpd
