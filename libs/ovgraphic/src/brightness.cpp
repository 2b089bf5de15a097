// Exposure and gain register values per brightness step, and the brightness correction that
// evens out the camera's light fall-off and spreads the picture to a white level.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "avx2_bytes.h"
#include "camera_geometry.h"
#include "gain_multiply.h"
#include "handle_table.h"
#include "image_object.h"
#include "large_picture.h"
#include "otsu.h"
#include "ovgraphic/ovgraphic.h"
#include "spread_both.h"

namespace ovgraphic {
namespace {

constexpr int kMaxStep = 60;
constexpr int kExposureSteps = 20;  // above this step the gain rises instead of the exposure
constexpr int kMinExposure = 100;

// Light model of the camera head, in millimetres of the document area: room light, the head's
// LED above a point 40 mm towards the top of the area (a point source at head height, falling
// off with the cube of the cosine), the two strips of the LED board at a third of the width,
// and what the sensor's shading correction leaves of the lens's fall-off.
constexpr double kHeadHeightMm = 420.0;
constexpr double kAmbientShare = 0.45;
constexpr double kLedShare = 0.55;
constexpr double kPrimeLedShare = 0.8;
constexpr double kBoardShare = 0.25;
constexpr double kResidualFalloff = 0.04;

bool ValidModel(int model) { return model >= 7750 && model <= 7758; }

double PointSource(double dx, double dy) {
  const double h2 = kHeadHeightMm * kHeadHeightMm;
  return std::pow(h2 / (h2 + dx * dx + dy * dy), 1.5);
}

struct LightSetting {
  int model = 7750;
  bool led = true;
  bool prime = false;
  bool board = false;
  bool operator==(const LightSetting&) const = default;
};

struct Correction {
  std::mutex mutex;
  cv::Size size;
  int spreadFactor = 0;
  LightSetting light;
  bool matrixReady = false;
  cv::Mat gain;  // CV_32F, size `size`: factor per pixel
  // The gain scaled to the last picture size that differed from `size` (the preview corrects
  // pictures of another size than the one it was made for, frame after frame).
  cv::Mat scaledGain;
};

HandleTable<Correction>& Corrections() {
  static HandleTable<Correction> table;
  return table;
}

void BuildMatrix(Correction& c, const LightSetting& light) {
  const bool landscape = IsLandscapeSensorModel(light.model);
  const double areaW = landscape ? 460.0 : 230.0;
  const double areaH = 325.0;
  const double ledShare = light.prime ? kPrimeLedShare : kLedShare;
  // The illumination is built in the gain's own buffer and turned into the gain in place: a
  // full frame's map is tens of megabytes, and a second one would only be there for a moment.
  MakeLargePicture(c.gain, c.size, CV_32F);
  c.scaledGain.release();
  cv::Mat1f illumination = c.gain;
  cv::parallel_for_(cv::Range(0, c.size.height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      for (int x = 0; x < c.size.width; ++x) {
        const double u = (x + 0.5) / c.size.width - 0.5;
        const double v = (y + 0.5) / c.size.height - 0.5;
        const double mx = u * areaW, my = v * areaH;
        double l = kAmbientShare;
        if (light.led) l += ledShare * PointSource(mx, my + 40.0);
        if (light.led && light.board)
          l += kBoardShare * (PointSource(mx + areaW / 3, my) + PointSource(mx - areaW / 3, my));
        l *= 1 - kResidualFalloff * (u * u + v * v) * 2;
        illumination(y, x) = static_cast<float>(l);
      }
    }
  });
  const double centre = illumination(c.size.height / 2, c.size.width / 2);
  // The gain brings every point up to the light at the centre.
  cv::divide(centre, illumination, c.gain, 1.0, CV_32F);
  c.light = light;
  c.matrixReady = true;
}

// Paper white: the level below which 99.5 % of the grey pixels lie, at least 16.
int PaperWhite(const ImageObject& image) {
  const cv::Mat view = image.View();
  Histogram256 histogram{};
  if (image.layout != kOVGLayoutBayer && image.Channels() == 3) {
    // Grey a stripe at a time: it is only counted, and a whole grey picture is a fresh buffer.
    // The stripes are counted on the worker threads, each into counts of its own.
    constexpr int kStripeRows = 16;
    std::mutex merge;
    cv::parallel_for_(cv::Range(0, (view.rows + kStripeRows - 1) / kStripeRows),
                      [&](const cv::Range& stripes) {
                        cv::Mat gray;
                        Histogram256 counted{};
                        for (int s = stripes.start; s < stripes.end; ++s) {
                          const int top = s * kStripeRows;
                          cv::cvtColor(view.rowRange(top, std::min(view.rows, top + kStripeRows)),
                                       gray, cv::COLOR_BGR2GRAY);
                          const Histogram256 stripe = CountLevels(gray);
                          for (int v = 0; v < 256; ++v) counted[v] += stripe[v];
                        }
                        std::lock_guard lock(merge);
                        for (int v = 0; v < 256; ++v) histogram[v] += counted[v];
                      });
  } else {
    histogram = CountLevels(GrayOf(image));
  }
  const double limit = 0.005 * static_cast<double>(view.total());
  int white = 255;
  for (double above = 0; white > 0; --white) {
    above += histogram[white];
    if (above > limit) break;
  }
  return std::max(white, 16);
}

// Stretches the paper white to `whiteLevel`, the darkest spread-factor percent of the range
// below it clipped to black.
void SpreadTable(int spreadFactor, int whiteLevel, int white, uint8_t (&table)[256]) {
  const double black = white * spreadFactor / 100.0;
  for (int v = 0; v < 256; ++v)
    table[v] = cv::saturate_cast<uint8_t>((v - black) * whiteLevel / (white - black));
}

void Spread(const Correction& c, const cv::Mat& source, cv::Mat target, int whiteLevel, int white) {
  uint8_t table[256];
  SpreadTable(c.spreadFactor, whiteLevel, white, table);
  cv::LUT(source, cv::Mat(1, 256, CV_8U, table), target);
}

// A spread table is a straight line rounded and clipped to 0..255: whole vectors of samples go
// through the line in float. A line stands in for its table only when it gives every entry of
// the table exactly, which the very code that spreads the rows checks on the 256 levels.
struct SpreadLine {
  float scale = 0;
  float offset = 0;
};

SpreadLine LineOf(int spreadFactor, int whiteLevel, int white) {
  const double black = white * spreadFactor / 100.0;
  const double scale = whiteLevel / (white - black);
  return {static_cast<float>(scale), static_cast<float>(-black * scale)};
}

// Samples [0, n) of a row through both lines, whole vectors only: into `copy` by the first, in
// place by the second. Answers the samples done.
using LineRow = int (*)(uint8_t* samples, uint8_t* copy, int n, const SpreadLine& toCopy,
                        const SpreadLine& inPlace);

#if CV_SIMD128
int LinesFourLanes(uint8_t* samples, uint8_t* copy, int n, const SpreadLine& toCopy,
                   const SpreadLine& inPlace) {
  const cv::v_float32x4 copyScale = cv::v_setall_f32(toCopy.scale);
  const cv::v_float32x4 copyOffset = cv::v_setall_f32(toCopy.offset);
  const cv::v_float32x4 ownScale = cv::v_setall_f32(inPlace.scale);
  const cv::v_float32x4 ownOffset = cv::v_setall_f32(inPlace.offset);
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    cv::v_uint16x8 lo, hi;
    cv::v_expand(cv::v_load(samples + x), lo, hi);
    cv::v_uint32x4 q[4];
    cv::v_expand(lo, q[0], q[1]);
    cv::v_expand(hi, q[2], q[3]);
    cv::v_int32x4 a[4], b[4];
    for (int i = 0; i < 4; ++i) {
      const cv::v_float32x4 v = cv::v_cvt_f32(cv::v_reinterpret_as_s32(q[i]));
      // Rounded to the nearest and packed with saturation, as saturate_cast does.
      a[i] = cv::v_round(v * copyScale + copyOffset);
      b[i] = cv::v_round(v * ownScale + ownOffset);
    }
    cv::v_store(copy + x, cv::v_pack_u(cv::v_pack(a[0], a[1]), cv::v_pack(a[2], a[3])));
    cv::v_store(samples + x, cv::v_pack_u(cv::v_pack(b[0], b[1]), cv::v_pack(b[2], b[3])));
  }
  return x;
}
#endif

#if CV_SIMD128 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VIDORA_SPREAD_AVX2 1
__attribute__((target("avx2"))) int LinesEightLanes(uint8_t* samples, uint8_t* copy, int n,
                                                    const SpreadLine& toCopy,
                                                    const SpreadLine& inPlace) {
  const __m256 copyScale = _mm256_set1_ps(toCopy.scale);
  const __m256 copyOffset = _mm256_set1_ps(toCopy.offset);
  const __m256 ownScale = _mm256_set1_ps(inPlace.scale);
  const __m256 ownOffset = _mm256_set1_ps(inPlace.offset);
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + x));
    const __m256 lo = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(in));
    const __m256 hi = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(in, 8)));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(copy + x),
        PackedBytes(_mm256_cvtps_epi32(_mm256_add_ps(_mm256_mul_ps(lo, copyScale), copyOffset)),
                    _mm256_cvtps_epi32(_mm256_add_ps(_mm256_mul_ps(hi, copyScale), copyOffset))));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(samples + x),
        PackedBytes(_mm256_cvtps_epi32(_mm256_add_ps(_mm256_mul_ps(lo, ownScale), ownOffset)),
                    _mm256_cvtps_epi32(_mm256_add_ps(_mm256_mul_ps(hi, ownScale), ownOffset))));
  }
  return x;
}
#endif

// The row function for this processor, or none.
LineRow LinesForThisProcessor(bool eightLanes) {
#if VIDORA_SPREAD_AVX2
  static const bool kAvx2 = __builtin_cpu_supports("avx2");
  if (kAvx2 && eightLanes) return LinesEightLanes;
#endif
#if CV_SIMD128
  return LinesFourLanes;
#else
  (void)eightLanes;
  return nullptr;
#endif
}

// Each sample read once for both tables: the second pass over the picture costs as much as the
// look-up itself.
void SpreadTwice(const uint8_t (&toCopy)[256], const SpreadLine& copyLine,
                 const uint8_t (&inPlace)[256], const SpreadLine& inPlaceLine, cv::Mat& source,
                 cv::Mat& copy, bool eightLanes) {
  const int samples = source.cols * source.channels();
  LineRow lines = LinesForThisProcessor(eightLanes);
  if (lines != nullptr) {
    uint8_t levels[256], copied[256];
    for (int v = 0; v < 256; ++v) levels[v] = static_cast<uint8_t>(v);
    if (lines(levels, copied, 256, copyLine, inPlaceLine) != 256 ||
        std::memcmp(copied, toCopy, 256) != 0 || std::memcmp(levels, inPlace, 256) != 0)
      lines = nullptr;
  }
  for (int y = 0; y < source.rows; ++y) {
    uint8_t* s = source.ptr<uint8_t>(y);
    uint8_t* d = copy.ptr<uint8_t>(y);
    int x = lines != nullptr ? lines(s, d, samples, copyLine, inPlaceLine) : 0;
    for (; x < samples; ++x) {
      const uint8_t v = s[x];
      d[x] = toCopy[v];
      s[x] = inPlace[v];
    }
  }
}

// The spread works on colour and grey pictures, never on the raw mosaic.
bool Spreadable(const ImageObject& image) {
  return image.layout != kOVGLayoutBayer && (image.Channels() == 1 || image.Channels() == 3);
}

// A spread from one picture into another needs a target of the source's own shape.
int CheckSpreadPair(const ImageObject& from, const ImageObject& to) {
  if (!Spreadable(from)) return kOVGErrorFormat;
  if (to.layout != from.layout || to.Channels() != from.Channels() || to.width != from.width ||
      to.height != from.height)
    return kOVGErrorFormat;
  return kOVGOk;
}

template <class F>
int WithCorrection(uint32_t handle, F&& body) {
  return Guarded([&]() -> int {
    auto c = Corrections().Get(handle);
    if (!c) return kOVGErrorHandle;
    std::lock_guard lock(c->mutex);
    return body(*c);
  });
}

}  // namespace

void SpreadBoth(cv::Mat& source, cv::Mat& copy, int copyFactor, int ownFactor, int whiteLevel,
                int paperWhite, bool eightLanes) {
  CV_Assert(source.depth() == CV_8U && source.type() == copy.type() &&
            source.size() == copy.size() && source.data != copy.data);
  uint8_t toCopy[256], inPlace[256];
  SpreadTable(copyFactor, whiteLevel, paperWhite, toCopy);
  SpreadTable(ownFactor, whiteLevel, paperWhite, inPlace);
  SpreadTwice(toCopy, LineOf(copyFactor, whiteLevel, paperWhite), inPlace,
              LineOf(ownFactor, whiteLevel, paperWhite), source, copy, eightLanes);
}

}  // namespace ovgraphic

using ovgraphic::Correction;
using ovgraphic::WithCorrection;

extern "C" {

int OVGraphicBrightnessGetValue2(int* exposure, int model, int frequency, int /*reserved*/,
                                 int brightness) {
  if (exposure == nullptr || !ovgraphic::ValidModel(model)) return kOVGErrorArgument;
  if (frequency != 50 && frequency != 60) return kOVGErrorArgument;
  if (brightness < 0 || brightness > ovgraphic::kMaxStep) return kOVGErrorArgument;
  // Multiples of the power line's half period keep lamps from flickering through the picture.
  const int steps = std::min(brightness, ovgraphic::kExposureSteps);
  *exposure = std::max(ovgraphic::kMinExposure, 2 * frequency * steps);
  return kOVGOk;
}

int OVGraphicGainGetValue(int* gain, int model, int /*reserved*/, int brightness) {
  if (gain == nullptr || !ovgraphic::ValidModel(model)) return kOVGErrorArgument;
  if (brightness < 0 || brightness > ovgraphic::kMaxStep) return kOVGErrorArgument;
  // Fine gain in 1/64 (bits 0 to 6), a doubling stage in bit 10, digital gain 1 (bit 12).
  int fine = 64;
  if (brightness > ovgraphic::kExposureSteps)
    fine = static_cast<int>(std::lround(64.0 * brightness / ovgraphic::kExposureSteps));
  int value = 0x1000;
  if (fine > 127) {
    value |= 0x400;
    fine = (fine + 1) / 2;
  }
  *gain = value | std::min(fine, 127);
  return kOVGOk;
}

int OVGraphicBrightnessCorrectionCreate(OVGHandle* correction) {
  return ovgraphic::Guarded([&]() -> int {
    if (correction == nullptr) return kOVGErrorArgument;
    *correction = ovgraphic::Corrections().Add(std::make_shared<Correction>());
    return kOVGOk;
  });
}

int OVGraphicBrightnessCorrectionFree(OVGHandle correction) {
  return ovgraphic::Corrections().Remove(correction) ? kOVGOk : kOVGErrorHandle;
}

int OVGraphicBrightnessCorrectionSetSpreadFactor(OVGHandle correction, int factor) {
  return WithCorrection(correction, [&](Correction& c) -> int {
    if (factor < 0 || factor > 100) return kOVGErrorArgument;
    c.spreadFactor = factor;
    return kOVGOk;
  });
}

int OVGraphicBrightnessCorrectionInitCor(OVGHandle correction, int width, int height) {
  return WithCorrection(correction, [&](Correction& c) -> int {
    if (width < 1 || height < 1 || width > 65535 || height > 65535) return kOVGErrorArgument;
    c.size = cv::Size(width, height);
    c.matrixReady = false;
    return kOVGOk;
  });
}

int OVGraphicBrightnessCorrectionInitMatrix2(OVGHandle correction, int model, int ledOn,
                                             int primeLight, int boardType) {
  return WithCorrection(correction, [&](Correction& c) -> int {
    if (!ovgraphic::ValidModel(model)) return kOVGErrorArgument;
    if (c.size.area() == 0) return kOVGErrorNoResult;
    ovgraphic::LightSetting light{model, ledOn != 0, primeLight != 0, boardType != 0};
    if (!c.matrixReady || !(c.light == light)) ovgraphic::BuildMatrix(c, light);
    return kOVGOk;
  });
}

int OVGraphicBrightnessCorrectionImage2(OVGHandle correction, OVGHandle image, int /*brightness*/,
                                        int ledOn, int boardMode) {
  auto object = ovgraphic::FindImage(image);
  if (!object) return kOVGErrorHandle;
  return WithCorrection(correction, [&](Correction& c) -> int {
    if (!c.matrixReady) return kOVGErrorNoResult;
    if (!ovgraphic::Spreadable(*object)) return kOVGErrorFormat;
    // The LED and board of this picture decide the light; rebuild when they differ.
    ovgraphic::LightSetting light = c.light;
    light.led = ledOn != 0;
    light.board = boardMode != 0;
    if (!(light == c.light)) ovgraphic::BuildMatrix(c, light);
    const cv::Size size(object->width, object->height);
    if (c.gain.size() != size && c.scaledGain.size() != size)
      cv::resize(c.gain, c.scaledGain, size, 0, 0, cv::INTER_LINEAR);
    const cv::Mat& gain = c.gain.size() == size ? c.gain : c.scaledGain;
    cv::Mat view = object->View();
    ovgraphic::MultiplyByGain(view, gain);
    return kOVGOk;
  });
}

int OVGraphicBrightnessPaperWhite(OVGHandle image, int* paperWhite) {
  return ovgraphic::Guarded([&]() -> int {
    if (paperWhite == nullptr) return kOVGErrorArgument;
    auto object = ovgraphic::FindImage(image);
    if (!object) return kOVGErrorHandle;
    if (!ovgraphic::Spreadable(*object)) return kOVGErrorFormat;
    *paperWhite = ovgraphic::PaperWhite(*object);
    return kOVGOk;
  });
}

int OVGraphicBrightnessSpreadImageTo(OVGHandle correction, OVGHandle source, OVGHandle target,
                                     int whiteLevel, int paperWhite) {
  auto from = ovgraphic::FindImage(source);
  auto to = ovgraphic::FindImage(target);
  if (!from || !to) return kOVGErrorHandle;
  return WithCorrection(correction, [&](Correction& c) -> int {
    if (whiteLevel < 1 || whiteLevel > 255 || paperWhite < 16 || paperWhite > 255)
      return kOVGErrorArgument;
    if (const int shape = ovgraphic::CheckSpreadPair(*from, *to); shape != kOVGOk) return shape;
    ovgraphic::Spread(c, from->View(), to->View(), whiteLevel, paperWhite);
    return kOVGOk;
  });
}

int OVGraphicBrightnessSpreadImageToAndInPlace(OVGHandle correction, OVGHandle source,
                                               OVGHandle copy, int copySpreadFactor, int whiteLevel,
                                               int paperWhite) {
  auto from = ovgraphic::FindImage(source);
  auto to = ovgraphic::FindImage(copy);
  if (!from || !to) return kOVGErrorHandle;
  return WithCorrection(correction, [&](Correction& c) -> int {
    if (whiteLevel < 1 || whiteLevel > 255 || paperWhite < 16 || paperWhite > 255 ||
        copySpreadFactor < 0 || copySpreadFactor > 100)
      return kOVGErrorArgument;
    if (const int shape = ovgraphic::CheckSpreadPair(*from, *to); shape != kOVGOk) return shape;
    cv::Mat in = from->View();
    cv::Mat out = to->View();
    if (in.data == out.data) return kOVGErrorArgument;
    ovgraphic::SpreadBoth(in, out, copySpreadFactor, c.spreadFactor, whiteLevel, paperWhite);
    return kOVGOk;
  });
}

int OVGraphicBrightnessSpreadImage(OVGHandle correction, OVGHandle image, int whiteLevel) {
  auto object = ovgraphic::FindImage(image);
  if (!object) return kOVGErrorHandle;
  return WithCorrection(correction, [&](Correction& c) -> int {
    if (whiteLevel < 1 || whiteLevel > 255) return kOVGErrorArgument;
    if (!ovgraphic::Spreadable(*object)) return kOVGErrorFormat;
    cv::Mat view = object->View();
    ovgraphic::Spread(c, view, view, whiteLevel, ovgraphic::PaperWhite(*object));
    return kOVGOk;
  });
}

}  // extern "C"
