// What a scan job asks for: the eSCL ScanSettings document read into checked values.
//
// The document is outside input: it is parsed by libxml2 without network access, external
// entities or document type declarations, and every value is checked against what the camera
// offers before a job is made of it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace web {

// eSCL measures regions in three-hundredths of an inch.
inline constexpr int kEsclUnitsPerInch = 300;

// The area the camera delivers uncut, in eSCL units: the whole-area size at 300 dpi.
struct PlatenSize {
  int width = 0;
  int height = 0;
};

// The whole area of the portrait models and of the landscape-sensor models (7755 to 7758),
// which see the desk turned and from further away.
PlatenSize PlatenFor(bool landscape);

enum class DocumentFormat { kJpeg, kPng, kPdf };
std::string_view MimeType(DocumentFormat format);

struct ScanRequest {
  int colourMode = 1;  // 1 colour, 2 grey, 3 black and white (the snapshot's colour modes)
  int dpi = 300;
  int contrast = -1;  // -1: none (eSCL has no contrast; the page sets it)
  DocumentFormat format = DocumentFormat::kJpeg;
  // No region: cut to the document the preview found. A region covering the whole area gives
  // the whole area; a smaller one a selection in thousandths of the preview (left, top,
  // right, bottom).
  bool autoCrop = true;
  std::optional<std::array<std::int32_t, 4>> selection;
};

// Why a document was refused, with the HTTP status to answer: 400 for a document that is not
// a well-formed ScanSettings, 409 for settings the camera cannot honour.
struct SettingsError {
  int status = 400;
  std::string message;
};

// Documents longer than this are refused before parsing.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

std::variant<ScanRequest, SettingsError> ParseScanSettings(std::string_view document,
                                                           const PlatenSize& platen);

}  // namespace web
