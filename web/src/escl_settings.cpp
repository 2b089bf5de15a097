// Reading a ScanSettings document with libxml2 and checking it against the camera's offer.
#include "web/escl_settings.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace web {

namespace {

// Turns an eSCL ScanSettings request body into a ScanRequest for the camera, or into an error
// carrying HTTP status 400 for unreadable input and 409 for settings that are not offered.
// ParseScanSettings screens the raw text, parses it with libxml2 and hands the tree to Collect.
// Collect flattens the tree into leaf-name/text pairs plus one value map per ScanRegion, so the
// checks ignore prefixes and nesting positions. A region is checked against the platen size and,
// unless it covers the whole area, becomes a selection in thousandths of that area.
constexpr std::array<int, 4> kResolutions = {100, 200, 300, 400};
// A region this close to the whole area (about a millimetre) is the whole area: clients turn
// the size into millimetres and back and lose a unit or two on the way.
constexpr int kWholeAreaSlack = 12;
// Deeper nesting than this is no ScanSettings document.
constexpr int kMaxDepth = 16;

// Deleter for unique_ptr, so the parsed document is freed with xmlFreeDoc on every return path of
// ParseScanSettings.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// libxml2 keeps the prefix apart from the name, so scan:ScanRegion yields ScanRegion; a node
// without a name yields an empty view that points into nothing.
std::string_view LocalName(const xmlNode* node) {
  return node->name != nullptr ? std::string_view(reinterpret_cast<const char*>(node->name))
                               : std::string_view();
}

// xmlNodeGetContent joins the text of the node and all its descendants into a fresh buffer that
// must go back through xmlFree. The result is trimmed of surrounding spaces, tabs and line breaks,
// so "  300\n" becomes "300" and all-blank text becomes empty.
std::string TextOf(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A plain non-negative decimal of at most six digits.
std::optional<int> Number(const std::string& text) {
  // Six digits keep stoi at most 999999, far from int overflow; signs, spaces, decimal points and
  // empty text are refused, so "-5", "3.0" and "" all give nullopt.
  if (text.empty() || text.size() > 6 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoi(text);
}

// std::less<> lets the lookups use a string_view key without building a string.
struct Region {
  std::map<std::string, std::string, std::less<>> values;
};

struct Collected {
  std::map<std::string, std::string, std::less<>> values;  // last value of each leaf name
  std::vector<Region> regions;
  bool tooDeep = false;
};

// Walks element children only, skipping text and comments. A ScanRegion opens a new Region for
// everything below it; another element with element children is descended into with the same
// target. A leaf stores its trimmed text under its local name, and a later leaf with the same name
// replaces an earlier one. Depth counts from the root at 0; past kMaxDepth the walk stops and sets
// tooDeep, which keeps the recursion bounded.
void Collect(const xmlNode* node, int depth, Collected& out, Region* region) {
  if (depth > kMaxDepth) {
    out.tooDeep = true;
    return;
  }
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    const std::string_view name = LocalName(child);
    if (name == "ScanRegion") {
      out.regions.emplace_back();
      Collect(child, depth + 1, out, &out.regions.back());
      continue;
    }
    // An element counts as a container if any child is an element, and text mixed in beside those
    // elements is then never stored.
    bool hasElements = false;
    for (const xmlNode* c = child->children; c != nullptr; c = c->next) {
      hasElements = hasElements || c->type == XML_ELEMENT_NODE;
    }
    if (hasElements) {
      Collect(child, depth + 1, out, region);
    } else if (region != nullptr) {
      region->values[std::string(name)] = TextOf(child);
    } else {
      out.values[std::string(name)] = TextOf(child);
    }
  }
}

// 409 marks readable settings that are not offered; 400 marks input that cannot be read as
// settings at all.
SettingsError Conflict(std::string message) { return {409, std::move(message)}; }
SettingsError Malformed(std::string message) { return {400, std::move(message)}; }

}  // namespace

// The returned sides bound every scan region and are advertised as MaxWidth and MaxHeight.
PlatenSize PlatenFor(bool landscape) {
  // The service's whole-area rows at 300 dpi: one pixel is one eSCL unit.
  return landscape ? PlatenSize{5432, 3848} : PlatenSize{2720, 3840};
}

// An unlisted enum value falls back to the generic binary type.
std::string_view MimeType(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::kJpeg:
      return "image/jpeg";
    case DocumentFormat::kPng:
      return "image/png";
    case DocumentFormat::kPdf:
      return "application/pdf";
  }
  return "application/octet-stream";
}

// Fields missing from the document keep ScanRequest's defaults, so only given values are checked
// and copied; the first failing check returns its error and nothing after it is examined.
std::variant<ScanRequest, SettingsError> ParseScanSettings(std::string_view document,
                                                           const PlatenSize& platen) {
  if (document.empty()) return Malformed("the request holds no ScanSettings document");
  if (document.size() > kMaxSettingsBytes)
    return Malformed("the ScanSettings document is too long");
  // Declarations would let the document define entities; no ScanSettings needs one, so they
  // are refused before the parser sees them.
  if (document.find("<!DOCTYPE") != std::string_view::npos ||
      document.find("<!ENTITY") != std::string_view::npos) {
    return Malformed("document type declarations are not accepted");
  }
  // XML_PARSE_NONET stops libxml2 from fetching anything over the network, and the two quiet flags
  // keep parse messages off stderr; a failed parse gives null.
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return Malformed("the ScanSettings document is not well-formed XML");
  // Checked again on the parsed tree, so the refusal does not rest on the text search alone.
  if (xmlGetIntSubset(doc.get()) != nullptr) {
    return Malformed("document type declarations are not accepted");
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  // Only the local name is compared, so any prefix on ScanSettings passes.
  if (root == nullptr || LocalName(root) != "ScanSettings") {
    return Malformed("the document is not a ScanSettings document");
  }
  Collected found;
  Collect(root, 0, found, nullptr);
  if (found.tooDeep) return Malformed("the ScanSettings document nests too deeply");
  // Looks up a top-level leaf by local name; because Collect overwrote earlier values, the last
  // occurrence in the document wins.
  const auto value = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = found.values.find(name);
    return it == found.values.end() ? std::nullopt : std::optional<std::string>(it->second);
  };

  ScanRequest request;
  // A missing InputSource is taken to mean the platen.
  if (auto source = value("InputSource"); source && *source != "Platen") {
    return Conflict("input source " + *source + " is not offered (Platen only)");
  }

  // Absent resolutions default to 300 dpi; given ones must agree.
  int dpi = 0;
  // XResolution 300 with no YResolution gives 300, while 300 with 200 is a conflict; if neither is
  // given, dpi stays 0 and request.dpi keeps its default.
  for (const char* name : {"XResolution", "YResolution"}) {
    const auto text = value(name);
    if (!text) continue;
    const std::optional<int> number = Number(*text);
    if (!number) return Malformed(std::string(name) + " is not a number");
    if (dpi != 0 && *number != dpi) {
      return Conflict("different horizontal and vertical resolutions are not offered");
    }
    dpi = *number;
  }
  if (dpi != 0) {
    if (std::find(kResolutions.begin(), kResolutions.end(), dpi) == kResolutions.end()) {
      return Conflict("resolution " + std::to_string(dpi) +
                      " dpi is not offered (100, 200, 300 or 400)");
    }
    request.dpi = dpi;
  }

  // Each accepted name gets its own code from 1 to 3; a missing ColorMode leaves the request
  // default.
  if (auto mode = value("ColorMode")) {
    if (*mode == "RGB24") {
      request.colourMode = 1;
    } else if (*mode == "Grayscale8") {
      request.colourMode = 2;
    } else if (*mode == "BlackAndWhite1") {
      request.colourMode = 3;
    } else {
      return Conflict("colour mode " + *mode +
                      " is not offered (RGB24, Grayscale8 or BlackAndWhite1)");
    }
  }

  // The extended element names the format the client really wants when both are present.
  auto format = value("DocumentFormatExt");
  if (!format) format = value("DocumentFormat");
  if (format) {
    if (*format == "image/jpeg") {
      request.format = DocumentFormat::kJpeg;
    } else if (*format == "image/png") {
      request.format = DocumentFormat::kPng;
    } else if (*format == "application/pdf") {
      request.format = DocumentFormat::kPdf;
    } else {
      return Conflict("document format " + *format +
                      " is not offered (image/jpeg, image/png or application/pdf)");
    }
  }

  // Several ScanRegion elements are a conflict even if they are identical, matching the advertised
  // MaxScanRegions of 1.
  if (found.regions.size() > 1) return Conflict("only one scan region is offered");
  if (found.regions.size() == 1) {
    const Region& region = found.regions.front();
    const auto field = [&](std::string_view name) -> std::optional<std::string> {
      const auto it = region.values.find(name);
      return it == region.values.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // Regions must be in 300ths of an inch, the unit of the platen size; missing units are taken
    // to be that unit.
    if (auto units = field("ContentRegionUnits");
        units && *units != "escl:ThreeHundredthsOfInches") {
      return Conflict("region units " + *units + " are not offered");
    }
    std::array<int, 4> r{};  // x, y, width, height
    const char* names[4] = {"XOffset", "YOffset", "Width", "Height"};
    for (int i = 0; i < 4; ++i) {
      const auto text = field(names[i]);
      // A missing offset defaults to 0, but a missing width or height defaults to -1, which the
      // next check refuses; a region may leave out its position but must give its size.
      const std::optional<int> number = text ? Number(*text) : std::optional<int>(i < 2 ? 0 : -1);
      if (!number) return Malformed(std::string("region value ") + names[i] + " is not a number");
      r[i] = *number;
    }
    if (r[2] <= 0 || r[3] <= 0) return Conflict("the scan region needs a width and a height");
    // The slack lets a region reach up to 12 units past the edge: on a 2720-wide platen, x 0 with
    // width 2732 passes and 2733 is refused.
    if (r[0] + r[2] > platen.width + kWholeAreaSlack ||
        r[1] + r[3] > platen.height + kWholeAreaSlack) {
      return Conflict("the scan region reaches beyond the area of " + std::to_string(platen.width) +
                      " x " + std::to_string(platen.height) + " units");
    }
    // Any region, whole or not, turns autocrop off; without a region the request keeps its
    // default.
    request.autoCrop = false;
    // A region is whole when it starts within 6 units of the corner and reaches within 12 of both
    // far edges; for example, 0,0,2710,3835 on 2720 x 3840 counts as whole and leaves selection
    // unset.
    const bool whole = r[0] <= kWholeAreaSlack / 2 && r[1] <= kWholeAreaSlack / 2 &&
                       r[2] >= platen.width - kWholeAreaSlack &&
                       r[3] >= platen.height - kWholeAreaSlack;
    if (!whole) {
      // Rounds starts down and ends up so the selection never cuts into the area asked for, then
      // clamps to 0..1000 to absorb the slack. For example, x 680 and width 680 on 2720 give 250
      // and 500; an end at 2730 gives 1004, clamped to 1000.
      const auto thousandths = [](int units, int whole, bool up) {
        const double t = 1000.0 * units / whole;
        return std::clamp(static_cast<std::int32_t>(up ? std::ceil(t) : std::floor(t)), 0, 1000);
      };
      std::array<std::int32_t, 4> s = {thousandths(r[0], platen.width, false),
                                       thousandths(r[1], platen.height, false),
                                       thousandths(r[0] + r[2], platen.width, true),
                                       thousandths(r[1] + r[3], platen.height, true)};
      // A region narrower than a thousandth still gets one.
      if (s[2] <= s[0]) s[0] = std::max(0, s[2] - 1), s[2] = s[0] + 1;
      // Clamping can make the start equal the end: y 3845 with height 1 on 3840 gives 1000 and
      // 1000, which becomes 999 to 1000.
      if (s[3] <= s[1]) s[1] = std::max(0, s[3] - 1), s[3] = s[1] + 1;
      request.selection = s;
    }
  }
  return request;
}

}  // namespace web
