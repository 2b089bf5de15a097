// Ground truth: document corners in every picture of the camera and the service.
#include "dfpd/GroundTruth.h"

#include <cmath>

#include "DocumentPage.h"
#include "dfpd/CameraGeometry.h"

namespace dfpd {

namespace {

// Only these dpi values get a delivered size and delivered corners, and they are the only keys
// that ToJson writes under "delivered" and "delivered_sizes".
constexpr int kDpis[] = {100, 200, 300, 400};

// Applies f to the four corners in index order, so every mapped quad keeps the corner order of the
// quad it came from.
Quad Map(const Quad& q, const auto& f) {
  Quad out;
  for (int i = 0; i < 4; ++i) out[i] = f(q[i]);
  return out;
}

// Writes each corner as a two-element [x, y] array, giving an array of four pairs.
nlohmann::json QuadJson(const Quad& q) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& p : q) a.push_back({p.x, p.y});
  return a;
}

nlohmann::json SizeJson(cv::Size s) { return {s.width, s.height}; }

}  // namespace

// Passes a null error pointer, so callers learn only whether the size could be found, not why it
// could not.
bool DocumentSizeMm(const Document& doc, cv::Size2d* size) {
  return DocumentPageSizeMm(doc, size, nullptr);
}

// The picture sizes depend only on the setup and are computed once. Each document's quads are then
// derived from its desk corners.
GroundTruth ComputeGroundTruth(const Scene& scene, const CameraSetup& setup) {
  const CameraGeometry geo(setup);
  GroundTruth truth;
  truth.cameraType = setup.type;
  truth.lensVersion = geo.Setup().lensVersion;
  truth.areaMm = geo.DocumentAreaMm();
  truth.previewBitmapSize = geo.PreviewBitmapSize();
  truth.fullImageSize = geo.CorrectedFullSize();
  for (int dpi : kDpis) truth.deliveredSizes[dpi] = geo.DeliveredSize(dpi);

  for (size_t i = 0; i < scene.documents.size(); ++i) {
    const Document& doc = scene.documents[i];
    DocumentTruth t;
    // Holds the position in scene.documents, so skipped documents leave gaps in the indices
    // written to JSON.
    t.index = static_cast<int>(i);
    t.kind = doc.kind;
    t.angleDeg = doc.angleDeg;
    if (!DocumentSizeMm(doc, &t.sizeMm)) continue;  // an unreadable picture is not on the desk
    // At 90°, c = 0 and s = 1, so the corner (-hw, -hh) lands at (xMm - hh, yMm + hw). At 0° each
    // corner is just the centre plus or minus the half sizes.
    const double a = doc.angleDeg * CV_PI / 180.0, c = std::cos(a), s = std::sin(a);
    const double hw = t.sizeMm.width / 2, hh = t.sizeMm.height / 2;
    // Top-left, top-right, bottom-right, bottom-left around the centre, which is the order that
    // ToJson states in "corner_order".
    const cv::Point2d local[4] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
    for (int k = 0; k < 4; ++k) {
      // Counter-clockwise as seen from above with y pointing down the page.
      t.desk[k] = {doc.xMm + local[k].x * c + local[k].y * s,
                   doc.yMm - local[k].x * s + local[k].y * c};
    }
    t.fullFrame = Map(t.desk, [&](cv::Point2d p) { return geo.DeskToRaw(p); });
    // Preview corners come from the raw full-frame corners with factor 4, and previewFast uses
    // factor 2. These are the two subsampling values that the camera's SetParam accepts.
    t.preview = Map(t.fullFrame, [](cv::Point2d p) { return CameraGeometry::RawToPreview(p, 4); });
    t.previewFast =
        Map(t.fullFrame, [](cv::Point2d p) { return CameraGeometry::RawToPreview(p, 2); });
    // The corrected pictures map straight from desk millimetres for each target size, not through
    // the raw frame.
    t.previewBitmap =
        Map(t.desk, [&](cv::Point2d p) { return geo.DeskToCorrected(p, truth.previewBitmapSize); });
    t.fullImage =
        Map(t.desk, [&](cv::Point2d p) { return geo.DeskToCorrected(p, truth.fullImageSize); });
    for (int dpi : kDpis) {
      t.delivered[dpi] = Map(
          t.desk, [&](cv::Point2d p) { return geo.DeskToCorrected(p, truth.deliveredSizes[dpi]); });
    }
    truth.documents.push_back(t);
  }
  return truth;
}

nlohmann::json ToJson(const GroundTruth& truth) {
  nlohmann::json docs = nlohmann::json::array();
  for (const DocumentTruth& t : truth.documents) {
    nlohmann::json delivered = nlohmann::json::object();
    // JSON object keys must be strings, so dpi 100 becomes the key "100".
    for (const auto& [dpi, q] : t.delivered) delivered[std::to_string(dpi)] = QuadJson(q);
    docs.push_back({{"index", t.index},
                    {"kind", DocumentKindName(t.kind)},
                    {"size_mm", {t.sizeMm.width, t.sizeMm.height}},
                    {"angle_deg", t.angleDeg},
                    {"desk_mm", QuadJson(t.desk)},
                    {"full_frame", QuadJson(t.fullFrame)},
                    {"preview", QuadJson(t.preview)},
                    {"preview_fast", QuadJson(t.previewFast)},
                    {"preview_bitmap", QuadJson(t.previewBitmap)},
                    {"full_image", QuadJson(t.fullImage)},
                    {"delivered", delivered}});
  }
  nlohmann::json sizes = nlohmann::json::object();
  for (const auto& [dpi, s] : truth.deliveredSizes) sizes[std::to_string(dpi)] = SizeJson(s);
  return {{"camera_type", truth.cameraType},
          {"lens_version", truth.lensVersion},
          {"corner_order", "top-left, top-right, bottom-right, bottom-left of each page"},
          {"area_mm", {truth.areaMm.width, truth.areaMm.height}},
          {"preview_bitmap_size", SizeJson(truth.previewBitmapSize)},
          {"full_image_size", SizeJson(truth.fullImageSize)},
          {"delivered_sizes", sizes},
          {"documents", docs}};
}

}  // namespace dfpd
