// Generated pages (text, grid, codes, reference card) and picture files for the desk.
#include "DocumentPage.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <dlfcn.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "barcode/reader_api.h"

namespace dfpd {

namespace {

// Bar/space widths of the Code 128 symbol values 0 to 106 (106 is the stop symbol).
constexpr const char* kCode128[107] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312",  "132212",
    "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122",  "123221",
    "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122",  "321221",
    "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123",  "131321",
    "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331",  "132131",
    "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311",  "213131",
    "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411",  "431111",
    "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412",  "122114",
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",  "111242",
    "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211",  "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113",  "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112",
};

// Keeps the Bgr order, which is what OpenCV's three-channel drawing expects.
cv::Scalar Colour(const Bgr& c) { return cv::Scalar(c[0], c[1], c[2]); }

// Never returns less than 1 pixel, so thin strokes and tiny pages still get drawn.
int Px(double mm) { return std::max(1, static_cast<int>(std::lround(mm * kPagePxPerMm))); }

// Natural size of the generated kinds.
cv::Size2d NaturalSize(DocumentKind kind) {
  // Generated kinds without a size of their own, text and grid among them, get an A4 sheet of 210
  // x 297 mm.
  switch (kind) {
    case DocumentKind::kQrCode:
      return {80, 80};
    case DocumentKind::kCode128:
      return {100, 40};
    case DocumentKind::kNullObject:
      return {89, 36};
    case DocumentKind::kDataMatrix:
      return {50, 50};
    case DocumentKind::kEan13:
      return {60, 35};
    default:
      return {210, 297};
  }
}

// A zero or negative dimension counts as unset. If only one dimension is given, the other follows
// the natural aspect ratio: Code 128 at height 20 becomes 50 x 20 mm.
cv::Size2d Apply(const Document& doc, cv::Size2d natural) {
  if (doc.widthMm > 0 && doc.heightMm > 0) return {doc.widthMm, doc.heightMm};
  if (doc.widthMm > 0) return {doc.widthMm, natural.height * doc.widthMm / natural.width};
  if (doc.heightMm > 0) return {natural.width * doc.heightMm / natural.height, doc.heightMm};
  return natural;
}

// Deterministic words for the text page, so that every run shows the same page.
std::string Word(uint32_t& state) {
  static const char* kWords[] = {"camera", "document", "scan",  "light",  "page",  "image",
                                 "the",    "of",       "and",   "desk",   "arm",   "focus",
                                 "text",   "vidora",   "paper", "line",   "grey",  "colour",
                                 "sensor", "preview",  "a",     "corner", "sharp", "frame"};
  // A linear congruential step. The upper bits choose among the 24 words, because the low bits of
  // such a generator repeat after a short cycle.
  state = state * 1664525u + 1013904223u;
  return kWords[(state >> 16) % (sizeof kWords / sizeof kWords[0])];
}

// Draws a heading scaled to fit the text column, then fills lines down to the bottom margin with
// as many generated words as fit.
void DrawText(cv::Mat& page, const Document& doc) {
  const cv::Scalar ink = Colour(doc.ink);
  const int margin = Px(20);
  const std::string title = doc.payload.empty() ? "Vidora test page" : doc.payload;
  // The heading fills at most the text width.
  const int thick = std::max(2, Px(0.8));
  int base = 0;
  // When the heading is too wide, the scale shrinks by the overflow ratio: a heading 1.25 times
  // too wide is drawn at 0.8 of the scale.
  double titleScale = Px(8) / 22.0;
  const cv::Size titleSize =
      cv::getTextSize(title, cv::FONT_HERSHEY_DUPLEX, titleScale, thick, &base);
  if (titleSize.width > page.cols - 2 * margin)
    titleScale *= double(page.cols - 2 * margin) / titleSize.width;
  cv::putText(page, title, {margin, margin + Px(10)}, cv::FONT_HERSHEY_DUPLEX, titleScale, ink,
              thick, cv::LINE_AA);
  // A fixed seed on every call, so the same page size always gets the same words.
  uint32_t state = 7;
  const int lineGap = Px(7);
  const double scale = Px(3.2) / 22.0;
  for (int y = margin + Px(25); y < page.rows - margin; y += lineGap) {
    std::string line;
    // Words are appended until the next one would exceed the column. The word that overflowed is
    // consumed and dropped, and a single word wider than the column leaves the line empty.
    while (true) {
      std::string next = line.empty() ? Word(state) : line + " " + Word(state);
      int base = 0;
      cv::Size sz = cv::getTextSize(next, cv::FONT_HERSHEY_SIMPLEX, scale, 2, &base);
      if (sz.width > page.cols - 2 * margin) break;
      line = next;
    }
    cv::putText(page, line, {margin, y}, cv::FONT_HERSHEY_SIMPLEX, scale, ink, 2, cv::LINE_AA);
  }
}

// Lines every 10 mm from 10 mm onward, but none on the page edge: a 210 mm wide page gets vertical
// lines at 10 to 200 mm, 20 in all.
void DrawGrid(cv::Mat& page, const Document& doc, cv::Size2d mm) {
  const cv::Scalar ink = Colour(doc.ink);
  const int thick = std::max(2, Px(0.3));
  for (double x = 10; x < mm.width; x += 10) {
    cv::line(page, {Px(x), 0}, {Px(x), page.rows - 1}, ink, thick);
  }
  for (double y = 10; y < mm.height; y += 10) {
    cv::line(page, {0, Px(y)}, {page.cols - 1, Px(y)}, ink, thick);
  }
}

// The encoder returns one pixel per module, with dark modules below 128. If encoding fails the
// page stays blank.
void DrawQr(cv::Mat& page, const Document& doc) {
  const std::string text = doc.payload.empty() ? "https://vidora.example/scan" : doc.payload;
  cv::Mat code;
  cv::Ptr<cv::QRCodeEncoder> encoder = cv::QRCodeEncoder::create();
  encoder->encode(text, code);
  if (code.empty()) return;
  // Four modules of quiet zone around the symbol.
  const int modules = code.cols + 8;
  const int side = std::min(page.cols, page.rows);
  // The module size is the largest whole number of pixels that fits the symbol plus quiet zone
  // into the shorter side. For example, a 25-module code on a 1000-pixel side gives 33 modules,
  // 30-pixel modules and a centred 750-pixel symbol.
  const int module = std::max(1, side / modules);
  cv::Mat big;
  cv::resize(code, big, {code.cols * module, code.rows * module}, 0, 0, cv::INTER_NEAREST);
  const int x0 = (page.cols - big.cols) / 2, y0 = (page.rows - big.rows) / 2;
  for (int y = 0; y < big.rows; ++y) {
    for (int x = 0; x < big.cols; ++x) {
      // Only dark modules are painted; the paper colour shows through everywhere else.
      if (big.at<uint8_t>(y, x) < 128) {
        page.at<cv::Vec3b>(y0 + y, x0 + x) = {doc.ink[0], doc.ink[1], doc.ink[2]};
      }
    }
  }
}

void DrawCode128(cv::Mat& page, const Document& doc) {
  const std::string text = doc.payload.empty() ? "VIDORA-7750" : doc.payload;
  const std::string modules = Code128Modules(text);
  int total = 0;
  // The digits are module widths, so their sum is the symbol's width in modules.
  for (char c : modules) total += c - '0';
  total += 20;  // quiet zones of ten modules
  // Whole-pixel modules: for example, 1000 columns and 176 modules give 5-pixel modules, and the
  // leftover columns go into the centring margins.
  const int module = std::max(1, page.cols / total);
  const int barsHeight = page.rows * 2 / 3;
  int x = (page.cols - (total - 20) * module) / 2;
  const int y0 = page.rows / 10;
  // The widths alternate bar, space, bar, starting with a bar.
  bool bar = true;
  for (char c : modules) {
    const int w = (c - '0') * module;
    if (bar) {
      cv::rectangle(page, cv::Rect(x, y0, w, barsHeight), Colour(doc.ink), cv::FILLED);
    }
    x += w;
    bar = !bar;
  }
  const double scale = page.rows / 8.0 / 22.0;
  int base = 0;
  cv::Size sz = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 2, &base);
  cv::putText(page, text,
              {(page.cols - sz.width) / 2, y0 + barsHeight + sz.height + page.rows / 20},
              cv::FONT_HERSHEY_SIMPLEX, scale, Colour(doc.ink), 2, cv::LINE_AA);
}

// DataMatrix and EAN-13 are drawn with the barcode library's writer, loaded when first needed
// so that the device library never links a barcode kit. Without the library the label stays
// blank.
constexpr int32_t kDataMatrixType = 16384;
constexpr int32_t kEan13Type = 512;

// The library is looked up once, and the result is cached even when it is null, so the warning
// prints only once. An environment override replaces the search; otherwise the search tries the
// executable's ../lib directory and then the loader's own search path.
VidoraBarcodeWriteFn CodeWriter() {
  static const VidoraBarcodeWriteFn writer = []() -> VidoraBarcodeWriteFn {
    std::vector<std::string> candidates;
    if (const char* named = std::getenv("VIDORA_BARCODE_LIBRARY"); named && *named) {
      candidates.emplace_back(named);
    } else {
      std::error_code ec;
      const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (!ec) {
        candidates.push_back(self.parent_path().parent_path() / "lib" / barcode::kReaderLibrary);
      }
      candidates.emplace_back(barcode::kReaderLibrary);
    }
    for (const std::string& path : candidates) {
      // Paths that contain a slash are skipped when they do not exist; bare names go to dlopen's
      // search.
      if (path.find('/') != std::string::npos && !std::filesystem::exists(path)) continue;
      if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        // The first library that opens is used, and its handle stays open so the function pointer
        // stays valid. If the symbol is missing, the result is null and codes stay blank.
        return reinterpret_cast<VidoraBarcodeWriteFn>(::dlsym(handle, barcode::kWriteSymbol));
      }
    }
    std::fprintf(stderr, "dfpd: no barcode writer (%s); DataMatrix and EAN-13 labels stay blank\n",
                 barcode::kReaderLibrary);
    return nullptr;
  }();
  return writer;
}

void DrawWrittenCode(cv::Mat& page, const Document& doc, int32_t type, const char* fallback) {
  const VidoraBarcodeWriteFn write = CodeWriter();
  if (!write) return;
  const std::string text = doc.payload.empty() ? fallback : doc.payload;
  int32_t w = 0, h = 0;
  // First call: a null buffer returns the size the module grid needs. Second call: the grid is
  // filled, one byte per module, row by row.
  const int32_t need = write(type, text.c_str(), nullptr, 0, &w, &h);
  if (need <= 0) return;
  std::vector<uint8_t> modules(static_cast<size_t>(need));
  if (write(type, text.c_str(), modules.data(), need, &w, &h) != 0) return;
  // A grid one row high is a linear code; each of its dark modules becomes a full-height bar.
  const bool linear = h == 1;
  // Quiet zones: four modules around a matrix code, ten beside a linear one.
  const int quiet = linear ? 10 : 4;
  const int module =
      std::max(1, linear ? page.cols / (w + 2 * quiet)
                         : std::min(page.cols / (w + 2 * quiet), page.rows / (h + 2 * quiet)));
  const int barsHeight = linear ? page.rows * 2 / 3 : h * module;
  const int x0 = (page.cols - w * module) / 2;
  const int y0 = linear ? page.rows / 10 : (page.rows - h * module) / 2;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (modules[static_cast<size_t>(y) * w + x] == 0) continue;
      const int top = y0 + y * module;
      cv::rectangle(page, cv::Rect(x0 + x * module, top, module, linear ? barsHeight : module),
                    Colour(doc.ink), cv::FILLED);
    }
  }
}

// Big-endian read. For example, 00 00 0B 13 gives 2835, the pixels-per-metre value that StoredDpi
// turns into about 72 dpi.
uint32_t Be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

std::string Code128Modules(const std::string& text) {
  // Code set B: characters 32 to 127 map to their code minus 32, and anything else is encoded as
  // '?'.
  std::vector<int> values{104};  // start code B
  int sum = 104;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int v = (c >= 32 && c <= 127) ? c - 32 : '?' - 32;
    values.push_back(v);
    // The check value is the start value plus each value weighted by its position, modulo 103. For
    // "AB": 104 + 33·1 + 34·2 = 205, which gives 102.
    sum += v * static_cast<int>(i + 1);
  }
  values.push_back(sum % 103);
  values.push_back(106);
  std::string out;
  for (int v : values) out += kCode128[v];
  return out;
}

// Looks only at the first 64 KiB. It finds the PNG pHYs chunk or the JFIF density; a missing,
// unreadable or unrecognised file gives 0.
double StoredDpi(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> head(64 * 1024);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (head.size() > 8 && std::equal(kPng, kPng + 8, head.begin())) {
    // Each chunk is 4 length bytes, 4 type bytes, the data and a 4-byte CRC, hence the step of 12
    // + len. The walk stops at the first image data chunk.
    for (size_t at = 8; at + 12 <= head.size();) {
      const uint32_t len = Be32(&head[at]);
      if (std::equal(head.begin() + at + 4, head.begin() + at + 8, "pHYs") && len >= 9 &&
          at + 8 + 9 <= head.size()) {
        const uint32_t ppmX = Be32(&head[at + 8]);
        const unsigned unit = head[at + 16];
        // Unit 1 means pixels per metre, converted with 0.0254 m per inch.
        return unit == 1 && ppmX > 0 ? ppmX * 0.0254 : 0.0;
      }
      if (std::equal(head.begin() + at + 4, head.begin() + at + 8, "IDAT")) break;
      at += 12 + static_cast<size_t>(len);
    }
    return 0.0;
  }
  if (head.size() > 20 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF &&
      head[3] == 0xE0 && std::equal(head.begin() + 6, head.begin() + 11, "JFIF")) {
    // The JFIF header holds the density unit at byte 13 and the horizontal density at bytes 14 to
    // 15. Unit 1 is dots per inch and unit 2 is dots per centimetre.
    const unsigned unit = head[13];
    const unsigned dx = (head[14] << 8) | head[15];
    if (dx == 0) return 0.0;
    if (unit == 1) return dx;
    if (unit == 2) return dx * 2.54;
  }
  return 0.0;
}

bool DocumentPageSizeMm(const Document& doc, cv::Size2d* sizeMm, std::string* error) {
  if (doc.kind != DocumentKind::kFile) {
    *sizeMm = Apply(doc, NaturalSize(doc.kind));
    return true;
  }
  // Read unchanged only to learn the pixel size.
  cv::Mat picture = cv::imread(doc.file, cv::IMREAD_UNCHANGED);
  if (picture.empty()) {
    if (error) *error = "cannot read picture " + doc.file;
    return false;
  }
  double dpi = StoredDpi(doc.file);
  // A missing or implausible density falls back to 300 dpi, so a 2480 x 3508 picture comes out at
  // about 210 x 297 mm.
  if (dpi < 10) dpi = 300;
  *sizeMm = Apply(doc, {picture.cols * 25.4 / dpi, picture.rows * 25.4 / dpi});
  return true;
}

// The size is always computed first. A picture file is returned at its own pixel resolution, while
// generated pages are Px(mm) in size, filled with the paper colour and then drawn on.
bool MakeDocumentPage(const Document& doc, cv::Mat* page, cv::Size2d* sizeMm, std::string* error) {
  if (!DocumentPageSizeMm(doc, sizeMm, error)) return false;
  if (doc.kind == DocumentKind::kFile) {
    cv::Mat picture = cv::imread(doc.file, cv::IMREAD_COLOR);
    if (picture.empty()) {
      if (error) *error = "cannot read picture " + doc.file;
      return false;
    }
    *page = picture;
    return true;
  }
  cv::Mat p(Px(sizeMm->height), Px(sizeMm->width), CV_8UC3, Colour(doc.paper));
  switch (doc.kind) {
    case DocumentKind::kText:
      DrawText(p, doc);
      break;
    case DocumentKind::kGrid:
      DrawGrid(p, doc, *sizeMm);
      break;
    case DocumentKind::kQrCode:
      DrawQr(p, doc);
      break;
    case DocumentKind::kCode128:
      DrawCode128(p, doc);
      break;
    case DocumentKind::kDataMatrix:
      DrawWrittenCode(p, doc, kDataMatrixType, "VIDORA-DM-7750");
      break;
    case DocumentKind::kEan13:
      DrawWrittenCode(p, doc, kEan13Type, "400638133393");
      break;
    // Kinds without a drawing, such as kNullObject, stay plain paper of their size.
    default:
      break;
  }
  *page = p;
  return true;
}

}  // namespace dfpd
