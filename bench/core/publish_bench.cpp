// Publishing one preview frame into the shared-memory sections: the three preview kinds (and in
// fast mode the three large previews, six sections in all), with and without the compressed
// copies. The frame budget at 60 frames per second is 16 ms; the counter "budget" gives the
// share of it one frame takes.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "core/PublisherSet.h"

namespace {

constexpr double kFrameBudgetSeconds = 0.016;

// A light page with lines of dark strokes and sensor noise, three channels, padded rows.
std::vector<std::uint8_t> Page(int width, int height, bool blackWhite) {
  const std::size_t stride = core::PaddedStride(width, 3);
  std::vector<std::uint8_t> page(stride * height, 0);
  std::mt19937 random(11);
  std::uniform_int_distribution<int> noise(-5, 5);
  std::uniform_int_distribution<int> stroke(2, 12);
  for (int y = 0; y < height; ++y) {
    const bool textLine = (y / 6) % 3 != 2 && y > height / 10 && y < height * 9 / 10;
    bool dark = false;
    int left = stroke(random);
    for (int x = 0; x < width; ++x) {
      if (--left == 0) {
        dark = !dark && textLine && x > width / 10 && x < width * 9 / 10;
        left = stroke(random);
      }
      int v = dark ? 50 : 200;
      v += noise(random);
      if (blackWhite) v = v > 128 ? 255 : 0;
      std::uint8_t* p = page.data() + stride * y + 3 * x;
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(v);
    }
  }
  return page;
}

void PublishFrame(benchmark::State& state) {
  const bool compressed = state.range(0) != 0;
  const bool large = state.range(1) != 0;
  setenv("VIDORA_SHM_PREFIX", ("bench" + std::to_string(getpid()) + "_").c_str(), 1);
  std::atomic<bool> publishCompressed{compressed};
  core::PublisherSet set(publishCompressed, core::SectionEncoder());

  const auto colour = Page(687, 916, false);
  const auto blackWhite = Page(687, 916, true);
  const auto largeColour = Page(1374, 1832, false);
  const auto largeBlackWhite = Page(1374, 1832, true);
  std::vector<std::uint8_t> autoCrop(core::kAutoCropBlockSize, 0);
  core::PreviewFrameSet frame;
  frame.colour = colour.data();
  frame.gray = colour.data();
  frame.blackWhite = blackWhite.data();
  frame.pictureSize = colour.size();
  frame.width = 687;
  frame.height = 916;
  frame.autoCrop = autoCrop.data();
  if (large) {
    frame.largeColour = largeColour.data();
    frame.largeGray = largeColour.data();
    frame.largeBlackWhite = largeBlackWhite.data();
    frame.largeSize = largeColour.size();
  }
  // Both buffers once before timing: the first write into a fresh section pays its page faults.
  std::int32_t id = 0;
  set.PublishFrame(frame);
  set.PublishFrame(frame);
  for (auto _ : state) {
    frame.frameId = ++id;
    set.PublishFrame(frame);
  }
  state.counters["budget"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrameBudgetSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  unsetenv("VIDORA_SHM_PREFIX");
}

}  // namespace

// Arguments: compressed copies on/off, large previews on/off.
BENCHMARK(PublishFrame)
    ->ArgNames({"compressed", "large"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

BENCHMARK_MAIN();
