// Preview document detector: one document's corners, validity and angle, the same-object
// counter that reports a document once it lies still, the null object and the activity value.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "document_detector.h"
#include "handle_table.h"
#include "image_object.h"
#include "ovgraphic/ovgraphic.h"
#include "paper_segmentation.h"

namespace ovgraphic {
namespace {

constexpr int kCornerMargin = 3;           // a corner this close to the searched edge is cut off
constexpr double kMinAreaFraction = 0.01;  // of the picture
constexpr int kActivityCell = 8;

// Keeps one detector's state between frames. Analyse is called once per preview frame and rewrites
// the per-frame results; CheckForNewObject then reads them together with the counters that span
// frames. The public fields are settings written by the extern "C" setters, always while mutex_ is
// held.
class ObjectDetector {
 public:
  ObjectDetector(int width, int height) : size_(width, height) {}

  // Every call clears the previous frame's result before detecting. A frame without a document
  // therefore leaves found_ false and resets the movement counters, so a later reappearance starts
  // counting from zero.
  int Analyse(const ImageObject& image) {
    if (image.width != size_.width || image.height != size_.height) return kOVGErrorFormat;
    if (image.layout == kOVGLayoutBayer) return kOVGErrorFormat;
    const cv::Mat picture = image.Channels() == 1 ? image.View() : ColorOf(image);
    cv::Mat feature = PaperFeature(picture);
    UpdateActivity(feature);

    // These are kept before corners_ is overwritten, so that movement can be measured against the
    // previous frame.
    const auto previousCorners = corners_;
    const bool previousFound = found_;
    found_ = false;
    valid_.fill(false);
    validFrame_ = false;
    angle_ = 0;
    DocumentFit fit;
    if (DetectDocument(picture, feature, startLine_, kMinAreaFraction, &fit)) {
      found_ = true;
      corners_ = OrderCorners(fit.corners);
      // The angle is taken from the side running from the second ordered corner to the first. For
      // example, corner 0 at (100,10) and corner 1 at (0,0) give atan2(10,100), about 5.7 degrees.
      const cv::Point2d top = corners_[0] - corners_[1];
      angle_ = std::atan2(top.y, top.x) * 180.0 / CV_PI;
      for (int i = 0; i < 4; ++i) valid_[i] = CornerValid(i);
      // A fit that is not clearly a document (weak edges, cut off by the border, skewed
      // corners) is still reported, but never as a valid frame.
      validFrame_ = fit.trusted &&
                    std::all_of(valid_.begin(), valid_.end(), [](bool v) { return v; }) &&
                    cv::isContourConvex(std::vector<cv::Point2f>(corners_.begin(), corners_.end()));
    }

    if (!found_) {
      consecutive_ = 0;
      sameCounter_ = 0;
      reported_ = false;
      return kOVGOk;
    }
    // This counts frames in a row that contain a document. It is capped at one million so that an
    // endless preview cannot overflow it.
    consecutive_ = std::min(consecutive_ + 1, 1000000);
    // Movement is the largest displacement of any single corner. When the previous frame had no
    // document it starts at 1e9, so the first frame with a document counts as moved unless
    // tolerance_ is set above that.
    double moved = previousFound ? 0.0 : 1e9;
    for (int i = 0; previousFound && i < 4; ++i)
      moved = std::max(moved, cv::norm(corners_[i] - previousCorners[i]));
    // With tolerance 10, a corner shifting 12 pixels restarts the still count and allows the
    // document to be reported again.
    if (moved > tolerance_) {
      sameCounter_ = 0;
      reported_ = false;
    } else {
      sameCounter_ = std::min(sameCounter_ + 1, 1000000);
    }
    return kOVGOk;
  }

  // The result is 0 until the document has been still for sameLimit_ frames. It is -1 for the null
  // object, 1 on the first report and 2 on each later call while it stays still. With a limit of
  // 3, the first frame sets the counter to 0 and three more still frames reach 3, so four Analyse
  // calls are needed.
  void CheckForNewObject(int* result, int* activity) {
    *activity = activity_;
    *result = 0;
    if (!found_ || sameCounter_ < sameLimit_) return;
    if (IsNullObject()) {
      *result = -1;
      return;
    }
    // In advanced mode an invalid frame reports nothing and leaves reported_ false, so the first
    // valid still frame still yields 1.
    if (advanced_ != 0 && !validFrame_) return;
    *result = reported_ ? 2 : 1;
    reported_ = true;
  }

  bool found() const { return found_; }
  const std::array<cv::Point2d, 4>& corners() const { return corners_; }
  bool valid(int i) const { return valid_[i]; }
  bool validFrame() const { return validFrame_; }
  double angle() const { return angle_; }
  int consecutive() const { return consecutive_; }
  bool landscape() const { return size_.width > size_.height; }

  // Frames needed at rest before a report; the setter keeps it within 1 to 1000.
  int sameLimit_ = 3;
  // Largest corner shift in pixels still counted as lying still.
  int tolerance_ = 10;
  int startLine_ = 0;
  int advanced_ = 0;
  // Stored as the long and short side of the null object; a zero in either one disables the check.
  int nullWidth_ = 0;
  int nullHeight_ = 0;
  int nullTolerance_ = 0;
  // Taken by WithDetector around every access, including Analyse.
  std::mutex mutex_;

 private:
  // A corner must lie kCornerMargin pixels inside the frame, below the start line. Its two sides
  // must also meet at 60 to 120 degrees, because |cos| < 0.5 holds only there.
  bool CornerValid(int i) const {
    const cv::Point2d p = corners_[i];
    if (p.x < kCornerMargin || p.x > size_.width - 1 - kCornerMargin) return false;
    if (p.y < startLine_ + kCornerMargin || p.y > size_.height - 1 - kCornerMargin) return false;
    // The corner of a sheet is close to a right angle even in perspective.
    const cv::Point2d a = corners_[(i + 1) % 4] - p;
    const cv::Point2d b = corners_[(i + 3) % 4] - p;
    const double cosine = a.dot(b) / (cv::norm(a) * cv::norm(b) + 1e-9);
    return std::abs(cosine) < 0.5;
  }

  // Opposite sides are averaged, and the longer average is compared with the long side, so the
  // document's orientation does not matter. Example: null 200x100 with tolerance 5, and sides
  // averaging 203 and 98, gives true.
  bool IsNullObject() const {
    if (nullWidth_ <= 0 || nullHeight_ <= 0) return false;
    const double side12 = cv::norm(corners_[0] - corners_[1]);
    const double side34 = cv::norm(corners_[2] - corners_[3]);
    const double side23 = cv::norm(corners_[1] - corners_[2]);
    const double side41 = cv::norm(corners_[3] - corners_[0]);
    const double a = (side12 + side34) / 2;
    const double b = (side23 + side41) / 2;
    const double longSide = std::max(a, b);
    const double shortSide = std::min(a, b);
    return std::abs(longSide - nullWidth_) <= nullTolerance_ &&
           std::abs(shortSide - nullHeight_) <= nullTolerance_;
  }

  // Activity is the percentage of 8x8 cells whose mean changed by more than 25 since the previous
  // Analyse call. It is 0 on the first call or after the cell grid changes size.
  void UpdateActivity(const cv::Mat& feature) {
    // Whole cells only (the few rows and columns past the last are left out): averaging exact
    // blocks takes OpenCV's fast path, fractional ones cost six times as much.
    const cv::Size cells(feature.cols / kActivityCell, feature.rows / kActivityCell);
    cv::Mat small;
    cv::resize(feature(cv::Rect(0, 0, cells.width * kActivityCell, cells.height * kActivityCell)),
               small, cells, 0, 0, cv::INTER_AREA);
    if (!previous_.empty() && previous_.size() == small.size()) {
      cv::Mat diff;
      cv::absdiff(small, previous_, diff);
      const int changed = cv::countNonZero(diff > 25);
      activity_ = static_cast<int>(100.0 * changed / static_cast<double>(small.total()));
    } else {
      activity_ = 0;
    }
    previous_ = small;
  }

  cv::Size size_;
  bool found_ = false;
  std::array<cv::Point2d, 4> corners_{};
  std::array<bool, 4> valid_{};
  bool validFrame_ = false;
  double angle_ = 0;
  int consecutive_ = 0;
  int sameCounter_ = 0;
  bool reported_ = false;
  int activity_ = 0;
  cv::Mat previous_;
};

// This is a function-local static, so the table is built on first use.
HandleTable<ObjectDetector>& Detectors() {
  static HandleTable<ObjectDetector> table;
  return table;
}

// Looks the detector up, locks it and runs `body` on it.
template <class F>
int WithDetector(uint32_t handle, F&& body) {
  // The detector is looked up and then locked for the whole of body, so a reader never sees a
  // half-updated frame.
  return Guarded([&]() -> int {
    auto detector = Detectors().Get(handle);
    if (!detector) return kOVGErrorHandle;
    std::lock_guard lock(detector->mutex_);
    return body(*detector);
  });
}

// Index is 0-based, fixed by the four Point wrappers, so it is not range-checked. Coordinates are
// rounded to the nearest pixel.
int GetPoint(uint32_t handle, int index, int* x, int* y) {
  return WithDetector(handle, [&](ObjectDetector& d) -> int {
    if (x == nullptr || y == nullptr) return kOVGErrorArgument;
    if (!d.found()) return kOVGErrorNoResult;
    *x = static_cast<int>(std::lround(d.corners()[index].x));
    *y = static_cast<int>(std::lround(d.corners()[index].y));
    return kOVGOk;
  });
}

}  // namespace
}  // namespace ovgraphic

using ovgraphic::ObjectDetector;
using ovgraphic::WithDetector;

extern "C" {

int OVGraphicDetectObjectCreate(OVGHandle* detector, int width, int height) {
  return ovgraphic::Guarded([&]() -> int {
    // Frame sizes from 16 to 65535 are accepted in each dimension.
    if (detector == nullptr || width < 16 || height < 16 || width > 65535 || height > 65535)
      return kOVGErrorArgument;
    *detector = ovgraphic::Detectors().Add(std::make_shared<ObjectDetector>(width, height));
    return kOVGOk;
  });
}

int OVGraphicDetectObjectFree(OVGHandle detector) {
  // This fails with a handle error when the handle is unknown or already freed.
  return ovgraphic::Detectors().Remove(detector) ? kOVGOk : kOVGErrorHandle;
}

int OVGraphicDetectObjectAnalyse(OVGHandle detector, OVGHandle image) {
  // The image is looked up before the detector is locked.
  auto object = ovgraphic::FindImage(image);
  if (!object) return kOVGErrorHandle;
  return WithDetector(detector, [&](ObjectDetector& d) { return d.Analyse(*object); });
}

int OVGraphicDetectObjectCheckForNewObject(OVGHandle detector, int* result, int* activity) {
  return WithDetector(detector, [&](ObjectDetector& d) -> int {
    if (result == nullptr || activity == nullptr) return kOVGErrorArgument;
    d.CheckForNewObject(result, activity);
    return kOVGOk;
  });
}

// This reports the number of consecutive frames with a document, not a number of distinct
// documents.
int OVGraphicDetectObjectGetDetectedObjectCount(OVGHandle detector, int* count) {
  return WithDetector(detector, [&](ObjectDetector& d) -> int {
    if (count == nullptr) return kOVGErrorArgument;
    *count = d.consecutive();
    return kOVGOk;
  });
}

int OVGraphicDetectObjectGetValidCornerCount(OVGHandle detector, int* count) {
  return WithDetector(detector, [&](ObjectDetector& d) -> int {
    if (count == nullptr) return kOVGErrorArgument;
    *count = 0;
    for (int i = 0; i < 4; ++i) *count += d.valid(i) ? 1 : 0;
    return kOVGOk;
  });
}

int OVGraphicDetectObjectGetSameObjectCounterLimit(OVGHandle detector, int* limit) {
  return WithDetector(detector, [&](ObjectDetector& d) -> int {
    if (limit == nullptr) return kOVGErrorArgument;
    *limit = d.sameLimit_;
    return kOVGOk;
  });
}

int OVGraphicDetectObjectSetSameObjectCounterLimit(OVGHandle detector, int limit) {
  return WithDetector(detector, [&](ObjectDetector& d) -> int {
    if (limit < 1 || limit > 1000) return kOVGErrorArgument;
    d.sameLimit_ = limit;
    return kOVGOk;
  });
}

int OVGraphicDetectObjectIsValidFrame(OVGHandle detector, int* valid) {
  return WithDetector(detector, [&](ObjectDetector& d) -> int {
    if (valid == nullptr) return kOVGErrorArgument;
    *valid = d.validFrame() ? 1 : 0;
    return kOVGOk;
  });
}

int OVGraphicDetectObjectGetAngle(OVGHandle detector, double* degrees) {
  return WithDetector(detector, [&](ObjectDetector& d) -> int {
    if (degrees == nullptr) return kOVGErrorArgument;
    if (!d.found()) return kOVGErrorNoResult;
    *degrees = d.angle();
    return kOVGOk;
  });
}

int OVGraphicDetectObjectGetObjectPoint1(OVGHandle detector, int* x, int* y) {
  return ovgraphic::GetPoint(detector, 0, x, y);
}
int OVGraphicDetectObjectGetObjectPoint2(OVGHandle detector, int* x, int* y) {
  return ovgraphic::GetPoint(detector, 1, x, y);
}
int OVGraphicDetectObjectGetObjectPoint3(OVGHandle detector, int* x, int* y) {
  return ovgraphic::GetPoint(detector, 2, x, y);
}
int OVGraphicDetectObjectGetObjectPoint4(OVGHandle detector, int* x, int* y) {
  return ovgraphic::GetPoint(detector, 3, x, y);
}

// The order of width and height does not matter, since both are stored as long and short side.
int OVGraphicDetectObjectSetNullObject(OVGHandle detector, int width, int height, int tolerance) {
  return WithDetector(detector, [&](ObjectDetector& d) -> int {
    if (width < 0 || height < 0 || tolerance < 0) return kOVGErrorArgument;
    d.nullWidth_ = std::max(width, height);
    d.nullHeight_ = std::min(width, height);
    d.nullTolerance_ = tolerance;
    return kOVGOk;
  });
}

int OVGraphicDetectObjectSetObjectTolerance(OVGHandle detector, int tolerance) {
  return WithDetector(detector, [&](ObjectDetector& d) -> int {
    if (tolerance < 0) return kOVGErrorArgument;
    d.tolerance_ = tolerance;
    return kOVGOk;
  });
}

// The start line moves the top margin for corner validity and is also passed to DetectDocument.
int OVGraphicDetectObjectSetStartLineTop(OVGHandle detector, int line) {
  return WithDetector(detector, [&](ObjectDetector& d) -> int {
    if (line < 0) return kOVGErrorArgument;
    d.startLine_ = line;
    return kOVGOk;
  });
}

int OVGraphicDetectObjectPointIsValid(OVGHandle detector, int index, int* valid) {
  return WithDetector(detector, [&](ObjectDetector& d) -> int {
    // Unlike GetPoint, the index here is 1-based, from 1 to 4. Without a current document the
    // result is 0.
    if (valid == nullptr || index < 1 || index > 4) return kOVGErrorArgument;
    *valid = d.found() && d.valid(index - 1) ? 1 : 0;
    return kOVGOk;
  });
}

int OVGraphicDetectObjectIsLandscapeFormat(OVGHandle detector, int* landscape) {
  return WithDetector(detector, [&](ObjectDetector& d) -> int {
    if (landscape == nullptr) return kOVGErrorArgument;
    *landscape = d.landscape() ? 1 : 0;
    return kOVGOk;
  });
}

int OVGraphicDetectObjectSetAdvancedObjectMode(OVGHandle detector, int mode) {
  return WithDetector(detector, [&](ObjectDetector& d) -> int {
    // Any non-zero value enables advanced mode; only zero versus non-zero is tested.
    d.advanced_ = mode;
    return kOVGOk;
  });
}

}  // extern "C"
