// Multiplies the samples of a picture by a factor per pixel, several samples at a time.
#include "gain_multiply.h"

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "avx2_bytes.h"

namespace ovgraphic {
namespace {

// out[i] = saturate(round(in[i] * factors[i])) over n samples.
void MultiplyRow(std::uint8_t* samples, const float* factors, int n) {
  int i = 0;
#if CV_SIMD128
  // Converting with rounding to nearest (ties to even) and packing with saturation are what
  // saturate_cast does one sample at a time.
  for (; i + 16 <= n; i += 16) {
    const cv::v_uint8x16 bytes = cv::v_load(samples + i);
    cv::v_uint16x8 lo16, hi16;
    cv::v_expand(bytes, lo16, hi16);
    cv::v_uint32x4 q0, q1, q2, q3;
    cv::v_expand(lo16, q0, q1);
    cv::v_expand(hi16, q2, q3);
    const cv::v_int32x4 r0 =
        cv::v_round(cv::v_cvt_f32(cv::v_reinterpret_as_s32(q0)) * cv::v_load(factors + i));
    const cv::v_int32x4 r1 =
        cv::v_round(cv::v_cvt_f32(cv::v_reinterpret_as_s32(q1)) * cv::v_load(factors + i + 4));
    const cv::v_int32x4 r2 =
        cv::v_round(cv::v_cvt_f32(cv::v_reinterpret_as_s32(q2)) * cv::v_load(factors + i + 8));
    const cv::v_int32x4 r3 =
        cv::v_round(cv::v_cvt_f32(cv::v_reinterpret_as_s32(q3)) * cv::v_load(factors + i + 12));
    cv::v_store(samples + i, cv::v_pack_u(cv::v_pack(r0, r1), cv::v_pack(r2, r3)));
  }
#endif
  for (; i < n; ++i) samples[i] = cv::saturate_cast<std::uint8_t>(samples[i] * factors[i]);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VIDORA_GAIN_AVX2 1
// The three-channel pixels of a row sixteen at a time in eight float lanes: each group of eight
// samples takes its pixels' factors by one permutation of eight factors, so no row of factors per
// sample is needed. The same product and rounding as MultiplyRow. Answers the pixels done.
__attribute__((target("avx2"))) int MultiplyPixelsAvx2(std::uint8_t* samples, const float* gain,
                                                       int width) {
  // Pixel of each sample of three groups of eight: 0 0 0 1 1 1 2 2 | 2 3 3 3 4 4 4 5 | 5 5 6 ...
  const __m256i spread[3] = {_mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2),
                             _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5),
                             _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7)};
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    std::uint8_t* s = samples + 3 * x;
    __m256 factors[6];
    for (int h = 0; h < 2; ++h) {
      const __m256 eight = _mm256_loadu_ps(gain + x + 8 * h);
      for (int k = 0; k < 3; ++k) factors[3 * h + k] = _mm256_permutevar8x32_ps(eight, spread[k]);
    }
    __m128i bytes[3];
    for (int p = 0; p < 3; ++p)
      bytes[p] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * p));
    __m256i products[6];
    for (int k = 0; k < 6; ++k) {
      const __m128i group = (k & 1) == 0 ? bytes[k / 2] : _mm_srli_si128(bytes[k / 2], 8);
      products[k] = _mm256_cvtps_epi32(
          _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(group)), factors[k]));
    }
    for (int p = 0; p < 3; ++p) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 16 * p),
                       PackedBytes(products[2 * p], products[2 * p + 1]));
    }
  }
  return x;
}
#endif

}  // namespace

void MultiplyByGain(cv::Mat& picture, const cv::Mat& gain, bool eightLanes) {
  CV_Assert(picture.depth() == CV_8U && (picture.channels() == 1 || picture.channels() == 3));
  CV_Assert(gain.type() == CV_32F && gain.size() == picture.size());
  const int channels = picture.channels();
  const int samples = picture.cols * channels;
#if VIDORA_GAIN_AVX2
  static const bool kAvx2 = __builtin_cpu_supports("avx2");
  const bool wide = kAvx2 && eightLanes && channels == 3;
#endif
  cv::parallel_for_(cv::Range(0, picture.rows), [&](const cv::Range& rows) {
    // One factor per sample: the pixel's factor repeated for each of its channels.
    std::vector<float> factors(channels == 1 ? 0 : static_cast<std::size_t>(samples));
    for (int y = rows.start; y < rows.end; ++y) {
      const float* g = gain.ptr<float>(y);
      std::uint8_t* row = picture.ptr<std::uint8_t>(y);
      int done = 0;  // pixels
#if VIDORA_GAIN_AVX2
      if (wide) done = MultiplyPixelsAvx2(row, g, picture.cols);
#endif
      if (channels == 3) {
        for (int x = done; x < picture.cols; ++x) {
          factors[3 * x] = factors[3 * x + 1] = factors[3 * x + 2] = g[x];
        }
        g = factors.data();
      }
      MultiplyRow(row + done * channels, g + done * channels, samples - done * channels);
    }
  });
}

}  // namespace ovgraphic
