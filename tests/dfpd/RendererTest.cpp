// The renderer keeps a preview's noise-free picture between frames: whatever changed before a
// frame, a renderer that has drawn other frames must deliver what a fresh one delivers.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "dfpd/SensorNoise.h"
#include "dfpd/SimRenderer.h"

namespace dfpd {
namespace {

struct Frame {
  Scene scene;
  CameraSetup setup;
  SensorSettings sensor;
  int subsampling = 4;
};

cv::Mat Render(SimRenderer& renderer, const Frame& f) {
  cv::Mat out;
  if (f.subsampling == 1) {
    renderer.RenderFull(f.scene, f.setup, f.sensor, out);
  } else {
    renderer.RenderPreview(f.scene, f.setup, f.sensor, f.subsampling, out);
  }
  return out;
}

int DifferingPixels(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size()) return -1;
  return cv::countNonZero(a != b);
}

TEST(RendererTest, AKeptPreviewFollowsEveryChange) {
  Frame f;
  Document page;
  page.angleDeg = 7;
  f.scene.documents = {page};
  f.sensor.window = cv::Rect(kWindowLeft, kWindowTop, 1600, 1200);  // small frames: a fast test
  // Each step changes one thing and keeps it for the steps after it.
  const std::vector<std::pair<std::string, std::function<void(Frame&)>>> steps = {
      {"first frame", [](Frame&) {}},
      {"next frame, new noise", [](Frame& f) { ++f.sensor.seed; }},
      {"exposure", [](Frame& f) { f.sensor.exposure = 900; }},
      {"gain", [](Frame& f) { f.sensor.gain = 0x1460; }},
      {"head LED off", [](Frame& f) { f.sensor.led = false; }},
      {"board strip", [](Frame& f) { f.sensor.boardLevelA = 200; }},
      {"flash", [](Frame& f) { f.sensor.flash = true; }},
      {"laser", [](Frame& f) { f.sensor.laser = true; }},
      {"shading off", [](Frame& f) { f.sensor.lensShading = false; }},
      {"arm closed", [](Frame& f) { f.sensor.covered = true; }},
      {"arm open", [](Frame& f) { f.sensor.covered = false; }},
      {"window", [](Frame& f) { f.sensor.window.x += 200; }},
      {"page moved", [](Frame& f) { f.scene.documents[0].xMm += 15; }},
      {"shadow", [](Frame& f) { f.scene.shadow.strength = 0.4; }},
      {"room light", [](Frame& f) { f.scene.ambient *= 0.5; }},
      {"other model", [](Frame& f) { f.setup.type = 7756; }},
      {"half subsampling", [](Frame& f) { f.subsampling = 2; }},
      {"full frame", [](Frame& f) { f.subsampling = 1; }},
      {"back to the preview", [](Frame& f) { f.subsampling = 4; }},
  };
  SimRenderer kept;
  cv::Mat previous;
  for (const auto& [name, change] : steps) {
    SCOPED_TRACE(name);
    change(f);
    ++f.sensor.seed;
    SimRenderer fresh;
    const cv::Mat expected = Render(fresh, f);
    const cv::Mat got = Render(kept, f);
    EXPECT_EQ(DifferingPixels(got, expected), 0);
    // The noise is drawn anew for every frame, also where the rest is kept.
    if (!previous.empty() && previous.size() == got.size() && name == "next frame, new noise") {
      EXPECT_GT(DifferingPixels(got, previous), got.total() / 4);
    }
    previous = got;
  }
}

// Eight rows at a time on vector lanes must give the bytes of the row-by-row loop: clean levels
// below zero, above the last noise level and at the edges of the byte range, widths that leave
// a partial block, heights that leave rows over, a picture that is part of a wider one, and
// ranges that start inside a block of eight.
TEST(RendererTest, SensorNoiseOnEightRowsIsTheRowByRowNoise) {
  const NoiseSigma sigma = NoiseSigmaFor(1.3, 2.5);
  cv::RNG rng(12345);
  for (const cv::Size size :
       {cv::Size(1, 1), cv::Size(7, 9), cv::Size(8, 8), cv::Size(37, 29), cv::Size(687, 17)}) {
    SCOPED_TRACE(cv::format("%dx%d", size.width, size.height));
    cv::Mat wider(size.height, size.width + 5, CV_32F);
    rng.fill(wider, cv::RNG::UNIFORM, -20.0, 300.0);
    const cv::Mat clean = wider.colRange(3, 3 + size.width);
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{77}, ~std::uint64_t{0}}) {
      cv::Mat rowByRow(size, CV_8UC1), wide(size, CV_8UC1), pieces(size, CV_8UC1);
      AddSensorNoise(clean, 0, size.height, seed, sigma, rowByRow, false);
      AddSensorNoise(clean, 0, size.height, seed, sigma, wide, true);
      const int middle = std::min(size.height, 3);
      AddSensorNoise(clean, 0, middle, seed, sigma, pieces, true);
      AddSensorNoise(clean, middle, size.height, seed, sigma, pieces, true);
      EXPECT_EQ(DifferingPixels(wide, rowByRow), 0);
      EXPECT_EQ(DifferingPixels(pieces, rowByRow), 0);
    }
  }
  // The noise is there: a flat grey picture comes back with spread values.
  cv::Mat flat(16, 64, CV_32F, cv::Scalar(128)), noisy(16, 64, CV_8UC1);
  AddSensorNoise(flat, 0, 16, 5, sigma, noisy);
  double low = 0, high = 0;
  cv::minMaxLoc(noisy, &low, &high);
  EXPECT_LT(low, 126);
  EXPECT_GT(high, 130);
}

}  // namespace
}  // namespace dfpd
