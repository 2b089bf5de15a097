// Black and white of a document page: background, stroke width, ink and paper levels measured
// on the page itself.
#pragma once

#include <opencv2/core.hpp>

namespace ovgraphic {

// What the binarizer measured on a page; useful to tests and to diagnostics.
struct PageMeasures {
  double strokeWidth = 0;  // most frequent width of dark strokes, pixels
  double inkDarkness = 0;  // typical ink depth below the paper, in normalised levels (0..255)
  double paperNoise = 0;   // spread of the paper around its own level, same unit
};

// Ink 0, paper 255, of an 8-bit grey page. `measures` may be null.
cv::Mat BinarizeDocumentPage(const cv::Mat& gray, PageMeasures* measures = nullptr);

}  // namespace ovgraphic
