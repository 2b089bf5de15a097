#include "dfpd/SensorNoise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DFPD_NOISE_AVX2 1
#endif

namespace dfpd {

namespace {

const float* GaussTable() {
  // Never destroyed: a grab still running on a thread the driver gave up on at exit must not
  // read a table that the exit handlers have already freed.
  static const auto* table = new std::vector<float>([] {
    std::vector<float> t(4096);
    cv::RNG rng(0x7750);
    for (float& v : t) v = static_cast<float>(rng.gaussian(1.0));
    return t;
  }());
  return table->data();
}

inline std::uint32_t XorShift(std::uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

std::uint32_t RowSeed(std::uint64_t seed, int y) {
  std::uint32_t rng = static_cast<std::uint32_t>((seed * 0x9E3779B97F4A7C15ull) >> 32) ^
                      static_cast<std::uint32_t>(y * 2654435761u) ^ 0xA5A5A5A5u;
  return rng == 0 ? 1 : rng;
}

#if DFPD_NOISE_AVX2
// One column of eight rows: the next value of each row's sequence, the noise it picks and the
// rounded noisy byte, as the row-by-row loop computes them.
__attribute__((target("avx2"))) inline void NoisyColumn(__m256i& state, __m256 c,
                                                        const float* sigma, const float* gauss,
                                                        std::uint8_t* bytesOut) {
  const __m256i tableMask = _mm256_set1_epi32(4095);
  const __m256i levelMax = _mm256_set1_epi32(256);
  const __m256i zero = _mm256_setzero_si256();
  const __m256 half = _mm256_set1_ps(0.5f), low = _mm256_setzero_ps(), high = _mm256_set1_ps(255.f);
  // The low byte of each 32-bit lane to the front of its 128-bit half.
  const __m256i lowBytes =
      _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  state = _mm256_xor_si256(state, _mm256_slli_epi32(state, 13));
  state = _mm256_xor_si256(state, _mm256_srli_epi32(state, 17));
  state = _mm256_xor_si256(state, _mm256_slli_epi32(state, 5));
  const __m256 g = _mm256_i32gather_ps(gauss, _mm256_and_si256(state, tableMask), 4);
  const __m256i level = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(c), zero), levelMax);
  const __m256 s = _mm256_i32gather_ps(sigma, level, 4);
  __m256 v = _mm256_add_ps(c, _mm256_mul_ps(g, s));
  v = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(v, half), low), high);
  const __m256i bytes = _mm256_shuffle_epi8(_mm256_cvttps_epi32(v), lowBytes);
  const std::uint32_t first = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(bytes));
  const std::uint32_t second = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4));
  std::memcpy(bytesOut, &first, 4);
  std::memcpy(bytesOut + 4, &second, 4);
}

// Eight rows at once, one row per lane: each row's sequence stays its own, so every lane makes
// exactly the values the row-by-row loop makes, with the same float operations in the same order
// (no fused multiply-add). Eight values of a column are gathered into a small block and turned
// into eight row pieces of eight bytes.
__attribute__((target("avx2"))) void EightRows(const cv::Mat& clean, int y, std::uint64_t seed,
                                               const float* sigma, const float* gauss,
                                               cv::Mat& out) {
  const int width = clean.cols;
  const float* base = clean.ptr<float>(y);
  alignas(32) std::uint32_t seeds[8];
  alignas(32) std::int32_t offsets[8];
  std::uint8_t* rows[8];
  for (int j = 0; j < 8; ++j) {
    seeds[j] = RowSeed(seed, y + j);
    offsets[j] = static_cast<std::int32_t>(clean.ptr<float>(y + j) - base);
    rows[j] = out.ptr<std::uint8_t>(y + j);
  }
  __m256i state = _mm256_load_si256(reinterpret_cast<const __m256i*>(seeds));
  const __m256i rowOffsets = _mm256_load_si256(reinterpret_cast<const __m256i*>(offsets));
  alignas(16) std::uint8_t block[8][8];  // [column][row]
  for (int x = 0; x < width;) {
    const int n = std::min(8, width - x);
    if (n == 8) {
      // Eight columns of the eight rows, turned so that each vector holds one column.
      __m256 r[8];
      for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(base + offsets[j] + x);
      const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
      const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
      const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
      const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
      const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
      const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
      const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
      const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
      const __m256 columns[8] = {
          _mm256_permute2f128_ps(s0, s4, 0x20), _mm256_permute2f128_ps(s1, s5, 0x20),
          _mm256_permute2f128_ps(s2, s6, 0x20), _mm256_permute2f128_ps(s3, s7, 0x20),
          _mm256_permute2f128_ps(s0, s4, 0x31), _mm256_permute2f128_ps(s1, s5, 0x31),
          _mm256_permute2f128_ps(s2, s6, 0x31), _mm256_permute2f128_ps(s3, s7, 0x31)};
      for (int k = 0; k < 8; ++k) NoisyColumn(state, columns[k], sigma, gauss, block[k]);
    } else {
      for (int k = 0; k < n; ++k)
        NoisyColumn(state, _mm256_i32gather_ps(base + x + k, rowOffsets, 4), sigma, gauss,
                    block[k]);
    }
    if (n == 8) {
      __m128i a[8];
      for (int k = 0; k < 8; ++k)
        a[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block[k]));
      const __m128i t0 = _mm_unpacklo_epi8(a[0], a[1]), t1 = _mm_unpacklo_epi8(a[2], a[3]);
      const __m128i t2 = _mm_unpacklo_epi8(a[4], a[5]), t3 = _mm_unpacklo_epi8(a[6], a[7]);
      const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
      const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
      const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2),
                            _mm_unpacklo_epi32(u1, u3), _mm_unpackhi_epi32(u1, u3)};
      for (int j = 0; j < 4; ++j) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[2 * j] + x), v[j]);
        _mm_storeh_pi(reinterpret_cast<__m64*>(rows[2 * j + 1] + x), _mm_castsi128_ps(v[j]));
      }
    } else {
      for (int j = 0; j < 8; ++j) {
        for (int k = 0; k < n; ++k) rows[j][x + k] = block[k][j];
      }
    }
    x += n;
  }
}
#endif

}  // namespace

NoiseSigma NoiseSigmaFor(double noise, double gain) {
  NoiseSigma sigma{};
  for (int v = 0; v <= 256; ++v) {
    const double var = 0.49 * gain * gain + 0.05 * v * gain;
    sigma[v] = static_cast<float>(noise * std::sqrt(var));
  }
  return sigma;
}

void AddSensorNoiseRow(const float* clean, int width, int y, std::uint64_t seed,
                       const NoiseSigma& sigma, std::uint8_t* out) {
  const float* gauss = GaussTable();
  std::uint32_t rng = RowSeed(seed, y);
  for (int x = 0; x < width; ++x) {
    float value = clean[x];
    const int level = std::clamp(static_cast<int>(value), 0, 256);
    value += gauss[XorShift(rng) & 4095] * sigma[level];
    out[x] = static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
  }
}

void AddSensorNoise(const cv::Mat& clean, int y0, int y1, std::uint64_t seed,
                    const NoiseSigma& sigma, cv::Mat& out, bool wide) {
  CV_Assert(clean.type() == CV_32F && out.type() == CV_8UC1 && clean.size() == out.size());
  int y = y0;
#if DFPD_NOISE_AVX2
  static const bool kAvx2 = __builtin_cpu_supports("avx2");
  if (wide && kAvx2) {
    for (; y + 8 <= y1; y += 8) EightRows(clean, y, seed, sigma.data(), GaussTable(), out);
  }
#else
  (void)wide;
#endif
  for (; y < y1; ++y) {
    AddSensorNoiseRow(clean.ptr<float>(y), clean.cols, y, seed, sigma, out.ptr<std::uint8_t>(y));
  }
}

}  // namespace dfpd
