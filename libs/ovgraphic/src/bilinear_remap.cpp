#include "bilinear_remap.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <opencv2/imgproc.hpp>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define OVG_OWN_REMAP 1
#endif

namespace ovgraphic {

namespace {

constexpr int kTableSize = 32;  // fraction steps per pixel, as cv::convertMaps makes them
constexpr int kWeightBits = 15;

// The four weights of each fraction (top left, top right, bottom left, bottom right), summing
// to 1 << 15. The whole weight of an unshifted pixel does not fit a 16-bit lane; the first-use
// check picks the form that matches OpenCV among the ways of fitting it.
struct Weights {
  alignas(16) std::array<std::array<std::int16_t, 4>, kTableSize * kTableSize> w{};
};

Weights MakeWeights(int variant) {
  Weights t;
  for (int fy = 0; fy < kTableSize; ++fy) {
    for (int fx = 0; fx < kTableSize; ++fx) {
      std::array<int, 4> w = {(kTableSize - fx) * (kTableSize - fy) * 32,
                              fx * (kTableSize - fy) * 32, (kTableSize - fx) * fy * 32,
                              fx * fy * 32};
      int sum = 0;
      for (int& v : w) {
        v = std::min(v, 32767);
        sum += v;
      }
      // Only the unshifted fraction loses a unit; a variant gives it back to one weight.
      const int missing = (1 << kWeightBits) - sum;
      if (missing != 0 && variant > 0 && variant <= 3) w[variant] += missing;
      auto& out = t.w[fy * kTableSize + fx];
      for (int k = 0; k < 4; ++k) out[k] = static_cast<std::int16_t>(w[k]);
    }
  }
  return t;
}

#if OVG_OWN_REMAP
// One output pixel from its four neighbours, as OpenCV computes it: the weighted sum rounded at
// bit 15, saturated to a byte.
inline std::uint8_t Rounded(int sum) {
  const int v = (sum + (1 << (kWeightBits - 1))) >> kWeightBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// A pixel whose neighbours lie partly or wholly outside the picture: the missing ones are
// black, a pixel wholly outside is black.
void BorderPixel(const cv::Mat& src, int sx, int sy, const std::int16_t* w, std::uint8_t* out) {
  if (sx >= src.cols || sx + 1 < 0 || sy >= src.rows || sy + 1 < 0) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  const bool x0 = sx >= 0, x1 = sx + 1 < src.cols, y0 = sy >= 0, y1 = sy + 1 < src.rows;
  for (int k = 0; k < 3; ++k) {
    const int v0 = y0 && x0 ? src.ptr<std::uint8_t>(sy)[3 * sx + k] : 0;
    const int v1 = y0 && x1 ? src.ptr<std::uint8_t>(sy)[3 * (sx + 1) + k] : 0;
    const int v2 = y1 && x0 ? src.ptr<std::uint8_t>(sy + 1)[3 * sx + k] : 0;
    const int v3 = y1 && x1 ? src.ptr<std::uint8_t>(sy + 1)[3 * (sx + 1) + k] : 0;
    out[k] = Rounded(v0 * w[0] + v1 * w[1] + v2 * w[2] + v3 * w[3]);
  }
}

// Two neighbouring pixels (six bytes) as three pairs of 16-bit lanes, (B0 B1) (G0 G1) (R0 R1).
__attribute__((target("avx2"))) inline __m128i Pairs(const std::uint8_t* p, bool tail) {
  __m128i v;
  if (tail) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, p, 6);  // the picture's last pair: no reading past its end
    v = _mm_cvtsi64_si128(static_cast<long long>(bytes));
  } else {
    v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  }
  const __m128i order = _mm_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1);
  return _mm_shuffle_epi8(v, order);
}

__attribute__((target("avx2"))) void RemapRows(const cv::Mat& src, const cv::Mat& xy,
                                               const cv::Mat& fraction, const Weights& table,
                                               cv::Mat& dst, int y0, int y1) {
  const unsigned innerWidth = static_cast<unsigned>(std::max(src.cols - 1, 0));
  const unsigned innerHeight = static_cast<unsigned>(std::max(src.rows - 1, 0));
  const std::uint8_t* base = src.data;
  const std::size_t step = src.step[0];
  const __m128i round = _mm_set1_epi32(1 << (kWeightBits - 1));
  for (int y = y0; y < y1; ++y) {
    const std::int16_t* positions = xy.ptr<std::int16_t>(y);
    const std::uint16_t* fractions = fraction.ptr<std::uint16_t>(y);
    std::uint8_t* out = dst.ptr<std::uint8_t>(y);
    const int width = dst.cols;
    for (int x = 0; x < width; ++x) {
      const int sx = positions[2 * x], sy = positions[2 * x + 1];
      const std::int16_t* w = table.w[fractions[x] & (kTableSize * kTableSize - 1)].data();
      std::uint8_t* pixel = out + 3 * x;
      if (static_cast<unsigned>(sx) >= innerWidth || static_cast<unsigned>(sy) >= innerHeight) {
        BorderPixel(src, sx, sy, w, pixel);
        continue;
      }
      const std::uint8_t* top = base + sy * step + 3 * sx;
      // The last pair of the last row may end the buffer: read it without running over.
      const bool tail = sx + 2 == src.cols && sy + 2 == src.rows;
      __m128i weightsTop, weightsBottom;
      {
        std::int32_t pair[2];
        std::memcpy(pair, w, 8);
        weightsTop = _mm_set1_epi32(pair[0]);
        weightsBottom = _mm_set1_epi32(pair[1]);
      }
      __m128i sum = _mm_add_epi32(_mm_madd_epi16(Pairs(top, false), weightsTop),
                                  _mm_madd_epi16(Pairs(top + step, tail), weightsBottom));
      sum = _mm_srai_epi32(_mm_add_epi32(sum, round), kWeightBits);
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sum, sum), sum);
      const std::uint32_t bgr = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
      if (x + 1 < width) {
        std::memcpy(pixel, &bgr, 4);  // the fourth byte is the next pixel's, written next
      } else {
        std::memcpy(pixel, &bgr, 3);
      }
    }
  }
}
#endif

struct State {
  bool own = false;
  Weights table;
};

#if OVG_OWN_REMAP
bool RunOwn(const cv::Mat& src, const cv::Mat& xy, const cv::Mat& fraction, const Weights& table,
            cv::Mat& dst) {
  if (src.type() != CV_8UC3 || xy.type() != CV_16SC2 || fraction.type() != CV_16UC1 ||
      xy.size() != fraction.size() || src.empty()) {
    return false;
  }
  dst.create(xy.size(), CV_8UC3);
  if (dst.data == src.data) return false;
  cv::parallel_for_(
      cv::Range(0, dst.rows),
      [&](const cv::Range& r) { RemapRows(src, xy, fraction, table, dst, r.start, r.end); },
      std::max(1, dst.rows / 32));
  return true;
}

// Probe pictures: random colours, maps reaching every fraction, whole positions inside, on and
// beyond every edge, on pictures of several sizes including a single row and column.
bool MatchesOpenCv(const Weights& table) {
  cv::RNG rng(0x5EED);
  for (const cv::Size size : {cv::Size(61, 47), cv::Size(2, 2), cv::Size(1, 9), cv::Size(33, 1)}) {
    cv::Mat src(size, CV_8UC3);
    rng.fill(src, cv::RNG::UNIFORM, 0, 256);
    cv::Mat mapX(64, 1024, CV_32F), mapY(64, 1024, CV_32F);
    for (int y = 0; y < mapX.rows; ++y) {
      for (int x = 0; x < mapX.cols; ++x) {
        const int f = x;  // every fraction in each row
        const float fx = static_cast<float>(f % kTableSize) / kTableSize;
        const float fy = static_cast<float>(f / kTableSize) / kTableSize;
        mapX.at<float>(y, x) = static_cast<float>(rng.uniform(-3, size.width + 3)) + fx;
        mapY.at<float>(y, x) = static_cast<float>(rng.uniform(-3, size.height + 3)) + fy;
      }
    }
    cv::Mat xy, fraction, expected, got;
    cv::convertMaps(mapX, mapY, xy, fraction, CV_16SC2);
    cv::remap(src, expected, xy, fraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
              cv::Scalar::all(0));
    if (!RunOwn(src, xy, fraction, table, got)) return false;
    if (cv::norm(expected, got, cv::NORM_INF) != 0) return false;
  }
  return true;
}
#endif

const State& Chosen() {
  static const State state = [] {
    State s;
#if OVG_OWN_REMAP
    if (!__builtin_cpu_supports("avx2")) return s;
    for (int variant = 0; variant <= 3 && !s.own; ++variant) {
      s.table = MakeWeights(variant);
      s.own = MatchesOpenCv(s.table);
    }
#endif
    return s;
  }();
  return state;
}

}  // namespace

bool BgrRemapIsOwn() { return Chosen().own; }

bool RemapBgrLinearOwn(const cv::Mat& src, const cv::Mat& xy, const cv::Mat& fraction,
                       cv::Mat& dst) {
#if OVG_OWN_REMAP
  if (!__builtin_cpu_supports("avx2")) return false;
  const State& s = Chosen();
  return RunOwn(src, xy, fraction, s.own ? s.table : MakeWeights(0), dst);
#else
  (void)src, (void)xy, (void)fraction, (void)dst;
  return false;
#endif
}

void RemapBgrLinear(const cv::Mat& src, const cv::Mat& xy, const cv::Mat& fraction, cv::Mat& dst) {
#if OVG_OWN_REMAP
  const State& s = Chosen();
  if (s.own && RunOwn(src, xy, fraction, s.table, dst)) return;
#endif
  cv::remap(src, dst, xy, fraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
}

}  // namespace ovgraphic
