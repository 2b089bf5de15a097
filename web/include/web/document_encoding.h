// Encoding a delivered picture as the document a scan job asked for: JPEG, PNG or PDF.
#pragma once

#include <optional>
#include <string>

#include "core/picture_encoder.h"
#include "web/escl_settings.h"

namespace web {

// JPEG quality of scanned documents and of preview frames encoded here.
inline constexpr int kDocumentJpegQuality = 90;

// The encoded document, or nothing when the picture is not 8-bit with 1 or 3 channels or the
// library failed. `blackWhite` pictures (one channel, 0 or 255) become one-bit PNGs. A PDF holds
// one page whose physical size is the picture's at `dpi`, the picture embedded as JPEG for
// colour and grey, losslessly for black and white.
std::optional<std::string> EncodeDocument(const core::PictureView& picture, bool blackWhite,
                                          int dpi, DocumentFormat format);

std::optional<std::string> EncodeJpegDocument(const core::PictureView& picture, int quality);
std::optional<std::string> EncodePngDocument(const core::PictureView& picture, bool blackWhite);
std::optional<std::string> EncodePdfDocument(const core::PictureView& picture, bool blackWhite,
                                             int dpi);

}  // namespace web
