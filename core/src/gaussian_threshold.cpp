// The Gaussian adaptive threshold in column tiles. OpenCV blurs a float copy of the picture with
// a separable filter: every row through the row kernel (an FMA chain in kernel order from the
// first tap), then every column through the symmetric column kernel (the centre tap times the
// centre row, then for each distance the sum of the two rows at that distance fused into the
// accumulator). Its AVX2 loops cover whole groups of 8 (rows) and 16 (columns) values; the
// values left at a row's end go through narrower code whose rounding (fused or not) depends on
// how that OpenCV was compiled. A float sum depends on that order, and so does the rounded mean
// where it sits near a half, so this file repeats it value for value and checks at first use
// which tail rounding the OpenCV at hand has.
//
// This file is compiled without floating-point contraction: a product followed by a sum is
// rounded twice unless the code asks for a fused multiply-add.
#include "core/gaussian_threshold.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/log.h"

// The tiled pass is written for x86 vector units; elsewhere OpenCV's own path is taken.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VIDORA_TILED_THRESHOLD 1
#else
#define VIDORA_TILED_THRESHOLD 0
#endif

namespace core {
namespace {

// Whether the tails OpenCV computes outside its AVX2 loops fuse multiply and add.
struct Tails {
  bool row = false;     // the last width % 8 values of the row filter (scalar code)
  bool column = false;  // the 4-wide SSE loop after the 16-wide loop of the column filter
  bool scalar = false;  // the last width % 4 values of the column filter (scalar code)
};

struct Kernel {
  int radius = 0;
  std::vector<float> taps;  // 2 * radius + 1 values, as cv::GaussianBlur makes them
};

// Output columns per tile: the row-filtered rows of one tile stay in the second-level cache.
constexpr int kTile = 128;
static_assert(kTile % 16 == 0, "tiles must keep OpenCV's 16-column groups whole");

#if VIDORA_TILED_THRESHOLD
// Whether the vector bodies may run 16 lanes wide (each lane does what an 8-lane one does).
bool Wide() {
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return wide;
}

// The 512-bit form of the row filter's vector body (each lane does what an AVX2 lane does):
// whole groups of 64 values from the start; returns how many it did.
__attribute__((target("avx512f"))) int RowPassWide(const float* pad, float* out, int vecCount,
                                                   const Kernel& kernel) {
  const float* k = kernel.taps.data();
  const int size = static_cast<int>(kernel.taps.size());
  int i = 0;
  for (; i + 64 <= vecCount; i += 64) {
    const float* p = pad + i;
    const __m512 k0 = _mm512_set1_ps(k[0]);
    __m512 s0 = _mm512_mul_ps(_mm512_loadu_ps(p), k0);
    __m512 s1 = _mm512_mul_ps(_mm512_loadu_ps(p + 16), k0);
    __m512 s2 = _mm512_mul_ps(_mm512_loadu_ps(p + 32), k0);
    __m512 s3 = _mm512_mul_ps(_mm512_loadu_ps(p + 48), k0);
    for (int t = 1; t < size; ++t) {
      const __m512 kt = _mm512_set1_ps(k[t]);
      s0 = _mm512_fmadd_ps(_mm512_loadu_ps(p + t), kt, s0);
      s1 = _mm512_fmadd_ps(_mm512_loadu_ps(p + t + 16), kt, s1);
      s2 = _mm512_fmadd_ps(_mm512_loadu_ps(p + t + 32), kt, s2);
      s3 = _mm512_fmadd_ps(_mm512_loadu_ps(p + t + 48), kt, s3);
    }
    _mm512_storeu_ps(out + i, s0);
    _mm512_storeu_ps(out + i + 16, s1);
    _mm512_storeu_ps(out + i + 32, s2);
    _mm512_storeu_ps(out + i + 48, s3);
  }
  return i;
}

// The same for the column filter's 16-column groups.
__attribute__((target("avx512f"))) int ColumnPassWide(const float* const* centre, float* out,
                                                      int fusedCount, const Kernel& kernel) {
  const int r = kernel.radius;
  const float* ky = kernel.taps.data() + r;
  int i = 0;
  for (; i + 64 <= fusedCount; i += 64) {
    const __m512 k0 = _mm512_set1_ps(ky[0]);
    const float* c = centre[0] + i;
    __m512 s0 = _mm512_mul_ps(_mm512_loadu_ps(c), k0);
    __m512 s1 = _mm512_mul_ps(_mm512_loadu_ps(c + 16), k0);
    __m512 s2 = _mm512_mul_ps(_mm512_loadu_ps(c + 32), k0);
    __m512 s3 = _mm512_mul_ps(_mm512_loadu_ps(c + 48), k0);
    for (int d = 1; d <= r; ++d) {
      const __m512 kd = _mm512_set1_ps(ky[d]);
      const float* a = centre[d] + i;
      const float* b = centre[-d] + i;
      s0 = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(a), _mm512_loadu_ps(b)), kd, s0);
      s1 = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(a + 16), _mm512_loadu_ps(b + 16)), kd, s1);
      s2 = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(a + 32), _mm512_loadu_ps(b + 32)), kd, s2);
      s3 = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(a + 48), _mm512_loadu_ps(b + 48)), kd, s3);
    }
    _mm512_storeu_ps(out + i, s0);
    _mm512_storeu_ps(out + i + 16, s1);
    _mm512_storeu_ps(out + i + 32, s2);
    _mm512_storeu_ps(out + i + 48, s3);
  }
  return i;
}

// Row filter of `count` values from global column `x`: out[i] = sum over k of taps[k] *
// pad[i + k], where pad[i + k] is the (replicated) input at column x + i - radius + k.
__attribute__((target("avx2,fma"))) void RowPass(const float* pad, float* out, int count, int x,
                                                 int vectorEnd, const Kernel& kernel,
                                                 bool fusedTail, bool wide) {
  const float* k = kernel.taps.data();
  const int size = static_cast<int>(kernel.taps.size());
  const int vecCount = std::clamp(vectorEnd - x, 0, count);
  int i = wide ? RowPassWide(pad, out, vecCount, kernel) : 0;
  for (; i + 32 <= vecCount; i += 32) {
    const float* p = pad + i;
    const __m256 k0 = _mm256_set1_ps(k[0]);
    __m256 s0 = _mm256_mul_ps(_mm256_loadu_ps(p), k0);
    __m256 s1 = _mm256_mul_ps(_mm256_loadu_ps(p + 8), k0);
    __m256 s2 = _mm256_mul_ps(_mm256_loadu_ps(p + 16), k0);
    __m256 s3 = _mm256_mul_ps(_mm256_loadu_ps(p + 24), k0);
    for (int t = 1; t < size; ++t) {
      const __m256 kt = _mm256_set1_ps(k[t]);
      s0 = _mm256_fmadd_ps(_mm256_loadu_ps(p + t), kt, s0);
      s1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + t + 8), kt, s1);
      s2 = _mm256_fmadd_ps(_mm256_loadu_ps(p + t + 16), kt, s2);
      s3 = _mm256_fmadd_ps(_mm256_loadu_ps(p + t + 24), kt, s3);
    }
    _mm256_storeu_ps(out + i, s0);
    _mm256_storeu_ps(out + i + 8, s1);
    _mm256_storeu_ps(out + i + 16, s2);
    _mm256_storeu_ps(out + i + 24, s3);
  }
  for (; i + 8 <= vecCount; i += 8) {
    const float* p = pad + i;
    __m256 s = _mm256_mul_ps(_mm256_loadu_ps(p), _mm256_set1_ps(k[0]));
    for (int t = 1; t < size; ++t) {
      s = _mm256_fmadd_ps(_mm256_loadu_ps(p + t), _mm256_set1_ps(k[t]), s);
    }
    _mm256_storeu_ps(out + i, s);
  }
  for (; i < count; ++i) {
    const float* p = pad + i;
    float s = k[0] * p[0];
    for (int t = 1; t < size; ++t) s = fusedTail ? std::fma(k[t], p[t], s) : s + k[t] * p[t];
    out[i] = s;
  }
}

// Column filter of `count` values from global column x: rows[d] is the row-filtered row at
// distance d - radius from the output row (already clamped to the picture).
__attribute__((target("avx2,fma"))) void ColumnPass(const float* const* rows, float* out, int count,
                                                    int x, int width, const Kernel& kernel,
                                                    const Tails& tails, bool wide) {
  const int r = kernel.radius;
  const float* ky = kernel.taps.data() + r;
  const float* const* centre = rows + r;
  const int fusedCount = std::clamp(width - width % 16 - x, 0, count);
  const int sseEnd = width - width % 4;
  int i = wide ? ColumnPassWide(centre, out, fusedCount, kernel) : 0;
  for (; i + 32 <= fusedCount; i += 32) {
    const __m256 k0 = _mm256_set1_ps(ky[0]);
    const float* c = centre[0] + i;
    __m256 s0 = _mm256_mul_ps(_mm256_loadu_ps(c), k0);
    __m256 s1 = _mm256_mul_ps(_mm256_loadu_ps(c + 8), k0);
    __m256 s2 = _mm256_mul_ps(_mm256_loadu_ps(c + 16), k0);
    __m256 s3 = _mm256_mul_ps(_mm256_loadu_ps(c + 24), k0);
    for (int d = 1; d <= r; ++d) {
      const __m256 kd = _mm256_set1_ps(ky[d]);
      const float* a = centre[d] + i;
      const float* b = centre[-d] + i;
      s0 = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b)), kd, s0);
      s1 = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(a + 8), _mm256_loadu_ps(b + 8)), kd, s1);
      s2 = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(a + 16), _mm256_loadu_ps(b + 16)), kd, s2);
      s3 = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(a + 24), _mm256_loadu_ps(b + 24)), kd, s3);
    }
    _mm256_storeu_ps(out + i, s0);
    _mm256_storeu_ps(out + i + 8, s1);
    _mm256_storeu_ps(out + i + 16, s2);
    _mm256_storeu_ps(out + i + 24, s3);
  }
  for (; i + 8 <= fusedCount; i += 8) {
    __m256 s = _mm256_mul_ps(_mm256_loadu_ps(centre[0] + i), _mm256_set1_ps(ky[0]));
    for (int d = 1; d <= r; ++d) {
      const __m256 sum =
          _mm256_add_ps(_mm256_loadu_ps(centre[d] + i), _mm256_loadu_ps(centre[-d] + i));
      s = _mm256_fmadd_ps(sum, _mm256_set1_ps(ky[d]), s);
    }
    _mm256_storeu_ps(out + i, s);
  }
  for (; i < count; ++i) {
    const bool fused = x + i < sseEnd ? tails.column : tails.scalar;
    float s = ky[0] * centre[0][i];
    for (int d = 1; d <= r; ++d) {
      const float sum = centre[d][i] + centre[-d][i];
      s = fused ? std::fma(ky[d], sum, s) : s + ky[d] * sum;
    }
    out[i] = s;
  }
}

// The mask from the blurred values: the mean rounded half to even and saturated as
// convertTo(CV_8U) does, ink where the pixel is not above the mean minus the offset.
__attribute__((target("avx2,fma"))) void MaskPass(const float* mean, const std::uint8_t* src,
                                                  std::uint8_t* dst, int count, int idelta) {
  int i = 0;
  const __m256i limit = _mm256_set1_epi32(-idelta);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i top = _mm256_set1_epi32(255);
  for (; i + 8 <= count; i += 8) {
    __m256i m = _mm256_cvtps_epi32(_mm256_loadu_ps(mean + i));
    m = _mm256_min_epi32(_mm256_max_epi32(m, zero), top);
    const __m256i v =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i)));
    const __m256i ink = _mm256_cmpgt_epi32(_mm256_sub_epi32(v, m), limit);  // all ones: paper
    const __m128i lo = _mm256_castsi256_si128(ink);
    const __m128i hi = _mm256_extracti128_si256(ink, 1);
    const __m128i words = _mm_packs_epi32(lo, hi);
    const __m128i bytes = _mm_packs_epi16(words, words);  // -1 stays -1 (255), 0 stays 0
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), bytes);
  }
  for (; i < count; ++i) {
    const int m = std::clamp(static_cast<int>(std::lrintf(mean[i])), 0, 255);
    dst[i] = src[i] - m > -idelta ? 255 : 0;
  }
}

__attribute__((target("avx2,fma"))) void ToFloats(const std::uint8_t* src, float* dst, int count) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
  }
  for (; i < count; ++i) dst[i] = src[i];
}

// Work memory of one call: the padded input row and the row-filtered rows of one tile (a few
// hundred kilobytes for a band; nothing stays allocated between calls).
struct Scratch {
  std::vector<float> pad;
  std::vector<float> rows;
  std::vector<float> blurred;
  std::vector<const float*> taps;
};

// Calls `emit(y, x, values, count)` with the blurred values of rows [y0, y1) of `grey`, tile by
// tile, as cv::GaussianBlur(float copy, BORDER_REPLICATE | BORDER_ISOLATED) computes them.
template <typename Emit>
void BlurTiles(const cv::Mat& grey, int y0, int y1, const Kernel& kernel, const Tails& tails,
               Emit&& emit) {
  const int n = grey.rows;
  const int width = grey.cols;
  const int r = kernel.radius;
  const int size = 2 * r + 1;
  const int j0 = std::max(0, y0 - r);
  const int j1 = std::min(n, y1 + r);
  Scratch s;
  const bool wide = Wide();
  s.pad.resize(static_cast<std::size_t>(kTile + 2 * r));
  s.rows.resize(static_cast<std::size_t>(j1 - j0) * kTile);
  s.blurred.resize(kTile);
  s.taps.resize(static_cast<std::size_t>(size));
  const int vectorEnd = width - width % 8;
  for (int x0 = 0; x0 < width; x0 += kTile) {
    const int count = std::min(kTile, width - x0);
    const int padCount = count + 2 * r;
    for (int j = j0; j < j1; ++j) {
      const std::uint8_t* src = grey.ptr<std::uint8_t>(j);
      float* pad = s.pad.data();
      // Input columns x0 - r .. x0 + count + r - 1, replicated beyond the picture.
      const int first = x0 - r;
      int i = 0;
      for (; i < padCount && first + i < 0; ++i) pad[i] = src[0];
      const int inside = std::min(padCount, width - first);
      if (i < inside) ToFloats(src + first + i, pad + i, inside - i);
      i = std::max(i, inside);
      for (; i < padCount; ++i) pad[i] = src[width - 1];
      RowPass(pad, s.rows.data() + static_cast<std::size_t>(j - j0) * kTile, count, x0, vectorEnd,
              kernel, tails.row, wide);
    }
    for (int y = y0; y < y1; ++y) {
      for (int d = 0; d < size; ++d) {
        const int j = std::clamp(y - r + d, 0, n - 1);
        s.taps[static_cast<std::size_t>(d)] =
            s.rows.data() + static_cast<std::size_t>(j - j0) * kTile;
      }
      ColumnPass(s.taps.data(), s.blurred.data(), count, x0, width, kernel, tails, wide);
      emit(y, x0, s.blurred.data(), count);
    }
  }
}

#endif  // VIDORA_TILED_THRESHOLD

Kernel MakeKernel(int blockSize) {
  const cv::Mat taps = cv::getGaussianKernel(blockSize, 0, CV_32F);
  Kernel kernel;
  kernel.radius = blockSize / 2;
  kernel.taps.assign(taps.ptr<float>(), taps.ptr<float>() + blockSize);
  return kernel;
}

#if VIDORA_TILED_THRESHOLD
// Pictures that take every path of OpenCV's filter: random values, flat areas and steps, and
// widths that leave 1 to 15 columns after the last group of 16, and 1 to 7 after the last 8.
std::vector<cv::Mat> ProbePictures(int blockSize) {
  std::mt19937 random(20261216);
  std::vector<cv::Mat> pictures;
  const int heights[] = {2 * blockSize + 7, std::max(2, blockSize / 2), 3};
  const int widths[] = {16 * 9 + 13, 16 * 6 + 7, 16 * 4 + 10, 5, blockSize + 3};
  for (int h : heights) {
    for (int w : widths) {
      cv::Mat picture(h, w, CV_8UC1);
      for (int y = 0; y < h; ++y) {
        std::uint8_t* row = picture.ptr<std::uint8_t>(y);
        for (int x = 0; x < w; ++x) {
          const int area = (x / 11 + y / 7) % 4;
          const int value = area == 0   ? 250
                            : area == 1 ? static_cast<int>(random() % 256)
                            : area == 2 ? (x % 23 < 3 ? 20 : 200)
                                        : static_cast<int>(random() % 40) + 180;
          row[x] = static_cast<std::uint8_t>(value);
        }
      }
      pictures.push_back(picture);
    }
  }
  return pictures;
}

bool MatchesOpenCv(const std::vector<cv::Mat>& pictures, int blockSize, const Kernel& kernel,
                   const Tails& tails) {
  for (const cv::Mat& picture : pictures) {
    cv::Mat floats, expected;
    picture.convertTo(floats, CV_32F);
    cv::GaussianBlur(floats, expected, cv::Size(blockSize, blockSize), 0, 0,
                     cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
    bool same = true;
    BlurTiles(picture, 0, picture.rows, kernel, tails,
              [&](int y, int x, const float* values, int count) {
                // Bit patterns, not values: a differently rounded sum must not pass as equal.
                same = same && std::memcmp(values, expected.ptr<float>(y) + x,
                                           sizeof(float) * static_cast<std::size_t>(count)) == 0;
              });
    if (!same) return false;
  }
  return true;
}

#endif  // VIDORA_TILED_THRESHOLD

struct Decision {
  bool fast = false;
  Tails tails;
  Kernel kernel;
};

const Decision& DecisionFor(int blockSize) {
  static std::mutex lock;
  static std::map<int, Decision> decisions;
  std::lock_guard guard(lock);
  auto found = decisions.find(blockSize);
  if (found != decisions.end()) return found->second;
  Decision decision;
  decision.kernel = MakeKernel(blockSize);
#if VIDORA_TILED_THRESHOLD
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    const std::vector<cv::Mat> pictures = ProbePictures(blockSize);
    for (int candidate = 0; candidate < 8 && !decision.fast; ++candidate) {
      // Fused tails first: a compiler that may contract does so where FMA is available.
      const Tails tails{(candidate & 1) == 0, (candidate & 2) == 0, (candidate & 4) == 0};
      if (MatchesOpenCv(pictures, blockSize, decision.kernel, tails)) {
        decision.fast = true;
        decision.tails = tails;
      }
    }
  }
#endif
  if (decision.fast) {
    VLOG(Capture, Info) << "adaptive threshold, block " << blockSize
                        << ": tiled pass (matches OpenCV; fused tails: row " << decision.tails.row
                        << ", column " << decision.tails.column << ", scalar "
                        << decision.tails.scalar << ")";
  } else {
    VLOG(Capture, Info) << "adaptive threshold, block " << blockSize
                        << ": OpenCV's own blur (the tiled pass does not match it here)";
  }
  return decisions.emplace(blockSize, std::move(decision)).first->second;
}

}  // namespace

void GaussianThresholdRowsOpenCv(const cv::Mat& grey, int rowOffset, int blockSize, double offset,
                                 cv::Mat& out) {
  cv::Mat floats, mean;
  grey.convertTo(floats, CV_32F);
  cv::GaussianBlur(floats, floats, cv::Size(blockSize, blockSize), 0, 0,
                   cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  floats.rowRange(rowOffset, rowOffset + out.rows).convertTo(mean, CV_8U);
  const int idelta = static_cast<int>(std::ceil(offset));
  std::array<std::uint8_t, 768> tab{};
  for (int i = 0; i < 768; ++i) tab[i] = static_cast<std::uint8_t>(i - 255 > -idelta ? 255 : 0);
  for (int y = 0; y < out.rows; ++y) {
    const std::uint8_t* s = grey.ptr<std::uint8_t>(y + rowOffset);
    const std::uint8_t* m = mean.ptr<std::uint8_t>(y);
    std::uint8_t* d = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < out.cols; ++x) d[x] = tab[s[x] - m[x] + 255];
  }
}

bool GaussianThresholdIsFast(int blockSize) { return DecisionFor(blockSize).fast; }

void GaussianThresholdRows(const cv::Mat& grey, int rowOffset, int blockSize, double offset,
                           cv::Mat& out) {
  const Decision& decision = DecisionFor(blockSize);
  // OpenCV shortens the kernel along a side of length 1.
  if (!decision.fast || grey.rows < 2 || grey.cols < 2) {
    GaussianThresholdRowsOpenCv(grey, rowOffset, blockSize, offset, out);
    return;
  }
#if VIDORA_TILED_THRESHOLD
  const int idelta = static_cast<int>(std::ceil(offset));
  BlurTiles(grey, rowOffset, rowOffset + out.rows, decision.kernel, decision.tails,
            [&](int y, int x, const float* values, int count) {
              MaskPass(values, grey.ptr<std::uint8_t>(y) + x,
                       out.ptr<std::uint8_t>(y - rowOffset) + x, count, idelta);
            });
#endif
}

}  // namespace core
