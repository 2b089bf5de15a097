// Finding the one sheet of paper in a preview picture among everything else that is bright:
// candidates from several brightness levels, from edges and from colour, each scored by how much
// it looks like a document.
#pragma once

#include <array>

#include <opencv2/core.hpp>

namespace ovgraphic {

struct DocumentFit {
  std::array<cv::Point2d, 4> corners{};  // convex order, not yet P1..P4
  double score = 0;                       // 0..1, product of the shape and edge figures
  double edgeSupport = 0;                 // weakest side's share of its length on an edge, 0..1
  double borderContact = 0;               // share of the outline on the picture's border, 0..1
  // The fit may be reported as a document: its sides are found along real edges, its corners
  // are near right angles and it is no region cut off by the picture's border.
  bool trusted = false;
};

// The most document-like quadrilateral below `startLine` of `picture` (8-bit BGR or grey) with
// at least `minAreaFraction` of the picture's area; `feature` is its PaperFeature picture.
// False when nothing document-like lies there.
bool DetectDocument(const cv::Mat& picture, const cv::Mat& feature, int startLine,
                    double minAreaFraction, DocumentFit* fit);

}  // namespace ovgraphic
