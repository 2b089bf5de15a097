// Picture operations of the live preview.
#include "camera/preview_pictures.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/PublisherSet.h"
#include "preview_images.h"

namespace camera::preview {

namespace {

// The publishers' grey levels of one row: whole vectors first, the publishers' own sums on the
// tail (the same integer sums either way).
void GrayRow(const std::uint8_t* bgr, int width, std::uint8_t* levels) {
  int x = 0;
#if CV_SIMD
  const int lanes = cv::v_uint8::nlanes;
  const cv::v_uint16 wb = cv::vx_setall_u16(28), wg = cv::vx_setall_u16(151),
                     wr = cv::vx_setall_u16(77);
  for (; x + lanes <= width; x += lanes) {
    cv::v_uint8 b, g, r;
    cv::v_load_deinterleave(bgr + 3 * x, b, g, r);
    cv::v_uint16 b0, b1, g0, g1, r0, r1;
    cv::v_expand(b, b0, b1);
    cv::v_expand(g, g0, g1);
    cv::v_expand(r, r0, r1);
    // The weights sum to 256: at most 255 * 256, which fits 16 bits.
    const cv::v_uint16 gray0 =
        (cv::v_mul_wrap(b0, wb) + cv::v_mul_wrap(g0, wg) + cv::v_mul_wrap(r0, wr)) >> 8;
    const cv::v_uint16 gray1 =
        (cv::v_mul_wrap(b1, wb) + cv::v_mul_wrap(g1, wg) + cv::v_mul_wrap(r1, wr)) >> 8;
    cv::v_store(levels + x, cv::v_pack(gray0, gray1));
  }
#endif
  core::GrayLevels(bgr + 3 * x, width - x, levels + x);
}

#if CV_SIMD128
// Sixteen pixels of the lightness lift, the same results as the per-pixel table path below:
// only the (largest, smallest) entry is looked up, a pixel at a time. The thirtieth of a
// channel, (60 d + span) / (2 span) rounded down, is taken in float as d * 30 / span + 1 / 2
// plus a little: the true quotient is an integer or at least 1 / 510 short of the next one,
// while the float error stays below 1e-5. Thirtieth times step is below 2^24 and exact in
// float, so the rounding shift is too.
void LiftSixteen(const std::uint32_t* table, std::uint8_t* pixels) {
  cv::v_uint8x16 b, g, r;
  cv::v_load_deinterleave(pixels, b, g, r);
  const cv::v_uint8x16 high = cv::v_max(cv::v_max(b, g), r), low = cv::v_min(cv::v_min(b, g), r);
  alignas(16) std::uint8_t highs[16], lows[16];
  cv::v_store_aligned(highs, high);
  cv::v_store_aligned(lows, low);
  alignas(16) std::uint32_t entries[16];
  for (int i = 0; i < 16; ++i) entries[i] = table[highs[i] << 8 | lows[i]];

  // Four lanes of 32 bits from each quarter of a byte vector.
  auto quarters = [](const cv::v_uint8x16& v, cv::v_float32x4(&out)[4]) {
    cv::v_uint16x8 lo, hi;
    cv::v_expand(v, lo, hi);
    cv::v_uint32x4 q0, q1, q2, q3;
    cv::v_expand(lo, q0, q1);
    cv::v_expand(hi, q2, q3);
    out[0] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(q0));
    out[1] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(q1));
    out[2] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(q2));
    out[3] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(q3));
  };
  cv::v_float32x4 spans[4], places[3][4];
  quarters(high - low, spans);
  quarters(b - low, places[0]);
  quarters(g - low, places[1]);
  quarters(r - low, places[2]);

  const cv::v_float32x4 one = cv::v_setall_f32(1.0f), thirty = cv::v_setall_f32(30.0f);
  const cv::v_float32x4 halfAndALittle = cv::v_setall_f32(0.5f + 1e-4f);
  const cv::v_float32x4 half = cv::v_setall_f32(0.5f);
  const cv::v_float32x4 perStep = cv::v_setall_f32(1.0f / 32768.0f);
  const cv::v_uint32x4 byte = cv::v_setall_u32(255);
  cv::v_int32x4 lifted[3][4];
  for (int q = 0; q < 4; ++q) {
    const cv::v_uint32x4 entry = cv::v_load_aligned(entries + 4 * q);
    const cv::v_int32x4 bottom = cv::v_reinterpret_as_s32(entry & byte);
    const cv::v_float32x4 step = cv::v_cvt_f32(cv::v_reinterpret_as_s32(entry >> 8)) * perStep;
    // A grey pixel (span 0) has every channel at its bottom: d is 0 there.
    const cv::v_float32x4 perLevel = thirty / cv::v_max(spans[q], one);
    for (int c = 0; c < 3; ++c) {
      const cv::v_float32x4 place =
          cv::v_cvt_f32(cv::v_trunc(places[c][q] * perLevel + halfAndALittle));
      lifted[c][q] = bottom + cv::v_trunc(place * step + half);
    }
  }
  auto bytes = [](const cv::v_int32x4(&v)[4]) {
    return cv::v_pack_u(cv::v_pack(v[0], v[1]), cv::v_pack(v[2], v[3]));
  };
  cv::v_store_interleave(pixels, bytes(lifted[0]), bytes(lifted[1]), bytes(lifted[2]));
}
#endif

#if CV_SIMD128 && CV_SSE2 && defined(__GNUC__)
#define VIDORA_LIFT_AVX2 1
// The same sixteen pixels with eight float lanes where the processor has them (the float work is
// most of the lift), the entries gathered by the processor; the same operations, so the same
// bytes.
// Byte shuffles between sixteen BGR pixels (three vectors) and their three channels: mask i of
// part p picks, for each byte of the result, the byte of the other side it comes from, or none.
struct ChannelMasks {
  alignas(16) std::int8_t split[3][3][16];  // [channel][part]: channel bytes from a part
  alignas(16) std::int8_t join[3][3][16];   // [part][channel]: part bytes from a channel
};
constexpr ChannelMasks MakeChannelMasks() {
  ChannelMasks m{};
  for (int c = 0; c < 3; ++c) {
    for (int part = 0; part < 3; ++part) {
      for (int i = 0; i < 16; ++i) {
        const int from = 3 * i + c;  // pixel i's channel c among the 48 bytes
        m.split[c][part][i] = static_cast<std::int8_t>(from / 16 == part ? from % 16 : -1);
        const int at = 16 * part + i;  // byte of this part among the 48
        m.join[part][c][i] = static_cast<std::int8_t>(at % 3 == c ? at / 3 : -1);
      }
    }
  }
  return m;
}
constexpr ChannelMasks kChannelMasks = MakeChannelMasks();

__attribute__((target("avx2"))) inline __m128i Mask(const std::int8_t (&mask)[16]) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
}

__attribute__((target("avx2"))) void SplitChannels(const std::uint8_t* pixels, __m128i (&out)[3]) {
  __m128i parts[3];
  for (int p = 0; p < 3; ++p)
    parts[p] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 16 * p));
  for (int c = 0; c < 3; ++c) {
    out[c] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(parts[0], Mask(kChannelMasks.split[c][0])),
                                       _mm_shuffle_epi8(parts[1], Mask(kChannelMasks.split[c][1]))),
                          _mm_shuffle_epi8(parts[2], Mask(kChannelMasks.split[c][2])));
  }
}

__attribute__((target("avx2"))) void JoinChannels(const __m128i (&channels)[3],
                                                  std::uint8_t* pixels) {
  for (int p = 0; p < 3; ++p) {
    const __m128i part =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(channels[0], Mask(kChannelMasks.join[p][0])),
                                  _mm_shuffle_epi8(channels[1], Mask(kChannelMasks.join[p][1]))),
                     _mm_shuffle_epi8(channels[2], Mask(kChannelMasks.join[p][2])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 16 * p), part);
  }
}

__attribute__((target("avx2"))) void LiftSixteenAvx2(const std::uint32_t* table,
                                                     std::uint8_t* pixels) {
  __m128i channels[3];
  SplitChannels(pixels, channels);
  const __m128i high = _mm_max_epu8(_mm_max_epu8(channels[0], channels[1]), channels[2]);
  const __m128i low = _mm_min_epu8(_mm_min_epu8(channels[0], channels[1]), channels[2]);
  const __m256 one = _mm256_set1_ps(1.0f), thirty = _mm256_set1_ps(30.0f);
  const __m256 halfAndALittle = _mm256_set1_ps(0.5f + 1e-4f), half = _mm256_set1_ps(0.5f);
  const __m256 perStep = _mm256_set1_ps(1.0f / 32768.0f);
  const __m256i byte = _mm256_set1_epi32(255);
  __m256i lifted[3][2];
  for (int h = 0; h < 2; ++h) {
    const __m256i high32 = _mm256_cvtepu8_epi32(h == 0 ? high : _mm_srli_si128(high, 8));
    const __m256i low32 = _mm256_cvtepu8_epi32(h == 0 ? low : _mm_srli_si128(low, 8));
    const __m256i entry =
        _mm256_i32gather_epi32(reinterpret_cast<const int*>(table),
                               _mm256_or_si256(_mm256_slli_epi32(high32, 8), low32), 4);
    const __m256i bottom = _mm256_and_si256(entry, byte);
    const __m256 step = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(entry, 8)), perStep);
    const __m256 span = _mm256_cvtepi32_ps(_mm256_sub_epi32(high32, low32));
    const __m256 perLevel = _mm256_div_ps(thirty, _mm256_max_ps(span, one));
    for (int c = 0; c < 3; ++c) {
      const __m256i level =
          _mm256_cvtepu8_epi32(h == 0 ? channels[c] : _mm_srli_si128(channels[c], 8));
      const __m256 d = _mm256_cvtepi32_ps(_mm256_sub_epi32(level, low32));
      const __m256 place = _mm256_cvtepi32_ps(
          _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(d, perLevel), halfAndALittle)));
      lifted[c][h] = _mm256_add_epi32(
          bottom, _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(place, step), half)));
    }
  }
  __m128i out[3];
  for (int c = 0; c < 3; ++c) {
    // The packs work within each half of the register: put the four quarters back in order.
    const __m256i words =
        _mm256_permute4x64_epi64(_mm256_packs_epi32(lifted[c][0], lifted[c][1]), 0xD8);
    out[c] = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
  }
  JoinChannels(out, pixels);
}
#endif

}  // namespace

SharpenKernel SharpenKernelOf(int kind) {
  static constexpr SharpenKernel kKernels[] = {{5, -1},     {4.6, -0.9}, {4.2, -0.8}, {3.8, -0.7},
                                               {3.4, -0.6}, {3, -0.5},   {9, -2}};
  return kKernels[std::clamp(kind, 0, 6)];
}

void Sharpener::Apply(cv::Mat& picture, int kind, int diameter, double sigma) {
  if (picture.empty()) return;
  const SharpenKernel k = SharpenKernelOf(kind);
  const cv::Matx33f kernel(0, static_cast<float>(k.neighbour), 0,  //
                           static_cast<float>(k.neighbour), static_cast<float>(k.centre),
                           static_cast<float>(k.neighbour),  //
                           0, static_cast<float>(k.neighbour), 0);
  if (work_.size() != picture.size() || work_.type() != picture.type()) {
    work_.create(picture.size(), picture.type());
  }
  cv::filter2D(picture, work_, -1, kernel);
  // The bilateral filter cannot work in place.
  cv::bilateralFilter(work_, picture, diameter, sigma, sigma);
}

void LightnessLift::Apply(cv::Mat& bgr, double factor) {
  if (bgr.empty() || bgr.type() != CV_8UC3) return;
  if (factor != factor_ || table_.empty()) {
    // One pixel per (largest, smallest) pair, red largest and blue = green smallest: its hue is
    // 0, so the way back puts the lifted largest channel into red and the smallest into blue.
    cv::Mat pairs(1, 256 * 257 / 2, CV_8UC3);
    int i = 0;
    for (int high = 0; high < 256; ++high) {
      for (int low = 0; low <= high; ++low, ++i) {
        const auto l = static_cast<std::uint8_t>(low);
        pairs.at<cv::Vec3b>(0, i) = {l, l, static_cast<std::uint8_t>(high)};
      }
    }
    cv::Mat hls;
    cv::cvtColor(pairs, hls, cv::COLOR_BGR2HLS);
    std::array<std::uint8_t, 256> lifted{};
    for (int v = 0; v < 256; ++v) lifted[v] = cv::saturate_cast<std::uint8_t>(v * factor);
    for (int p = 0; p < hls.cols; ++p) {
      std::uint8_t& l = hls.at<cv::Vec3b>(0, p)[1];
      l = lifted[l];
    }
    cv::cvtColor(hls, pairs, cv::COLOR_HLS2BGR);
    table_.assign(256 * 256, 0);
    i = 0;
    for (int high = 0; high < 256; ++high) {
      for (int low = 0; low <= high; ++low, ++i) {
        const cv::Vec3b out = pairs.at<cv::Vec3b>(0, i);
        const int bottom = std::min(out[0], out[2]);
        const int span = std::max(out[0], out[2]) - bottom;
        // Per 1/30 of the span, rounded so that 30 of them give exactly the lifted largest
        // channel.
        const auto step = static_cast<std::uint32_t>((span * 32768 + 15) / 30);
        table_[high * 256 + low] = step << 8 | static_cast<std::uint32_t>(bottom);
      }
    }
    factor_ = factor;
  }
  // The middle channel's place between the other two, in the thirtieths of a 60-degree hue
  // sector that the 8-bit hue keeps (2-degree steps).
  static const std::vector<std::uint8_t> kThirtieths = [] {
    std::vector<std::uint8_t> table(256 * 256, 0);
    for (int span = 1; span < 256; ++span) {
      for (int place = 0; place <= span; ++place) {
        table[span * 256 + place] = static_cast<std::uint8_t>((60 * place + span) / (2 * span));
      }
    }
    return table;
  }();
  const std::uint32_t* table = table_.data();
  const std::uint8_t* thirtieths = kThirtieths.data();
#if VIDORA_LIFT_AVX2
  static const bool kAvx2 = __builtin_cpu_supports("avx2");
#endif
  for (int y = 0; y < bgr.rows; ++y) {
    std::uint8_t* row = bgr.ptr<std::uint8_t>(y);
    int x = 0;
#if VIDORA_LIFT_AVX2
    if (kAvx2 && eightLanes_) {
      for (; x + 16 <= bgr.cols; x += 16) LiftSixteenAvx2(table, row + 3 * x);
    }
#endif
#if CV_SIMD128
    for (; x + 16 <= bgr.cols; x += 16) LiftSixteen(table, row + 3 * x);
#endif
    for (std::uint8_t* p = row + 3 * x; x < bgr.cols; ++x, p += 3) {
      const std::uint32_t b = p[0], g = p[1], r = p[2];
      const std::uint32_t high = std::max({b, g, r}), low = std::min({b, g, r});
      const std::uint32_t entry = table[high << 8 | low];
      const std::uint32_t bottom = entry & 255, step = entry >> 8;
      const std::uint8_t* place = thirtieths + ((high - low) << 8);
      p[0] = static_cast<std::uint8_t>(bottom + ((place[b - low] * step + 16384) >> 15));
      p[1] = static_cast<std::uint8_t>(bottom + ((place[g - low] * step + 16384) >> 15));
      p[2] = static_cast<std::uint8_t>(bottom + ((place[r - low] * step + 16384) >> 15));
    }
  }
}

void LiftLightness(cv::Mat& bgr, double factor) {
  LightnessLift lift;
  lift.Apply(bgr, factor);
}

bool GrayPreviews::Make(const cv::Mat& colour, OVGHandle binarizer, cv::Mat& gray,
                        cv::Mat& blackWhite) {
  CV_Assert(colour.type() == CV_8UC3 && gray.size() == colour.size() &&
            blackWhite.size() == colour.size() && gray.type() == CV_8UC3 &&
            blackWhite.type() == CV_8UC3);
  levels_.create(colour.size(), CV_8UC1);
  for (int y = 0; y < colour.rows; ++y) GrayRow(colour.ptr(y), colour.cols, levels_.ptr(y));
  // Into the given buffers: both have the right size and type, so nothing is reallocated.
  cv::cvtColor(levels_, gray, cv::COLOR_GRAY2BGR);
  WrappedImage image(levels_, kOVGLayoutGray);
  const bool binarized =
      image.Get() != 0 && binarizer != 0 && OVGraphicFastBinarizeImage(binarizer, image.Get()) == 0;
  cv::cvtColor(levels_, blackWhite, cv::COLOR_GRAY2BGR);
  return binarized;
}

double LightnessFactor(int brightnessTarget) { return 1.5 - 0.1 * (14 - brightnessTarget); }

void DimForStandby(cv::Mat& bgr) {
  if (bgr.empty() || bgr.type() != CV_8UC3) return;
  cv::Mat yuv;
  cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
  for (int y = 0; y < yuv.rows; ++y) {
    std::uint8_t* row = yuv.ptr<std::uint8_t>(y);
    for (int x = 0; x < yuv.cols; ++x) row[3 * x] = row[3 * x] > 150 ? row[3 * x] - 150 : 0;
  }
  cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR);
}

bool StandbyOverlay::Draw(cv::Mat& bgr) {
  if (!loaded_) {
    loaded_ = true;
    cv::Mat picture = cv::imread(file_.string(), cv::IMREAD_UNCHANGED);
    if (!picture.empty() && picture.depth() == CV_8U) {
      if (picture.channels() == 4) {
        picture_ = picture;
      } else if (picture.channels() == 3) {
        cv::cvtColor(picture, picture_, cv::COLOR_BGR2BGRA);
      } else if (picture.channels() == 1) {
        cv::cvtColor(picture, picture_, cv::COLOR_GRAY2BGRA);
      }
    }
  }
  if (picture_.empty() || bgr.empty() || bgr.type() != CV_8UC3) return false;
  // Centred; a picture larger than the preview is cut at the preview's edges.
  const int offsetX = (bgr.cols - picture_.cols) / 2;
  const int offsetY = (bgr.rows - picture_.rows) / 2;
  const cv::Rect target =
      cv::Rect(offsetX, offsetY, picture_.cols, picture_.rows) & cv::Rect(0, 0, bgr.cols, bgr.rows);
  cv::Mat blended = bgr.clone();
  for (int y = target.y; y < target.y + target.height; ++y) {
    const cv::Vec4b* src = picture_.ptr<cv::Vec4b>(y - offsetY);
    cv::Vec3b* dst = blended.ptr<cv::Vec3b>(y);
    for (int x = target.x; x < target.x + target.width; ++x) {
      const cv::Vec4b& p = src[x - offsetX];
      const int a = p[3];
      for (int c = 0; c < 3; ++c)
        dst[x][c] = static_cast<std::uint8_t>((p[c] * a + dst[x][c] * (255 - a)) / 255);
    }
  }
  blended.copyTo(bgr);
  return true;
}

double NullObjectResolution(const Corners& c) {
  const double dist1 = cv::norm(c[0] - c[1]);
  const double dist2 = cv::norm(c[0] - c[3]);
  return std::max(dist1, dist2) / 8.9 * 2.54 * 4;
}

bool HasNullObjectShape(const Corners& c) {
  const double top = cv::norm(c[1] - c[0]);
  const double side = cv::norm(c[1] - c[2]);
  const double longer = std::max(top, side);
  const double shorter = std::min(top, side);
  if (longer <= 0) return false;
  const double ratio = shorter / longer;
  return ratio >= 0.34 && ratio <= 0.46 && longer >= 17 && longer <= 339 && shorter >= 17 &&
         shorter <= 149;
}

bool SpansEnough(const Corners& c) {
  const int across = std::max(std::abs(c[0].x - c[1].x), std::abs(c[3].x - c[2].x));
  const int down = std::max(std::abs(c[0].y - c[3].y), std::abs(c[1].y - c[2].y));
  return across >= 20 && down >= 20;
}

void DrawAutoSelection(cv::Mat& large, const Corners& corners, const std::array<int, 4>& valid) {
  static const cv::Scalar kGreen(17, 205, 17), kGrey(100, 100, 100), kRed(59, 26, 237);
  Corners doubled;
  for (int i = 0; i < 4; ++i) doubled[i] = corners[i] * 2;
  for (int i = 0; i < 4; ++i) {
    const cv::Point p = doubled[i];
    const bool ok = valid[i] != 0;
    for (const cv::Point& neighbour : {doubled[(i + 1) % 4], doubled[(i + 3) % 4]}) {
      const cv::Point end = p + (neighbour - p) / 3;
      cv::line(large, p, end, ok ? kGreen : kGrey, 8, cv::LINE_AA);
    }
    cv::circle(large, p, 12, ok ? kGreen : kRed, 8);
  }
}

}  // namespace camera::preview
