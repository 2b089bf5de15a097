// The barcode engine: configuration, picture preparation, the worker's answer turned into
// readings, and the result text.
#include "analysis/clsBarcodeEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "analysis/BarcodeWorker.h"
#include "json/JsonParameterSet.h"
#include "json/json_string.h"
#include "platform/debug.h"
#include "platform/log.h"

namespace analysis {
namespace {

// A JSON number for the figure; a value JSON cannot hold (NaN, infinity) is written as 0.
std::string FigureText(float figure) {
  // NaN and infinity become 0; other values use nine significant digits, enough for a float to
  // read back as the same value.
  if (!std::isfinite(figure)) return "0";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(figure));
  return text;
}

// Keeps each UTF-16 unit up to 0xff as one byte and writes '?' for the rest, so text outside that
// range is lost, including both halves of a surrogate pair.
std::string Narrow(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char16_t c : text) out += c <= 0xff ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

// A missing BarcodeTypes leaves types unset, while an empty list or one whose names are all
// unknown sets types to 0. Unknown names are collected and do not stop the others: a list with one
// known and one unknown name gives the known value, and the unknown name lands in unknownTypes.
BarcodeConfiguration ParseBarcodeConfiguration(std::string_view text) {
  BarcodeConfiguration configuration;
  const config::JsonParameterSet set{std::string(text)};
  std::vector<std::string> names;
  if (set.GetStringArray("BarcodeTypes", names) == config::kJsonOk) {
    std::int32_t sum = 0;
    for (const std::string& name : names) {
      if (const auto value = barcode::TypeValue(name)) {
        sum |= *value;
      } else {
        configuration.unknownTypes.push_back(name);
      }
    }
    configuration.types = sum;
  }
  std::vector<std::string> region;
  // Region must hold exactly four decimal strings. The first problem found is stored as text, and
  // regionPercent then stays unset, so the engine reads the whole picture.
  if (set.GetStringArray("Region", region) == config::kJsonOk) {
    std::array<std::int32_t, 4> percent{};
    if (region.size() != 4) {
      configuration.regionProblem =
          "Region has " + std::to_string(region.size()) + " values instead of 4";
    } else {
      for (std::size_t i = 0; i < 4 && configuration.regionProblem.empty(); ++i) {
        if (!config::ParseDecimalInt32(region[i], percent[i])) {
          configuration.regionProblem = "Region value \"" + region[i] + "\" is no integer";
        }
      }
      if (configuration.regionProblem.empty()) configuration.regionPercent = percent;
    }
  }
  return configuration;
}

// Base64 with padding: each three bytes make four characters, and one or two leftover bytes make
// four characters ending in == or =. A single byte 0x4D gives TQ==.
std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Decodes byte by byte into UTF-16. A bad lead byte, a short or broken sequence, an overlong form,
// a surrogate value or a value above 0x10FFFF each give one U+FFFD and advance a single byte, so
// the continuation bytes that follow are each replaced too.
std::u16string DecodeUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      cp = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      cp = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      cp = lead & 0x07;
    }
    bool valid = length > 0 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and values beyond Unicode are malformed too.
    static constexpr char32_t kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the 0x80 that two bytes require, so it is rejected as overlong.
    if (valid && (cp < kLowest[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) {
      valid = false;
    }
    if (!valid) {
      out += u'\ufffd';
      ++i;
      continue;
    }
    // Code points above 0xFFFF become a surrogate pair: U+1F600 gives 0xD83D 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xd800 + (cp >> 10));
      out += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += length;
  }
  return out;
}

std::string BarcodeResultText(const std::vector<BarcodeReading>& readings) {
  if (readings.empty()) return {};
  // Members in byte order: digits sort before "C", so the codes precede "BarcodeCount". Past 99
  // codes every number gets the same count of digits, which keeps Barcode100 after Barcode099.
  const std::size_t digits = std::max<std::size_t>(2, std::to_string(readings.size()).size());
  std::string out = "{";
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const BarcodeReading& r = readings[i];
    std::string number = std::to_string(i + 1);
    number.insert(0, digits - number.size(), '0');
    // Each member holds the text, the type name (only when the type has one), then left, top,
    // right and bottom as strings, the figure as a bare number and the raw bytes in base64. A
    // reading whose type has no name therefore has one element fewer.
    config::AppendJsonString(out, "Barcode" + number);
    out += ":[";
    config::AppendJsonString(out, Narrow(r.text));
    if (const auto name = barcode::TypeName(r.type)) {
      out += ',';
      config::AppendJsonString(out, *name);
    }
    for (const std::int32_t v : {r.left, r.top, r.right, r.bottom}) {
      out += ',';
      config::AppendJsonString(out, std::to_string(v));
    }
    out += ',' + FigureText(r.figure) + ',';
    config::AppendJsonString(out, r.rawBase64);
    out += "],";
  }
  out += "\"BarcodeCount\":";
  // The count is written as a JSON string, like the coordinates.
  config::AppendJsonString(out, std::to_string(readings.size()));
  out += '}';
  return out;
}

// The configuration is parsed once for its values and its type names again only for the debug
// lines. types_ and readNothing_ change only when BarcodeTypes is present; a list that yields 0
// makes every read return 0 codes without calling the worker.
clsBarcodeEngine::clsBarcodeEngine(std::shared_ptr<BarcodeWorker> worker,
                                   std::string_view configuration, int width, int height,
                                   BarcodeDebugSink debug)
    : worker_(std::move(worker)), debug_(std::move(debug)) {
  Debug(configuration);
  Debug("clsBarcodeEngine 1");
  const BarcodeConfiguration parsed = ParseBarcodeConfiguration(configuration);
  if (parsed.types) {
    Debug("clsBarcodeEngine BarcodeTypes found");
    const config::JsonParameterSet set{std::string(configuration)};
    std::vector<std::string> names;
    set.GetStringArray("BarcodeTypes", names);
    for (const std::string& name : names) {
      const auto value = barcode::TypeValue(name);
      Debug(value ? "Type: " + std::to_string(*value) : "not found: " + name);
    }
    Debug("BarcodeTypes: " + std::to_string(*parsed.types));
    types_ = *parsed.types;
    readNothing_ = types_ == 0;
  }
  // A region that parsed but leaves no pixel area, or one that failed to parse, is only logged;
  // region_ stays unset, and the whole picture is read.
  if (parsed.regionPercent) {
    region_ = barcode::RegionInPixels(*parsed.regionPercent, width, height);
    if (!region_) {
      Debug("Region leaves no area; the whole picture is read");
    }
  } else if (!parsed.regionProblem.empty()) {
    Debug(parsed.regionProblem + "; the whole picture is read");
  }
  Debug("clsBarcodeEngine 2");
}

// Marker engine: only micro QR codes and no region, since no configuration is parsed.
clsBarcodeEngine::clsBarcodeEngine(std::shared_ptr<BarcodeWorker> worker, BarcodeDebugSink debug)
    : worker_(std::move(worker)), debug_(std::move(debug)), types_(barcode::kMicroQrCode) {}

// Lines go to the given sink when one is set, and to the platform debug output otherwise.
void clsBarcodeEngine::Debug(std::string_view line) const {
  if (debug_) {
    debug_(line);
  } else {
    platform::DebugOutput(line);
  }
}

// Returns -1 for a missing worker, an empty or non-8-bit picture, a channel count other than 1, 3
// or 4, or a failed worker call. Otherwise it returns the number of codes in out, which is cleared
// first in every case.
int clsBarcodeEngine::ReadBarcodes(const cv::Mat& picture, std::vector<BarcodeReading>& out) {
  platform::MutexLocker lock(lock_);
  out.clear();
  if (!worker_ || picture.empty() || picture.depth() != CV_8U) return -1;
  if (readNothing_) return 0;

  // The worker gets colour pictures in grey as they are sent: no grey copy of the whole page.
  if (picture.channels() != 1 && picture.channels() != 3 && picture.channels() != 4) return -1;
  // A region from a configuration made for another size is cut to this picture.
  cv::Rect scan(0, 0, picture.cols, picture.rows);
  // A region of 0 to 2000 pixels across on a 1600-wide picture is cut to 0 to 1600; a region
  // wholly outside the picture gives 0 codes.
  if (region_) {
    scan &= cv::Rect(region_->left, region_->top, region_->Width(), region_->Height());
    if (scan.empty()) return 0;
  }
  return ReadPart(picture, scan, types_, out);
}

int clsBarcodeEngine::ReadEarlierPicture(const cv::Mat& earlier, std::int32_t foundTypes,
                                         const std::function<cv::Point2d(cv::Point2d)>& toPicture,
                                         cv::Size pictureSize, std::vector<BarcodeReading>& out) {
  platform::MutexLocker lock(lock_);
  out.clear();
  // The earlier picture must be 8-bit single-channel grey, and a mapping must be given.
  if (!worker_ || earlier.empty() || earlier.type() != CV_8UC1 || !toPicture) return -1;
  if (readNothing_ || pictureSize.empty()) return 0;
  // Every kind the configuration asks for (the reader's own defaults when it names none), less
  // those the picture gave. Code 39 is one kind in either mode; the add-ons come only with
  // their EAN or UPC code.
  std::int32_t wanted = types_;
  // With no kinds configured, every kind in the table plus four more is wanted.
  if (wanted == 0) {
    for (const barcode::TypeEntry& entry : barcode::kTypeTable) wanted |= entry.value;
    wanted |= barcode::kAztec | barcode::kDataBar | barcode::kDataBarExpanded | barcode::kMaxiCode;
  }
  constexpr std::int32_t kCode39Both = 2 | 2097152;
  constexpr std::int32_t kAddOns = 2048 | 4096;
  std::int32_t found = foundTypes;
  // Either Code 39 bit found counts as both, so the other mode is not searched again; the add-on
  // bits are never searched for alone.
  if ((found & kCode39Both) != 0) found |= kCode39Both;
  const std::int32_t missing = wanted & ~found & ~kAddOns;
  if (missing == 0) return 0;

  // Only codes that lie whole inside what was delivered (and its scan region) count: a code
  // the cut left out, or left half, is not in the picture.
  cv::Rect2d inside(0, 0, pictureSize.width, pictureSize.height);
  if (region_) {
    inside &= cv::Rect2d(region_->left, region_->top, region_->Width(), region_->Height());
  }
  // inside is the delivered picture cut by the region, in delivered coordinates, widened below by
  // two pixels on every side to allow for rounding.
  if (inside.empty()) return 0;
  constexpr double kSlack = 2.0;  // pixels, for the rounding of the mapping
  inside = cv::Rect2d(inside.x - kSlack, inside.y - kSlack, inside.width + 2 * kSlack,
                      inside.height + 2 * kSlack);

  // Only the part of the earlier picture that became that part is read: the desk around a cut
  // page or the rest of a region costs time and gives nothing. The processing turns, scales
  // and cuts, so the map is affine and three points give it.
  cv::Rect scan(0, 0, earlier.cols, earlier.rows);
  const cv::Point2f from[3] = {
      {0, 0}, {static_cast<float>(earlier.cols), 0}, {0, static_cast<float>(earlier.rows)}};
  cv::Point2f to[3];
  for (int i = 0; i < 3; ++i) {
    const cv::Point2d p = toPicture(cv::Point2d(from[i]));
    to[i] = cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
  }
  // The three mapped corners of the earlier picture give the affine map. When its 2x2 part is near
  // singular, the whole earlier picture is scanned.
  const cv::Mat forward = cv::getAffineTransform(from, to);
  if (std::abs(cv::determinant(forward(cv::Rect(0, 0, 2, 2)))) > 1e-9) {
    cv::Mat back;
    cv::invertAffineTransform(forward, back);
    std::vector<cv::Point2f> corners = {
        {static_cast<float>(inside.x), static_cast<float>(inside.y)},
        {static_cast<float>(inside.br().x), static_cast<float>(inside.y)},
        {static_cast<float>(inside.x), static_cast<float>(inside.br().y)},
        {static_cast<float>(inside.br().x), static_cast<float>(inside.br().y)}};
    // inside's corners are taken back into the earlier picture, and their bounding box plus a
    // margin limits the scan. A part of 1000 by 800 pixels gets a margin of 8 + 1000/50 = 28.
    cv::transform(corners, corners, back);
    // A margin for the quiet zone of a code at the part's edge.
    const cv::Rect part = cv::boundingRect(corners);
    const int margin = 8 + std::max(part.width, part.height) / 50;
    scan &= cv::Rect(part.x - margin, part.y - margin, part.width + 2 * margin,
                     part.height + 2 * margin);
    // A scan under 16 pixels in either direction gives 0 codes without calling the worker.
    if (scan.width < 16 || scan.height < 16) return 0;
  }

  std::vector<BarcodeReading> readings;
  // Only the missing kinds are asked for; a failed read returns -1 and out stays empty.
  if (ReadPart(earlier, scan, missing, readings) < 0) return -1;
  // Each code's four corners go through the mapping, and their bounding box must lie within
  // inside; codes that map to non-finite values or reach past it are dropped. Kept boxes are
  // rounded and clamped to the delivered size, and the return value counts only kept codes.
  for (BarcodeReading& r : readings) {
    double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
    for (const cv::Point2d corner :
         {cv::Point2d(r.left, r.top), cv::Point2d(r.right, r.top), cv::Point2d(r.left, r.bottom),
          cv::Point2d(r.right, r.bottom)}) {
      const cv::Point2d p = toPicture(corner);
      left = std::min(left, p.x);
      top = std::min(top, p.y);
      right = std::max(right, p.x);
      bottom = std::max(bottom, p.y);
    }
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) ||
        !std::isfinite(bottom) || !inside.contains({left, top}) ||
        !inside.contains({right, bottom})) {
      Debug("earlier picture: a code outside the delivered picture left out");
      continue;
    }
    r.left = std::clamp(static_cast<int>(std::lround(left)), 0, pictureSize.width);
    r.top = std::clamp(static_cast<int>(std::lround(top)), 0, pictureSize.height);
    r.right = std::clamp(static_cast<int>(std::lround(right)), 0, pictureSize.width);
    r.bottom = std::clamp(static_cast<int>(std::lround(bottom)), 0, pictureSize.height);
    out.push_back(std::move(r));
  }
  return static_cast<int>(out.size());
}

int clsBarcodeEngine::ReadPart(const cv::Mat& picture, cv::Rect scan, std::int32_t types,
                               std::vector<BarcodeReading>& out) {
  std::string error;
  // The worker reads the scan rectangle as a view of the picture, so its coordinates are relative
  // to the scan and are moved back by scan.x and scan.y below.
  const auto answer = worker_->Read(picture(scan), types, limit_, error);
  if (!answer) {
    Debug("HRESULT=-1 " + error);
    VLOG(Analysis, Warning) << "barcode reading failed: " << error;
    return -1;
  }
  if (!error.empty()) {
    // Some passes were lost to a dying reader; the others' codes still count.
    Debug("partial reading: " + error);
    VLOG(Analysis, Warning) << "barcode reading partial: " << error;
  }
  Debug("HRESULT=" + std::to_string(answer->status));
  // A missing library or any negative status counts as failure (-1), and no codes are added.
  if (answer->status == barcode::kStatusNoLibrary) {
    VLOG(Analysis, Warning) << "the barcode reader library could not be loaded; no codes read";
    return -1;
  }
  if (answer->status < 0) return -1;
  // A debug line is written for each requested kind in the table that the answer does not list as
  // readable; the read still goes on.
  if (types != 0) {
    for (const barcode::TypeEntry& entry : barcode::kTypeTable) {
      if ((types & entry.value) != 0 && (answer->readableTypes & entry.value) == 0) {
        Debug("unsupported: " + std::string(entry.name));
      }
    }
  }
  for (const barcode::WorkerCode& code : answer->codes) {
    Debug("read image loop barcodes " + code.text);
    BarcodeReading reading;
    reading.left = code.left + scan.x;
    reading.top = code.top + scan.y;
    reading.right = code.right + scan.x;
    reading.bottom = code.bottom + scan.y;
    // Text is decoded from UTF-8, and the raw bytes are kept as base64 for the result text.
    reading.text = DecodeUtf8(code.text);
    reading.type = code.type;
    reading.figure = code.figure;
    reading.rawBase64 = EncodeBase64(code.raw);
    out.push_back(std::move(reading));
  }
  // Returns out's whole size, not only what this call added. Both callers hand in an empty vector
  // and already hold the lock.
  return static_cast<int>(out.size());
}

}  // namespace analysis
