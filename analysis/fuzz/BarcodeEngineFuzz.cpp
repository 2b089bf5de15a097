// Fuzzes the barcode engine's inputs from outside: the worker's answers (as a dying or confused
// worker might send them), the configuration text a client sends, and the result text built
// from whatever the worker reported, which must always be a JSON object the service can hand on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/clsBarcodeEngine.h"
#include "barcode/worker_protocol.h"
#include "json/json_command_processor.h"

namespace {

#define Check(condition) CheckAt(condition, __LINE__)
void CheckAt(bool condition, int line) {
  if (!condition) {
    std::fprintf(stderr, "check failed on line %d\n", line);
    std::abort();
  }
}

void Answer(std::span<const std::uint8_t> bytes) {
  const auto answer = barcode::ParseAnswer(bytes);
  if (!answer) return;
  // Byte for byte: a NaN figure never equals itself.
  const std::vector<std::uint8_t> again = barcode::EncodeAnswer(*answer);
  Check(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
  std::vector<analysis::BarcodeReading> readings;
  for (const barcode::WorkerCode& code : answer->codes) {
    analysis::BarcodeReading r;
    r.left = code.left;
    r.top = code.top;
    r.right = code.right;
    r.bottom = code.bottom;
    r.type = code.type;
    r.figure = code.figure;
    r.text = analysis::DecodeUtf8(code.text);
    r.rawBase64 = analysis::EncodeBase64(code.raw);
    Check(r.rawBase64.size() == (code.raw.size() + 2) / 3 * 4);
    readings.push_back(std::move(r));
  }
  const std::string text = analysis::BarcodeResultText(readings);
  Check(text.empty() == readings.empty());
  if (text.empty()) return;
  // As the service hands it out (one byte a character, widened): a JSON object with one array
  // a code and the count.
  const auto json = nlohmann::json::parse(config::WidenToUtf8(text), nullptr, false);
  Check(json.is_object() && json.size() == readings.size() + 1);
  Check(json["BarcodeCount"] == std::to_string(readings.size()));
  for (const auto& [key, code] : json.items()) {
    if (key == "BarcodeCount") continue;
    Check(code.is_array() && (code.size() == 7 || code.size() == 8));
    Check(code[code.size() - 2].is_number() && code.back().is_string());
  }
}

void Configuration(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return;
  const int width = 1 + (bytes[0] | (bytes[1] << 8));
  const int height = 1 + (bytes[2] | (bytes[3] << 8));
  const std::string text(reinterpret_cast<const char*>(bytes.data() + 4), bytes.size() - 4);
  const analysis::BarcodeConfiguration parsed = analysis::ParseBarcodeConfiguration(text);
  analysis::clsBarcodeEngine engine(nullptr, text, width, height, [](std::string_view) {});
  if (parsed.types) Check(engine.Types() == *parsed.types);
  if (const auto& r = engine.Region()) {
    Check(parsed.regionPercent.has_value());
    Check(0 <= r->left && r->left < r->right && r->right <= width);
    Check(0 <= r->top && r->top < r->bottom && r->bottom <= height);
  }
  // No worker: a reading fails cleanly.
  std::vector<analysis::BarcodeReading> readings;
  Check(engine.ReadBarcodes(cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), readings) == -1);
  Check(readings.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    Answer(rest);
  } else {
    Configuration(rest);
  }
  return 0;
}
