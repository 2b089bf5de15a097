// The barcode reader library over ZXing-cpp: maps the type table onto ZXing's formats and back,
// reads a grey picture and reports each code's box, type, orientation, text and raw bytes.
#include "barcode/reader_api.h"

#include <algorithm>
#include <climits>
#include <exception>

#define ZX_USE_UTF8 1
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
    {2, ZXing::BarcodeFormat::Code39},          {4, ZXing::BarcodeFormat::Code93},
    {8, ZXing::BarcodeFormat::Code128},         {16, ZXing::BarcodeFormat::Codabar},
    {32, ZXing::BarcodeFormat::ITF},            {128, ZXing::BarcodeFormat::EAN8},
    {256, ZXing::BarcodeFormat::UPCE},          {512, ZXing::BarcodeFormat::EAN13},
    {1024, ZXing::BarcodeFormat::UPCA},         {8192, ZXing::BarcodeFormat::PDF417},
    {16384, ZXing::BarcodeFormat::DataMatrix},  {32768, ZXing::BarcodeFormat::QRCode},
    {2097152, ZXing::BarcodeFormat::Code39},    {barcode::kMicroQrCode, ZXing::BarcodeFormat::MicroQRCode},
    {barcode::kAztec, ZXing::BarcodeFormat::Aztec}, {barcode::kDataBar, ZXing::BarcodeFormat::DataBar},
    {barcode::kDataBarExpanded, ZXing::BarcodeFormat::DataBarExpanded},
    {barcode::kMaxiCode, ZXing::BarcodeFormat::MaxiCode},
};
constexpr std::int32_t kCode39 = 2;
constexpr std::int32_t kCode39Extended = 2097152;
constexpr std::int32_t kPlus2 = 2048;
constexpr std::int32_t kPlus5 = 4096;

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
  ZXing::DecodeHints hints;
  hints.setTryHarder(true).setTryRotate(true).setTryDownscale(true).setMaxNumberOfSymbols(255);
  if (types != 0) {
    ZXing::BarcodeFormats formats;
    for (const FormatEntry& entry : kFormats) {
      if ((types & entry.value) != 0) formats |= entry.format;
    }
    if ((types & (kPlus2 | kPlus5)) != 0) {
      // The add-ons only ever follow an EAN or UPC code.
      formats |= ZXing::BarcodeFormat::EAN13 | ZXing::BarcodeFormat::EAN8 |
                 ZXing::BarcodeFormat::UPCA | ZXing::BarcodeFormat::UPCE;
      hints.setEanAddOnSymbol(ZXing::EanAddOnSymbol::Read);
    }
    if (formats.empty()) return 0;
    hints.setFormats(formats);
    hints.setTryCode39ExtendedMode((types & kCode39Extended) != 0);
  }
  try {
    const ZXing::ImageView view(pixels, width, height, ZXing::ImageFormat::Lum, stride);
    const ZXing::Results results = ZXing::ReadBarcodes(view, hints);
    std::int32_t count = 0;
    for (const ZXing::Result& result : results) {
      if (!result.isValid()) continue;
      const ZXing::Position& position = result.position();
      int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
      for (const ZXing::PointI& p : position) {
        left = std::min(left, p.x);
        top = std::min(top, p.y);
        right = std::max(right, p.x);
        bottom = std::max(bottom, p.y);
      }
      const std::string text = result.text();
      const ZXing::ByteArray& raw = result.bytes();
      VidoraBarcodeFound found{};
      found.left = left;
      found.top = top;
      found.right = right;
      found.bottom = bottom;
      found.type = ValueOf(result.format(), types);
      found.figure = static_cast<float>(result.orientation());
      found.text = text.data();
      found.textLength = static_cast<int32_t>(text.size());
      found.raw = raw.data();
      found.rawLength = static_cast<int32_t>(raw.size());
      sink(user, &found);
      ++count;
    }
    return count;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // extern "C"
