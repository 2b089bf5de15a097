// Snapshot options and the command record they make.
#include "snapshot_options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

namespace vidoractl {

// strtol skips leading white space and takes a sign, so " 42" and "+42" parse. Trailing
// characters, empty text and values outside int32 fail, leaving `value` untouched.
bool ParseInt(const std::string& text, std::int32_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  value = static_cast<std::int32_t>(parsed);
  return true;
}

namespace {

// The comma-separated integers of `text`, each within lo..hi; nothing when one is not.
std::optional<std::vector<std::int32_t>> ParseList(const std::string& text, std::int32_t lo,
                                                   std::int32_t hi) {
  // getline drops a trailing empty item, so "1,2,3,4," gives four values. An empty item between
  // commas, as in "1,,2", fails ParseInt and makes the whole list nothing. Empty text gives an
  // empty list.
  std::stringstream in(text);
  std::string item;
  std::vector<std::int32_t> values;
  while (std::getline(in, item, ',')) {
    std::int32_t number = 0;
    if (!ParseInt(item, number) || number < lo || number > hi) return std::nullopt;
    values.push_back(number);
  }
  return values;
}

}  // namespace

std::optional<std::string> ParseSnapshotOptions(const std::vector<std::string>& args,
                                                std::size_t& i, const SnapshotOptionSet& allowed,
                                                SnapshotOptions& out) {
  int modes = 0;
  // Options are consumed while the next argument starts with "--"; `i` ends on the last argument
  // consumed, including any value an option took.
  while (i + 1 < args.size() && args[i + 1].rfind("--", 0) == 0) {
    const std::string& option = args[++i];
    // Reads the argument after the option as a number in lo..hi. It advances `i` past that
    // argument even when the range check then fails.
    auto value = [&](std::int32_t lo, std::int32_t hi,
                     std::int32_t& into) -> std::optional<std::string> {
      std::int32_t number = 0;
      if (i + 1 >= args.size() || !ParseInt(args[i + 1], number)) {
        return option + " needs a number";
      }
      ++i;
      if (number < lo || number > hi) {
        return option + " must lie in " + std::to_string(lo) + ".." + std::to_string(hi);
      }
      into = number;
      return std::nullopt;
    };
    std::optional<std::string> error;
    // Every mode option counts, so repeating the same one (--grey --grey) is also refused by the
    // check after the loop.
    if (option == "--color" || option == "--colour") {
      out.colourMode = 1;
      ++modes;
    } else if (option == "--gray" || option == "--grey") {
      out.colourMode = 2;
      ++modes;
    } else if (option == "--bw") {
      out.colourMode = 3;
      ++modes;
    } else if (option == "--dpi") {
      std::int32_t dpi = 0;
      error = value(100, 400, dpi);
      // The range test comes first, so 150 passes 100..400 and is then refused for not being a
      // whole hundred.
      if (!error && dpi % 100 != 0) error = "--dpi must be 100, 200, 300 or 400";
      out.dpi = dpi;
    } else if (option == "--contrast") {
      error = value(0, 100, out.contrast);
    } else if (option == "--filter") {
      error = value(-1, 3, out.filter);
    } else if (option == "--autocrop") {
      out.autoCrop = true;
    } else if (option == "--select") {
      if (i + 1 >= args.size()) return "--select needs L,T,R,B";
      // The selection is in thousandths of the preview: "100,50,900,950" cuts off a tenth on each
      // side and a twentieth at the top and bottom.
      const auto list = ParseList(args[++i], 0, 1000);
      if (!list) return "--select takes four values 0..1000 (thousandths of the preview)";
      const std::vector<std::int32_t>& values = *list;
      if (values.size() != 4) return "--select needs four values L,T,R,B";
      if (values[0] >= values[2] || values[1] >= values[3]) {
        return "--select needs left < right and top < bottom";
      }
      out.selection = std::array<std::int32_t, 4>{values[0], values[1], values[2], values[3]};
    } else if (option == "--barcodes") {
      out.barcodes = true;
    } else if (option == "--barcode-types") {
      if (i + 1 >= args.size()) return "--barcode-types needs NAME,NAME,...";
      // Empty names are skipped, so ",QR," gives just QR. The list replaces earlier types, and
      // choosing types also turns barcode reading on.
      std::stringstream in(args[++i]);
      std::string item;
      out.barcodeTypes.clear();
      while (std::getline(in, item, ',')) {
        if (!item.empty()) out.barcodeTypes.push_back(item);
      }
      if (out.barcodeTypes.empty()) return "--barcode-types needs at least one type name";
      out.barcodes = true;
    } else if (option == "--barcode-region") {
      if (i + 1 >= args.size()) return "--barcode-region needs L,T,R,B";
      const auto list = ParseList(args[++i], 0, 100);
      if (!list) return "--barcode-region takes four values 0..100 (percent of the picture)";
      const std::vector<std::int32_t>& values = *list;
      if (values.size() != 4 || values[0] >= values[2] || values[1] >= values[3]) {
        return "--barcode-region needs L,T,R,B with left < right and top < bottom";
      }
      out.barcodeRegion = std::array<std::int32_t, 4>{values[0], values[1], values[2], values[3]};
      out.barcodes = true;
    } else if (option == "--compress") {
      out.compress = true;
    } else if (option == "--json") {
      out.json = true;
    } else if (option == "--phases" && allowed.phases) {
      out.phases = true;
    } else if (option == "--finished" && allowed.finished) {
      out.finished = true;
    } else {
      return "unknown snapshot option " + option;
    }
    if (error) return error;
  }
  // These cross-option rules run only after every option has been read, so their order on the
  // command line does not matter.
  if (modes > 1) return "choose one of --color, --gray and --bw";
  if (out.selection && out.autoCrop) return "--select and --autocrop exclude each other";
  return std::nullopt;
}

core::VidoraServiceCommand SnapshotCommand(const SnapshotOptions& options, int phase) {
  core::VidoraServiceCommand command;
  // The phase number goes into CaptureFullFrame: 1 for a single call, and 2 to 4 for the steps of
  // a phased snapshot.
  command.CaptureFullFrame = phase;
  command.Colormode = options.colourMode;
  command.Resolution = options.dpi;
  command.Contrast = options.contrast;
  command.Filter = options.filter;
  command.AutoCrop = options.autoCrop ? 1 : 0;
  // Without --select the four rectangle fields keep whatever VidoraServiceCommand defaults them
  // to.
  if (options.selection) {
    command.rectManualSelectionLeft = (*options.selection)[0];
    command.rectManualSelectionTop = (*options.selection)[1];
    command.rectManualSelectionRight = (*options.selection)[2];
    command.rectManualSelectionBottom = (*options.selection)[3];
  }
  // Only a request for the compressed copy is sent: clearing the flag would also stop the
  // compressed previews that another client asked for.
  if (options.compress) command.SharedMemCompressedBitmaps = 1;
  return command;
}

std::string BarcodeConfigurationText(const SnapshotOptions& options) {
  nlohmann::ordered_json command;
  command["cmd"] = "barcodeconfiguration";
  if (!options.barcodeTypes.empty()) command["BarcodeTypes"] = options.barcodeTypes;
  if (options.barcodeRegion) {
    nlohmann::ordered_json region = nlohmann::ordered_json::array();
    // Region values are sent as strings: {10,20,90,80} becomes ["10","20","90","80"].
    for (std::int32_t v : *options.barcodeRegion) region.push_back(std::to_string(v));
    command["Region"] = region;
  }
  return command.dump();
}

std::vector<std::string> BarcodeLines(const std::string& resultText) {
  std::vector<std::string> lines;
  if (resultText.empty()) return lines;
  // The parse does not throw; anything that is not a JSON object becomes one line that quotes the
  // raw text.
  const auto result = nlohmann::json::parse(resultText, nullptr, false);
  if (!result.is_object()) return {"(the barcode result does not parse: " + resultText + ")"};
  for (const auto& item : result.items()) {
    // Named, not a structured binding: a lambda below uses it.
    const nlohmann::json& code = item.value();
    // Keys other than BarcodeCount that hold arrays of 7 or 8 items are taken as codes; the rest
    // are skipped.
    if (item.key() == "BarcodeCount" || !code.is_array()) continue;
    // Text, type name (absent for a type outside the table), box, figure, raw bytes.
    const bool named = code.size() == 8;
    if (code.size() != 7 && code.size() != 8) continue;
    // String items print without quotes, and other items print as their JSON text.
    auto text = [&](std::size_t i) {
      return code[i].is_string() ? code[i].get<std::string>() : code[i].dump();
    };
    // In an 8-item code the box starts at item 2. For ["ABC","QR",10,20,110,120,…] that gives "QR
    // at 10,20 - 110,120: ABC".
    const std::size_t box = named ? 2 : 1;
    lines.push_back((named ? text(1) : std::string("(unnamed type)")) + " at " + text(box) + "," +
                    text(box + 1) + " - " + text(box + 2) + "," + text(box + 3) + ": " + text(0));
  }
  return lines;
}

nlohmann::ordered_json DocumentsJson(const core::VidoraSnapshotResult& result) {
  nlohmann::ordered_json documents = nlohmann::ordered_json::array();
  // Points are read four at a time as one quadrilateral; a last group of fewer than four is
  // ignored.
  for (std::size_t q = 0; q + 4 <= result.Points.size(); q += 4) {
    bool filled = false;
    nlohmann::ordered_json quad = nlohmann::ordered_json::array();
    for (std::size_t i = q; i < q + 4; ++i) {
      const core::VidoraSnapshotResult::Point& p = result.Points[i];
      // A quad is kept when any of its points is neither (0,0) nor (-1,-1), so an all-empty quad
      // is left out of the list.
      filled = filled || !((p.x == 0 && p.y == 0) || (p.x == -1 && p.y == -1));
      quad.push_back({p.x, p.y});
    }
    if (filled) documents.push_back(quad);
  }
  return documents;
}

std::string ResultJson(const core::VidoraSnapshotResult& r) {
  // ordered_json keeps the keys in the order of the table below, so the printed record has a fixed
  // field order.
  nlohmann::ordered_json out;
  const std::pair<const char*, std::int32_t> values[] = {
      {"Width", r.Width},
      {"Height", r.Height},
      {"ImageSize", r.ImageSize},
      {"BitsPerChannel", r.BitsPerChannel},
      {"Channels", r.Channels},
      {"FrameID", r.FrameID},
      {"FrameBuffer", r.FrameBuffer},
      {"FrameAvailable", r.FrameAvailable},
      {"FrameStatus", r.FrameStatus},
      {"Brightness", r.Brightness},
      {"BrightnessStatus", r.BrightnessStatus},
      {"ResultKind", r.ResultKind},
      {"ObjectAngle", r.ObjectAngle},
      {"DetectedObjectCount", r.DetectedObjectCount},
      {"DetectionState", r.DetectionState},
      {"AutoCrop", r.AutoCrop},
      {"ValidFrame", r.ValidFrame},
      {"DetectionFlag", r.DetectionFlag},
      {"ValidCornerCount", r.ValidCornerCount}};
  for (const auto& [name, value] : values) out[name] = value;
  // Each corner is written as an [x, y] pair, in the record's order 1 to 4.
  out["corners"] = {{r.Corner1X, r.Corner1Y},
                    {r.Corner2X, r.Corner2Y},
                    {r.Corner3X, r.Corner3Y},
                    {r.Corner4X, r.Corner4Y}};
  out["documents"] = DocumentsJson(r);
  return out.dump();
}

}  // namespace vidoractl
