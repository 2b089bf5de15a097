#include "median_filter.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <opencv2/core/hal/intrin.hpp>

// The wide vectors stay inside the functions built for them (every step is inlined there).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace ovgraphic {
namespace {

// Clang rejects 256-bit vectors passed through the network's steps (templates built for the
// baseline processor) even where they are inlined into an AVX2 function; its builds take the
// sixteen-lane path, which gives the same medians.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define OVG_MEDIAN_AVX2 1
// Thirty-two samples at a time where the processor has them; the answer is how many samples
// of the row were done, whole vectors only.
struct LowerAvx2 {
  __attribute__((target("avx2"))) __m256i operator()(__m256i a, __m256i b) const {
    return _mm256_min_epu8(a, b);
  }
};
struct HigherAvx2 {
  __attribute__((target("avx2"))) __m256i operator()(__m256i a, __m256i b) const {
    return _mm256_max_epu8(a, b);
  }
};

__attribute__((target("avx2"))) int SortColumnsAvx2(const uint8_t* const* rows,
                                                    uint8_t* const* ranks, int length) {
  int i = 0;
  for (; i + 32 <= length; i += 32) {
    __m256i v[5];
    for (int k = 0; k < 5; ++k)
      v[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i));
    median::SortFive(v[0], v[1], v[2], v[3], v[4], LowerAvx2(), HigherAvx2());
    for (int k = 0; k < 5; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(ranks[k] + i), v[k]);
  }
  return i;
}

__attribute__((target("avx2"))) int MediansAvx2(const uint8_t* const* ranks, int channels,
                                                uint8_t* out, int length) {
  int x = 0;
  for (; x + 32 <= length; x += 32) {
    __m256i w[25];
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 5; ++k)
        w[5 * j + k] =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ranks[k] + x + j * channels));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        median::MedianOfSortedColumns(w, LowerAvx2(), HigherAvx2()));
  }
  return x;
}

#endif

}  // namespace

void MedianBlur5(const cv::Mat& source, cv::Mat& target) {
  CV_Assert(source.depth() == CV_8U && source.dims == 2);
  const int channels = source.channels();
  // Two samples more on every side, the edge's own: also the copy that lets target be source.
  cv::Mat padded;
  cv::copyMakeBorder(source, padded, 2, 2, 2, 2, cv::BORDER_REPLICATE);
  target.create(source.size(), source.type());
  const int length = source.cols * channels;  // samples of a row
  const int paddedLength = length + 4 * channels;
  // The five rows of a window sorted sample by sample once: every window of the row reads its
  // five columns from them, column j at j pixels to the right.
  std::vector<uint8_t> sorted(5 * static_cast<size_t>(paddedLength));
  uint8_t* ranks[5];
  for (int k = 0; k < 5; ++k) ranks[k] = sorted.data() + k * static_cast<size_t>(paddedLength);
  auto lo = [](auto a, auto b) { return std::min(a, b); };
  auto hi = [](auto a, auto b) { return std::max(a, b); };
#if OVG_MEDIAN_AVX2
  static const bool wide = __builtin_cpu_supports("avx2");
#endif
  for (int y = 0; y < source.rows; ++y) {
    const uint8_t* rows[5];
    for (int k = 0; k < 5; ++k) rows[k] = padded.ptr<uint8_t>(y + k);
    int i = 0;
#if OVG_MEDIAN_AVX2
    if (wide) i = SortColumnsAvx2(rows, ranks, paddedLength);
#endif
#if CV_SIMD128
    auto vlo = [](const cv::v_uint8x16& a, const cv::v_uint8x16& b) { return cv::v_min(a, b); };
    auto vhi = [](const cv::v_uint8x16& a, const cv::v_uint8x16& b) { return cv::v_max(a, b); };
    // The last vector of a row overlaps the one before it rather than leaving a tail.
    for (; i < paddedLength && paddedLength >= 16; i += 16) {
      i = std::min(i, paddedLength - 16);
      cv::v_uint8x16 v[5];
      for (int k = 0; k < 5; ++k) v[k] = cv::v_load(rows[k] + i);
      median::SortFive(v[0], v[1], v[2], v[3], v[4], vlo, vhi);
      for (int k = 0; k < 5; ++k) cv::v_store(ranks[k] + i, v[k]);
    }
#endif
    for (; i < paddedLength; ++i) {
      uint8_t v[5];
      for (int k = 0; k < 5; ++k) v[k] = rows[k][i];
      median::SortFive(v[0], v[1], v[2], v[3], v[4], lo, hi);
      for (int k = 0; k < 5; ++k) ranks[k][i] = v[k];
    }
    uint8_t* out = target.ptr<uint8_t>(y);
    int x = 0;
#if OVG_MEDIAN_AVX2
    if (wide) x = MediansAvx2(ranks, channels, out, length);
#endif
#if CV_SIMD128
    for (; x < length && length >= 16; x += 16) {
      x = std::min(x, length - 16);
      cv::v_uint8x16 w[25];
      for (int j = 0; j < 5; ++j)
        for (int k = 0; k < 5; ++k) w[5 * j + k] = cv::v_load(ranks[k] + x + j * channels);
      cv::v_store(out + x, median::MedianOfSortedColumns(w, vlo, vhi));
    }
#endif
    for (; x < length; ++x) {
      uint8_t w[25];
      for (int j = 0; j < 5; ++j)
        for (int k = 0; k < 5; ++k) w[5 * j + k] = ranks[k][x + j * channels];
      out[x] = median::MedianOfSortedColumns(w, lo, hi);
    }
  }
}

}  // namespace ovgraphic
