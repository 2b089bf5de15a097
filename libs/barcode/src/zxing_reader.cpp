// The barcode reader library over ZXing-cpp: maps the type table onto ZXing's formats and back,
// reads a grey picture and reports each code's box, type, orientation, text and raw bytes.
#include <algorithm>
#include <climits>
#include <exception>
#include <string>
#include <vector>

#include "barcode/reader_api.h"

#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include "barcode/barcode_types.h"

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

// The box of a result in the picture, `offset` being where the read view starts.
struct Box {
  int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
  bool Holds(int x, int y) const { return x >= left && x <= right && y >= top && y <= bottom; }
};

Box BoxOf(const ZXing::Result& result, int offsetX, int offsetY) {
  Box box;
  for (const ZXing::PointI& p : result.position()) {
    box.left = std::min(box.left, p.x + offsetX);
    box.top = std::min(box.top, p.y + offsetY);
    box.right = std::max(box.right, p.x + offsetX);
    box.bottom = std::max(box.bottom, p.y + offsetY);
  }
  return box;
}

struct Found {
  ZXing::Result result;
  Box box;
};

// The same code found again (in an overlapping tile): same format and text, centres inside
// each other's boxes.
bool AlreadyFound(const std::vector<Found>& found, const ZXing::Result& result, const Box& box) {
  const int cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
  for (const Found& f : found) {
    if (f.result.format() == result.format() && f.result.text() == result.text() &&
        (f.box.Holds(cx, cy) ||
         box.Holds((f.box.left + f.box.right) / 2, (f.box.top + f.box.bottom) / 2))) {
      return true;
    }
  }
  return false;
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

__attribute__((visibility("default"))) int32_t VidoraBarcodeRead(const uint8_t* pixels,
                                                                 int32_t width, int32_t height,
                                                                 int32_t stride, int32_t types,
                                                                 VidoraBarcodeSink sink,
                                                                 void* user) {
  if (pixels == nullptr || sink == nullptr || width <= 0 || height <= 0 || stride < width) {
    return -1;
  }
  ZXing::BarcodeFormats formats = ZXing::BarcodeFormat::Any;
  ZXing::DecodeHints hints;
  hints.setTryHarder(true).setTryRotate(true).setTryDownscale(true).setMaxNumberOfSymbols(255);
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
  // linear code again in a downscaled copy of the picture. Linear codes are therefore read at
  // full size only, in a pass of their own; matrix codes keep the downscaled tries.
  const ZXing::BarcodeFormats linear = formats & ZXing::BarcodeFormat::LinearCodes;
  const ZXing::BarcodeFormats matrix = formats & ZXing::BarcodeFormat::MatrixCodes;
  try {
    std::vector<Found> found;
    auto read = [&](int x, int y, int w, int h, ZXing::BarcodeFormats pass, bool downscale) {
      const ZXing::ImageView view(pixels + static_cast<std::size_t>(y) * stride + x, w, h,
                                  ZXing::ImageFormat::Lum, stride);
      hints.setFormats(pass).setTryDownscale(downscale);
      // Halving down to 300 pixels, not thirds down to 500: a small code blown up to a page
      // (a label photographed close, a picture scaled to the delivered size) has modules too
      // large for the local binarizer until the picture is that small.
      hints.setDownscaleFactor(2).setDownscaleThreshold(300);
      for (ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
        if (!result.isValid()) continue;
        const Box box = BoxOf(result, x, y);
        if (!AlreadyFound(found, result, box)) found.push_back({std::move(result), box});
      }
    };
    if (!matrix.empty()) read(0, 0, width, height, matrix, true);
    if (!linear.empty()) read(0, 0, width, height, linear, false);
    // ZXing's DataMatrix and Aztec detectors look outward from the middle of what they are
    // given and miss symbols off-centre in a large picture with other content; half-size
    // windows overlapping by half put every symbol near the middle of one of them.
    const ZXing::BarcodeFormats centred =
        matrix & (ZXing::BarcodeFormat::DataMatrix | ZXing::BarcodeFormat::Aztec);
    if (!centred.empty() && width >= 400 && height >= 400) {
      const int w = width / 2, h = height / 2;
      for (int ty = 0; ty < 3; ++ty) {
        for (int tx = 0; tx < 3; ++tx) {
          read(std::min(tx * w / 2, width - w), std::min(ty * h / 2, height - h), w, h, centred,
               true);
        }
      }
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
