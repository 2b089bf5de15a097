// A snapshot's barcode reading and the pass-holder marker frame, both over clsBarcodeEngine.
#include "analysis/barcode_reading.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "camera/brightness.h"
#include "ovgraphic/ovgraphic_toolbox.h"

namespace analysis {

std::string ReadSnapshotBarcodes(const std::shared_ptr<BarcodeWorker>& worker,
                                 const std::string& configuration, const cv::Mat& picture,
                                 std::chrono::milliseconds limit, const BarcodeDebugSink& debug,
                                 const capture::PictureBeforeProcessing* before) {
  if (configuration.empty() || picture.empty()) return {};
  const auto started = std::chrono::steady_clock::now();
  // The engine takes the picture's width and height so that a region given in percent is turned
  // into pixels for this picture.
  clsBarcodeEngine engine(worker, configuration, picture.cols, picture.rows, debug);
  engine.SetTimeLimit(limit);
  std::vector<BarcodeReading> readings;
  // A reader that died on the picture or ran out of time would do the same on the picture from
  // before: that reading is lost, and only it.
  if (engine.ReadBarcodes(picture, readings) < 0) return {};
  // The second pass needs a non-empty grey picture from before processing and a mapping into the
  // delivered picture. Without either, only the delivered picture's codes are returned.
  if (before && !before->grey.empty() && before->toDelivered) {
    // The kinds the delivered picture did not give are looked for in the picture from before
    // the processing, in what is left of the same time limit.
    const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started);
    if (left > std::chrono::milliseconds(0)) {
      std::int32_t found = 0;
      // found is the OR of the kinds already read, so the engine does not look for those kinds
      // again in the earlier picture.
      for (const BarcodeReading& r : readings) found |= r.type;
      engine.SetTimeLimit(left);
      std::vector<BarcodeReading> earlier;
      if (engine.ReadEarlierPicture(before->grey, found, before->toDelivered, picture.size(),
                                    earlier) > 0) {
        // Codes from the earlier picture are appended after the delivered ones, so they get the
        // higher numbers in the result text.
        for (BarcodeReading& r : earlier) readings.push_back(std::move(r));
      }
    }
  }
  if (readings.empty()) return {};
  return BarcodeResultText(readings);
}

// Returns six values, all zero when the file gives none; values read fill the array from its
// start, and any places the read does not fill stay zero.
std::array<int, 6> ReadPassholderParameters(const std::string& path) {
  std::array<int, 6> parameters{};
  if (const auto values = camera::brightness::ReadAdaptationFile(path, {4, 5, 6})) {
    std::copy(values->begin(), values->end(), parameters.begin());
  }
  return parameters;
}

MarkerFrameResult PassholderMarkerFrame(const std::shared_ptr<BarcodeWorker>& worker,
                                        cv::Mat& picture, const std::string& parameterFile,
                                        std::chrono::milliseconds limit,
                                        const BarcodeDebugSink& debug) {
  MarkerFrameResult result;
  // Parameters and size are filled in before any check, so they are in the result even when the
  // picture is rejected.
  result.parameters = ReadPassholderParameters(parameterFile);
  result.width = picture.cols;
  result.height = picture.rows;
  // Only 8-bit three-channel pictures are read. Anything else is marked by markersFound -1, and
  // the picture is left unchanged.
  if (picture.empty() || picture.type() != CV_8UC3) {
    result.markersFound = -1;
    return result;
  }
  // This engine reads only micro QR codes and has no region, so every such code in the whole
  // picture is a marker candidate.
  clsBarcodeEngine engine(worker, debug);
  engine.SetTimeLimit(limit);
  std::vector<BarcodeReading> markers;
  result.markersFound = engine.ReadBarcodes(picture, markers);

  // The markers by quadrant of their overall box, the first one found in each.
  std::array<const BarcodeReading*, 4> quadrant{};
  // Quadrants are assigned only for exactly four markers; with any other count all stay null, and
  // the markers are just outlined below. The split point is the middle of the box around all
  // markers: lefts from 100 and rights up to 900 give cx = 500.
  if (result.markersFound == 4) {
    int minLeft = INT_MAX, maxRight = INT_MIN, minTop = INT_MAX, maxBottom = INT_MIN;
    for (const BarcodeReading& m : markers) {
      minLeft = std::min(minLeft, m.left);
      maxRight = std::max(maxRight, m.right);
      minTop = std::min(minTop, m.top);
      maxBottom = std::max(maxBottom, m.bottom);
    }
    const int cx = minLeft + (maxRight - minLeft) / 2;
    const int cy = minTop + (maxBottom - minTop) / 2;
    for (const BarcodeReading& m : markers) {
      int index = -1;
      // A marker whose left or top edge lies exactly on the split line gets no quadrant. A second
      // marker in a quadrant already taken is ignored, which leaves another quadrant null.
      if (m.left < cx && m.top < cy) index = 0;
      if (m.left > cx && m.top < cy) index = 1;
      if (m.left < cx && m.top > cy) index = 2;
      if (m.left > cx && m.top > cy) index = 3;
      if (index >= 0 && !quadrant[index]) quadrant[index] = &m;
    }
  }
  const bool allQuadrants = std::all_of(quadrant.begin(), quadrant.end(),
                                        [](const BarcodeReading* m) { return m != nullptr; });
  if (!allQuadrants) {
    // Four codes that do not span the four quadrants cannot frame the card: shown like any
    // other count.
    for (const BarcodeReading& m : markers) {
      // Each marker is outlined in green (OpenCV's blue-green-red order) with 16-pixel lines,
      // drawn into the caller's picture.
      cv::rectangle(picture, cv::Point(m.left, m.top), cv::Point(m.right, m.bottom),
                    cv::Scalar(0, 255, 0), 16);
    }
    return result;
  }

  // Angle in degrees of the line between two markers' top-left corners; the tiny addend keeps the
  // division finite when both lefts are equal. A rise of 10 over 1000 pixels gives about 0.57
  // degrees.
  auto tilt = [](const BarcodeReading& from, const BarcodeReading& to) {
    return std::atan(static_cast<double>(to.top - from.top) / (to.left - from.left + 1e-10)) *
           180.0 / CV_PI;
  };
  // The turn is the mean of the upper pair's angle (quadrant 0 to 1) and the lower pair's (2 to
  // 3). It is applied about the picture centre at the same scale and output size, so corners
  // turned out of the frame are lost.
  const double d = (tilt(*quadrant[0], *quadrant[1]) + tilt(*quadrant[2], *quadrant[3])) / 2.0;
  const cv::Point2f centre(static_cast<float>(picture.cols / 2),
                           static_cast<float>(picture.rows / 2));
  cv::Mat turned;
  cv::warpAffine(picture, turned, cv::getRotationMatrix2D(centre, d, 1.0), picture.size(),
                 cv::INTER_LINEAR);

  // Each marker centre is rotated about the picture centre by -d and then moved along x by its own
  // entry in shift; y is not shifted. Centres use integer halves of the marker width and height.
  const double radians = -d * 3.14159265359 / 180.0;
  const double shift[4] = {-200, 300, -50, 150};
  for (int i = 0; i < 4; ++i) {
    const BarcodeReading& m = *quadrant[i];
    const double dx = (m.left + (m.right - m.left) / 2) - centre.x;
    const double dy = (m.top + (m.bottom - m.top) / 2) - centre.y;
    result.centres[i] = cv::Point2f(
        static_cast<float>(dx * std::cos(radians) - dy * std::sin(radians) + centre.x + shift[i]),
        static_cast<float>(dx * std::sin(radians) + dy * std::cos(radians) + centre.y));
  }
  const auto& c = result.centres;
  auto trunc = [](float v) { return static_cast<int>(v); };
  // The warp source rectangle runs from the top-left centre to the top-right centre's x and the
  // bottom-right centre's y. It is clamped to the picture so it cannot reach outside the pixel
  // buffer.
  OVGTRect rect{trunc(c[0].x), trunc(c[0].y), trunc(c[1].x), trunc(c[3].y)};
  rect.left = std::clamp(rect.left, 0, picture.cols);
  rect.top = std::clamp(rect.top, 0, picture.rows);
  rect.right = std::clamp(rect.right, 0, picture.cols);
  rect.bottom = std::clamp(rect.bottom, 0, picture.rows);
  const OVGTPoint points[4] = {
      {static_cast<double>(trunc(c[0].x + 100)), static_cast<double>(trunc(c[0].y))},
      {static_cast<double>(trunc(c[1].x - 100)), static_cast<double>(trunc(c[1].y))},
      {static_cast<double>(trunc(2 * c[0].x - c[2].x + 100)), static_cast<double>(trunc(c[3].y))},
      {static_cast<double>(trunc(2 * c[1].x - c[3].x - 100)), static_cast<double>(trunc(c[3].y))}};
  // straightened starts as a copy of the turned picture, so a skipped or failed warp still leaves
  // the turned picture. The flag becomes true only when the warp returns 0 on a non-empty
  // rectangle and a continuous buffer.
  cv::Mat straightened = turned.clone();
  if (rect.right > rect.left && rect.bottom > rect.top && turned.isContinuous() &&
      OVGTWarpPerspective(turned.cols, turned.rows, turned.data, straightened.cols,
                          straightened.rows, straightened.data, &rect, points) == 0) {
    result.straightened = true;
  }
  // The result replaces the caller's picture at its own size, turned whether or not the warp
  // succeeded.
  cv::resize(straightened, picture, picture.size(), 0, 0, cv::INTER_LINEAR);
  return result;
}

}  // namespace analysis
