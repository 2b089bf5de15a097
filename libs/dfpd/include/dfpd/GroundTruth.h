// Where every document of a scene lies, in each picture the camera and the service produce.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "dfpd/CameraSetup.h"
#include "dfpd/SimScene.h"

namespace dfpd {

// Corners in the page's own order: top-left, top-right, bottom-right, bottom-left (as the page
// reads, whatever its angle on the desk).
using Quad = std::array<cv::Point2d, 4>;

struct DocumentTruth {
  int index = 0;
  DocumentKind kind = DocumentKind::kText;
  cv::Size2d sizeMm;
  double angleDeg = 0.0;
  Quad desk;           // millimetres from the document area's centre
  Quad fullFrame;      // raw full frame, standard readout window
  Quad preview;        // raw preview, subsampling 4 (916 x 687)
  Quad previewFast;    // raw preview, subsampling 2 (1832 x 1374)
  Quad previewBitmap;  // corrected preview bitmap (687 x 916, landscape models 916 x 687)
  Quad fullImage;      // corrected full image (size of the cut-off rectangle)
  std::map<int, Quad> delivered;  // by dpi 100, 200, 300, 400 at the default size table
};

struct GroundTruth {
  int cameraType = 7750;
  int lensVersion = 3;
  cv::Size2d areaMm;
  cv::Size previewBitmapSize;
  cv::Size fullImageSize;
  std::map<int, cv::Size> deliveredSizes;
  std::vector<DocumentTruth> documents;
};

// Page size in millimetres of a document as it will be rendered (picture files are opened to
// learn their size and resolution). False when a picture cannot be read.
bool DocumentSizeMm(const Document& doc, cv::Size2d* size);

GroundTruth ComputeGroundTruth(const Scene& scene, const CameraSetup& setup);
nlohmann::json ToJson(const GroundTruth& truth);

}  // namespace dfpd
