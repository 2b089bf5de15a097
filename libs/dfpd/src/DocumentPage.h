// Pictures of the documents that lie on the simulated desk.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "dfpd/SimScene.h"

namespace dfpd {

// Pages are generated at this resolution.
constexpr double kPagePxPerMm = 300.0 / 25.4;

// The document's picture (8-bit BGR) and its size on the desk in millimetres, with the
// document's widthMm/heightMm applied. False (and *error) when a picture file cannot be read.
bool MakeDocumentPage(const Document& doc, cv::Mat* page, cv::Size2d* sizeMm, std::string* error);

// Natural size without drawing anything (picture files are only opened far enough to learn
// their size and resolution).
bool DocumentPageSizeMm(const Document& doc, cv::Size2d* sizeMm, std::string* error);

// Bars and spaces of a Code 128 (code set B) symbol as module widths, start and stop included.
std::string Code128Modules(const std::string& text);

// Resolution stored in a PNG (pHYs) or JPEG (JFIF) file, in dots per inch; 0 when none.
double StoredDpi(const std::string& path);

}  // namespace dfpd
