// Multiplies the samples of a picture by a factor per pixel, several samples at a time.
#include "gain_multiply.h"

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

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

}  // namespace

void MultiplyByGain(cv::Mat& picture, const cv::Mat& gain) {
  CV_Assert(picture.depth() == CV_8U && (picture.channels() == 1 || picture.channels() == 3));
  CV_Assert(gain.type() == CV_32F && gain.size() == picture.size());
  const int channels = picture.channels();
  const int samples = picture.cols * channels;
  cv::parallel_for_(cv::Range(0, picture.rows), [&](const cv::Range& rows) {
    // One factor per sample: the pixel's factor repeated for each of its channels.
    std::vector<float> factors(channels == 1 ? 0 : static_cast<std::size_t>(samples));
    for (int y = rows.start; y < rows.end; ++y) {
      const float* g = gain.ptr<float>(y);
      if (channels == 3) {
        for (int x = 0; x < picture.cols; ++x) {
          factors[3 * x] = factors[3 * x + 1] = factors[3 * x + 2] = g[x];
        }
        g = factors.data();
      }
      MultiplyRow(picture.ptr<std::uint8_t>(y), g, samples);
    }
  });
}

}  // namespace ovgraphic
