// Finds several rectangular documents lying side by side in one preview picture.
//
// Thread-bound: one object per detection thread; a pass reuses the object's lists.
#pragma once

#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>

namespace analysis {

using Polygon = std::vector<cv::Point>;

class VidoraMultiDetection {
 public:
  VidoraMultiDetection() = default;
  virtual ~VidoraMultiDetection() = default;

  /// Cameras 7755-7758: the picture is landscape and analysed at full size. Default true.
  void SetLargeFormat(bool on) { largeFormat_ = on; }
  /// Smallest accepted quadrilateral in picture pixels². Default 5000.
  void SetMinimumArea(int area) { minimumArea_ = area; }
  /// Upper Canny threshold of the edge level. Default 90.
  void SetEdgeThreshold(int threshold) { edgeThreshold_ = threshold; }
  /// Threshold levels per channel, the edge level included. Default 10.
  void SetLevels(int levels) { levels_ = levels; }
  /// Largest |cos| of a corner that still counts as a right angle. Default 0.01.
  void SetMaxCosine(double cosine) { maxCosine_ = cosine; }
  /// Polygon approximation tolerance as a share of the contour's length. Default 0.02.
  void SetApproximationAccuracy(double accuracy) { approximationAccuracy_ = accuracy; }
  /// 1: a cluster takes the straightest member's corners; otherwise the corner medians.
  /// Default 0.
  void SetMergeMethod(int method) { mergeMethod_ = method; }
  /// Writes every binary level as findsquares_CC_LL.png into `folder` (only when it exists).
  /// Default off.
  void SetWriteDebugImages(bool on, std::filesystem::path folder = {}) {
    writeDebugImages_ = on;
    debugFolder_ = std::move(folder);
  }
  /// Skips contours that cannot reach the minimum area and reuses a level's contours when its
  /// binary picture equals the previous level's. The result is the same; default on.
  void SetFastContours(bool on) { fastContours_ = on; }
  /// Searches the contours on the half-size picture that the smoothing makes anyway (a quarter
  /// of the pixels, and text melts into fewer contours); the corners are then refined on the
  /// full picture. Default on.
  void SetHalfSizeSearch(bool on) { halfSizeSearch_ = on; }
  /// Moves each merged quadrilateral's edges onto the strongest brightness step next to them
  /// in the full picture, before the finishing tests. Default on.
  void SetRefineCorners(bool on) { refineCorners_ = on; }
  /// All shortcuts and the refinement off: the method exactly as written.
  void SetLiteral() {
    fastContours_ = false;
    halfSizeSearch_ = false;
    refineCorners_ = false;
  }

  // Runs one pass on an 8-bit, three-channel picture; returns the number of results.
  int Run(const cv::Mat& picture);

  const std::vector<Polygon>& Results() const { return results_; }
  const std::vector<Polygon>& Accepted() const { return accepted_; }
  const std::vector<Polygon>& RejectedQuadrilaterals() const { return rejected_; }
  const std::vector<Polygon>& ManyCornerShapes() const { return manyCorners_; }

  // The two debug lists without the shapes that lie on a result and without near duplicates,
  // for the preview's overlay.
  void ThinDebugLists(std::vector<Polygon>* rejected, std::vector<Polygon>* manyCorners) const;

  // The minimum-area rule of the smaller (portrait) cameras' setting, shared with the preview.
  bool LargeFormat() const { return largeFormat_; }

 private:
  struct Candidate {
    Polygon corners;
    int area = 0;
    cv::Point centre;
    cv::Rect bounds;
    double deviation = 0.0;
  };
  static Candidate MakeCandidate(Polygon corners);

  // Returns the factor from the searched picture's pixels to the region's.
  int FindQuadrilaterals(const cv::Mat& region, int minimumArea);
  void SearchLevel(const cv::Mat& binary, int minimumArea);
  std::vector<Candidate> Merge(const cv::Size& size) const;
  void Refine(std::vector<Candidate>& candidates, const cv::Mat& picture) const;
  void Finish(std::vector<Candidate> candidates, const cv::Size& size);

  bool largeFormat_ = true;
  int minimumArea_ = 5000;
  int edgeThreshold_ = 90;
  int levels_ = 10;
  double maxCosine_ = 0.01;
  double approximationAccuracy_ = 0.02;
  int mergeMethod_ = 0;
  bool writeDebugImages_ = false;
  std::filesystem::path debugFolder_;
  bool fastContours_ = true;
  bool halfSizeSearch_ = true;
  bool refineCorners_ = true;
  double searchMaxCosine_ = 0.01;  // the corner test of the running search

  std::vector<Polygon> accepted_;
  std::vector<Polygon> results_;
  std::vector<Polygon> rejected_;
  std::vector<Polygon> manyCorners_;
};

}  // namespace analysis
