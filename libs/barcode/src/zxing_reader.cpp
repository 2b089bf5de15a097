// The barcode reader library over ZXing-cpp: maps the type table onto ZXing's formats and back,
// reads a grey picture and reports each code's box, type, orientation, text and raw bytes.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "barcode/reader_api.h"

#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include "barcode/barcode_types.h"
#include "barcode/worker_protocol.h"

namespace {

struct FormatEntry {
  std::int32_t value;
  ZXing::BarcodeFormat format;
};

// Table values ZXing reads directly. Code11, Patchcode and the postal codes have no ZXing
// reader; Plus2/Plus5 are add-ons read together with an EAN/UPC code; Code39Extended is Code 39
// read in its extended mode.
constexpr FormatEntry kFormats[] = {
    {2, ZXing::BarcodeFormat::Code39},
    {4, ZXing::BarcodeFormat::Code93},
    {8, ZXing::BarcodeFormat::Code128},
    {16, ZXing::BarcodeFormat::Codabar},
    {32, ZXing::BarcodeFormat::ITF},
    {128, ZXing::BarcodeFormat::EAN8},
    {256, ZXing::BarcodeFormat::UPCE},
    {512, ZXing::BarcodeFormat::EAN13},
    {1024, ZXing::BarcodeFormat::UPCA},
    {8192, ZXing::BarcodeFormat::PDF417},
    {16384, ZXing::BarcodeFormat::DataMatrix},
    {32768, ZXing::BarcodeFormat::QRCode},
    {2097152, ZXing::BarcodeFormat::Code39},
    {barcode::kMicroQrCode, ZXing::BarcodeFormat::MicroQRCode},
    {barcode::kAztec, ZXing::BarcodeFormat::Aztec},
    {barcode::kDataBar, ZXing::BarcodeFormat::DataBar},
    {barcode::kDataBarExpanded, ZXing::BarcodeFormat::DataBarExpanded},
    {barcode::kMaxiCode, ZXing::BarcodeFormat::MaxiCode},
};
constexpr std::int32_t kCode39 = 2;
constexpr std::int32_t kCode39Extended = 2097152;
constexpr std::int32_t kPlus2 = 2048;
constexpr std::int32_t kPlus5 = 4096;
// The smallest copy read: a picture is halved until neither side exceeds this.
constexpr int kSmallest = 300;

// The box of a result in the picture.
struct Box {
  int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
  bool Holds(int x, int y) const { return x >= left && x <= right && y >= top && y <= bottom; }
};

// An 8-bit grey picture, or a part of one.
struct Grey {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  Grey Part(int x, int y, int w, int h) const {
    return {pixels + static_cast<std::size_t>(y) * stride + x, w, h, stride};
  }
};

// Where a read view lies in the picture handed in: its offset there and how many of the
// picture's pixels one of its pixels stands for.
struct Placement {
  int x = 0;
  int y = 0;
  double scale = 1;
};

Box BoxOf(const ZXing::Result& result, const Placement& at) {
  Box box;
  // A view pixel's middle in the picture (at whole scales the pixel the view's one began at).
  const double middle = std::floor(at.scale) / 2;
  for (const ZXing::PointI& p : result.position()) {
    const int x = at.x + static_cast<int>(std::floor(p.x * at.scale + middle));
    const int y = at.y + static_cast<int>(std::floor(p.y * at.scale + middle));
    box.left = std::min(box.left, x);
    box.top = std::min(box.top, y);
    box.right = std::max(box.right, x);
    box.bottom = std::max(box.bottom, y);
  }
  return box;
}

struct Found {
  ZXing::Result result;
  Box box;
};

// The same code found again (in an overlapping tile, a smaller or a stretched copy): same
// format and text, boxes that meet.
bool AlreadyFound(const std::vector<Found>& found, const ZXing::Result& result, const Box& box) {
  for (const Found& f : found) {
    if (f.result.format() == result.format() && f.result.text() == result.text() &&
        barcode::BoxesMeet(f.box.left, f.box.top, f.box.right, f.box.bottom, box.left, box.top,
                           box.right, box.bottom)) {
      return true;
    }
  }
  return false;
}

// The picture at half size, each pixel the rounded mean of a 2 x 2 block, in the returned
// buffer (`in` is taken by value: `out` may be the same picture).
std::vector<std::uint8_t> Halve(const Grey in, Grey& out) {
  out.width = in.width / 2;
  out.height = in.height / 2;
  out.stride = out.width;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(out.width) * out.height);
  for (int y = 0; y < out.height; ++y) {
    const std::uint8_t* a = in.pixels + static_cast<std::size_t>(2 * y) * in.stride;
    const std::uint8_t* b = a + in.stride;
    std::uint8_t* o = pixels.data() + static_cast<std::size_t>(y) * out.width;
    for (int x = 0; x < out.width; ++x) {
      o[x] = static_cast<std::uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) / 4);
    }
  }
  out.pixels = pixels.data();
  return pixels;
}

// The picture made `factor` (1 to 2) times smaller, each pixel the mean of the area of the
// picture it covers, in the returned buffer.
std::vector<std::uint8_t> Shrunk(const Grey in, double factor, Grey& out) {
  out.width = static_cast<int>(in.width / factor);
  out.height = static_cast<int>(in.height / factor);
  out.stride = out.width;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(out.width) * out.height);
  // The picture's pixels an output pixel covers along one side: at most three, since the
  // factor is below 2, the outer two in part.
  struct Span {
    int first = 0;
    std::array<float, 3> weight{};
  };
  auto spans = [factor](int count) {
    std::vector<Span> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const double from = i * factor, to = (i + 1) * factor;
      Span& span = out[static_cast<std::size_t>(i)];
      span.first = static_cast<int>(from);
      for (int k = 0; k < 3; ++k) {
        const double left = std::max(from, static_cast<double>(span.first + k));
        const double right = std::min(to, static_cast<double>(span.first + k + 1));
        span.weight[static_cast<std::size_t>(k)] =
            right > left ? static_cast<float>((right - left) / factor) : 0.0F;
      }
    }
    return out;
  };
  const std::vector<Span> columns = spans(out.width), rows = spans(out.height);
  std::vector<float> row(static_cast<std::size_t>(in.width));
  for (int y = 0; y < out.height; ++y) {
    const Span& r = rows[static_cast<std::size_t>(y)];
    std::fill(row.begin(), row.end(), 0.0F);
    for (int k = 0; k < 3; ++k) {
      const float w = r.weight[static_cast<std::size_t>(k)];
      if (w == 0.0F || r.first + k >= in.height) continue;
      const std::uint8_t* src = in.pixels + static_cast<std::size_t>(r.first + k) * in.stride;
      for (int x = 0; x < in.width; ++x) row[static_cast<std::size_t>(x)] += w * src[x];
    }
    std::uint8_t* o = pixels.data() + static_cast<std::size_t>(y) * out.width;
    for (int x = 0; x < out.width; ++x) {
      const Span& c = columns[static_cast<std::size_t>(x)];
      float sum = 0.0F;
      for (int k = 0; k < 3; ++k) {
        if (c.first + k < in.width) {
          sum += c.weight[static_cast<std::size_t>(k)] * row[static_cast<std::size_t>(c.first + k)];
        }
      }
      o[x] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(sum + 0.5F), 0, 255));
    }
  }
  out.pixels = pixels.data();
  return pixels;
}

// ZXing's local binarizer takes a block whose values span less than 24 levels for a flat one.
// A light code (a pale colour, a faded print), blown up so that its edges are soft, has no
// block with more range than that. A picture whose darkest and lightest thousandths lie this
// far inside 0..255 is therefore read a second time stretched to the whole range.
constexpr int kStretchBelow = 160;  // its spread of grey values

// The stretched copy in the returned buffer, or nothing when the picture spans enough values.
std::vector<std::uint8_t> Stretched(const Grey in, Grey& out) {
  std::array<std::size_t, 256> histogram{};
  for (int y = 0; y < in.height; ++y) {
    const std::uint8_t* row = in.pixels + static_cast<std::size_t>(y) * in.stride;
    for (int x = 0; x < in.width; ++x) ++histogram[row[x]];
  }
  const std::size_t total = static_cast<std::size_t>(in.width) * in.height;
  const std::size_t tail = total / 1000;
  int low = 0, high = 255;
  for (std::size_t sum = 0; low < 255 && (sum += histogram[low]) <= tail;) ++low;
  for (std::size_t sum = 0; high > 0 && (sum += histogram[high]) <= tail;) --high;
  if (high - low >= kStretchBelow || high <= low) return {};
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    table[v] = static_cast<std::uint8_t>(std::clamp((v - low) * 255 / (high - low), 0, 255));
  }
  out = {nullptr, in.width, in.height, in.width};
  std::vector<std::uint8_t> pixels(total);
  for (int y = 0; y < in.height; ++y) {
    const std::uint8_t* row = in.pixels + static_cast<std::size_t>(y) * in.stride;
    std::uint8_t* o = pixels.data() + static_cast<std::size_t>(y) * in.width;
    for (int x = 0; x < in.width; ++x) o[x] = table[row[x]];
  }
  out.pixels = pixels.data();
  return pixels;
}

std::int32_t ValueOf(ZXing::BarcodeFormat format, std::int32_t types) {
  if (format == ZXing::BarcodeFormat::Code39) {
    // Asked for the extended form only: report it under that name.
    return (types & kCode39Extended) != 0 && (types & kCode39) == 0 ? kCode39Extended : kCode39;
  }
  for (const FormatEntry& entry : kFormats) {
    if (entry.format == format) return entry.value;
  }
  return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t VidoraBarcodeReadableTypes(void) {
  std::int32_t sum = kPlus2 | kPlus5;
  for (const FormatEntry& entry : kFormats) {
    if (barcode::TypeName(entry.value)) sum |= entry.value;
  }
  return sum;
}

__attribute__((visibility("default"))) int32_t VidoraBarcodeReadPass(
    const uint8_t* pixels, int32_t width, int32_t height, int32_t stride, int32_t types,
    int32_t foundTypes, int32_t pass, VidoraBarcodeSink sink, void* user) {
  if (pixels == nullptr || sink == nullptr || width <= 0 || height <= 0 || stride < width ||
      pass < 0) {
    return -1;
  }
  // Five ways of looking, on the picture and then on its contrast-stretched copy.
  constexpr int kWays = 5;
  if (pass >= 2 * kWays) return kVidoraBarcodeNoSuchPass;
  ZXing::BarcodeFormats formats = ZXing::BarcodeFormat::Any;
  ZXing::DecodeHints hints;
  hints.setTryHarder(true).setTryRotate(true).setMaxNumberOfSymbols(255);
  if (types != 0) {
    formats = ZXing::BarcodeFormat::None;
    for (const FormatEntry& entry : kFormats) {
      if ((types & entry.value) != 0) formats |= entry.format;
    }
    if ((types & (kPlus2 | kPlus5)) != 0) {
      // The add-ons only ever follow an EAN or UPC code.
      formats |= ZXing::BarcodeFormat::EAN13 | ZXing::BarcodeFormat::EAN8 |
                 ZXing::BarcodeFormat::UPCA | ZXing::BarcodeFormat::UPCE;
      hints.setEanAddOnSymbol(ZXing::EanAddOnSymbol::Read);
    }
    hints.setTryCode39ExtendedMode((types & kCode39Extended) != 0);
  }
  // ZXing-cpp 1.4 aborts (a failed assertion comparing two results) when it finds the same
  // linear code again in the downscaled copies it makes itself, and sometimes even at one size.
  // Linear codes are therefore read with its downscaling off, at full size and then in halved
  // copies made here, and every way of looking is a pass of its own: a pass that aborts costs
  // the worker that one pass.
  const ZXing::BarcodeFormats linear = formats & ZXing::BarcodeFormat::LinearCodes;
  const ZXing::BarcodeFormats matrix = formats & ZXing::BarcodeFormat::MatrixCodes;
  // ZXing's DataMatrix and Aztec detectors look outward from the middle of what they are
  // given and miss symbols off-centre in a large picture with other content.
  const ZXing::BarcodeFormats centred =
      matrix & (ZXing::BarcodeFormat::DataMatrix | ZXing::BarcodeFormat::Aztec);
  // ZXing finds some codes only within a narrow band of sizes (a scaled-up Aztec code at
  // 0.71 times its size but neither at 1 nor at 0.5, an ITF code at 0.59): the last way reads
  // copies a quarter, a half and three quarters of an octave smaller, each with its halvings.
  // That costs about as much again as the other ways together, so it looks only for the kinds
  // no earlier pass found.
  ZXing::BarcodeFormats seen = ZXing::BarcodeFormat::None;
  for (const FormatEntry& entry : kFormats) {
    if ((foundTypes & entry.value) != 0) seen |= entry.format;
  }
  ZXing::BarcodeFormats missing = ZXing::BarcodeFormat::None;
  for (const FormatEntry& entry : kFormats) {
    if (!(formats & entry.format).empty() && (seen & entry.format).empty()) {
      missing |= entry.format;
    }
  }
  try {
    std::vector<Found> found;
    auto read = [&](const Grey& grey, const Placement& at, ZXing::BarcodeFormats kinds,
                    bool downscale) {
      const ZXing::ImageView view(grey.pixels, grey.width, grey.height, ZXing::ImageFormat::Lum,
                                  grey.stride);
      hints.setFormats(kinds).setTryDownscale(downscale);
      // Halving down to 300 pixels, not thirds down to 500: a small code blown up to a page
      // (a label photographed close, a picture scaled to the delivered size) has modules too
      // large for the local binarizer until the picture is that small.
      hints.setDownscaleFactor(2).setDownscaleThreshold(kSmallest);
      for (ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
        if (!result.isValid()) continue;
        const Box box = BoxOf(result, at);
        if (!AlreadyFound(found, result, box)) found.push_back({std::move(result), box});
      }
    };
    // The linear codes in the halved copies of `start` (which stands for `scale` pixels a pixel),
    // at full size and with ZXing's own downscaling off: see above.
    auto readHalvings = [&](const Grey& start, double scale, ZXing::BarcodeFormats kinds) {
      Grey smaller = start;
      std::vector<std::uint8_t> buffer;
      for (; std::max(smaller.width, smaller.height) > kSmallest &&
             std::min(smaller.width, smaller.height) >= 2;) {
        std::vector<std::uint8_t> halved = Halve(smaller, smaller);
        buffer.swap(halved);
        scale *= 2;
        read(smaller, {0, 0, scale}, kinds, false);
      }
    };
    Grey picture{pixels, width, height, stride};
    std::vector<std::uint8_t> stretched;
    if (pass >= kWays) {
      stretched = Stretched(picture, picture);
      if (stretched.empty()) return 0;  // the picture spans the grey values already
    }
    switch (pass % kWays) {
      case 0:
        if (!matrix.empty()) read(picture, {}, matrix, true);
        break;
      case 1:
        if (!linear.empty()) read(picture, {}, linear, false);
        break;
      case 4:
        if (!missing.empty() && std::min(picture.width, picture.height) >= 16) {
          for (const double factor : {1.189207115, 1.414213562, 1.681792831}) {
            Grey copy;
            const std::vector<std::uint8_t> buffer = Shrunk(picture, factor, copy);
            if (!(missing & ZXing::BarcodeFormat::MatrixCodes).empty()) {
              read(copy, {0, 0, factor}, missing & ZXing::BarcodeFormat::MatrixCodes, true);
            }
            if (const auto kinds = missing & ZXing::BarcodeFormat::LinearCodes; !kinds.empty()) {
              read(copy, {0, 0, factor}, kinds, false);
              readHalvings(copy, factor, kinds);
            }
          }
        }
        break;
      case 2:
        // Half-size windows overlapping by half put every symbol near the middle of one.
        if (!centred.empty() && picture.width >= 400 && picture.height >= 400) {
          const int w = picture.width / 2, h = picture.height / 2;
          for (int ty = 0; ty < 3; ++ty) {
            for (int tx = 0; tx < 3; ++tx) {
              const int x = std::min(tx * w / 2, picture.width - w);
              const int y = std::min(ty * h / 2, picture.height - h);
              read(picture.Part(x, y, w, h), {x, y, 1}, centred, true);
            }
          }
        }
        break;
      default:
        // A linear code whose bars are noisy or soft at full size reads in a smaller copy.
        if (!linear.empty()) readHalvings(picture, 1, linear);
        break;
    }
    for (const Found& f : found) {
      const std::string text = f.result.text();
      const ZXing::ByteArray& raw = f.result.bytes();
      VidoraBarcodeFound out{};
      out.left = f.box.left;
      out.top = f.box.top;
      out.right = f.box.right;
      out.bottom = f.box.bottom;
      out.type = ValueOf(f.result.format(), types);
      out.figure = static_cast<float>(f.result.orientation());
      out.text = text.data();
      out.textLength = static_cast<int32_t>(text.size());
      out.raw = raw.data();
      out.rawLength = static_cast<int32_t>(raw.size());
      sink(user, &out);
    }
    return static_cast<int32_t>(found.size());
  } catch (const std::exception&) {
    return -1;
  }
}

__attribute__((visibility("default"))) int32_t VidoraBarcodeWrite(int32_t type, const char* text,
                                                                  uint8_t* modules,
                                                                  int32_t capacity, int32_t* width,
                                                                  int32_t* height) {
  if (text == nullptr || width == nullptr || height == nullptr) return -1;
  const FormatEntry* entry = nullptr;
  for (const FormatEntry& e : kFormats) {
    if (e.value == type) entry = &e;
  }
  if (entry == nullptr) return -1;
  try {
    const ZXing::BitMatrix matrix =
        ZXing::MultiFormatWriter(entry->format).setMargin(0).encode(std::string(text), 0, 0);
    const std::int64_t bytes = static_cast<std::int64_t>(matrix.width()) * matrix.height();
    if (bytes <= 0 || bytes > INT32_MAX) return -1;
    *width = matrix.width();
    *height = matrix.height();
    if (modules == nullptr || capacity < bytes) return static_cast<int32_t>(bytes);
    for (int y = 0; y < matrix.height(); ++y) {
      for (int x = 0; x < matrix.width(); ++x) {
        modules[static_cast<std::size_t>(y) * matrix.width() + x] = matrix.get(x, y) ? 1 : 0;
      }
    }
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // extern "C"
