// One multi-document detection on the picture the preview handed over, as the detection thread
// runs it.
#include "driver/multi_detection_pass.h"

#include <cstdint>
#include <exception>

#include "camera/CCam_7750.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace driver {
namespace {

core::Quadrilateral ToQuadrilateral(const analysis::Polygon& polygon) {
  core::Quadrilateral quad{};
  for (std::size_t i = 0; i < quad.size() && i < polygon.size(); ++i) {
    // The published result holds 16-bit coordinates.
    quad[i] = {static_cast<std::int16_t>(polygon[i].x), static_cast<std::int16_t>(polygon[i].y)};
  }
  return quad;
}

}  // namespace

void ConfigureMultiDetection(analysis::VidoraMultiDetection& detector,
                             const camera::MultiDetectParameters& p) {
  detector.SetLargeFormat(p.largeFormat);
  detector.SetMinimumArea(p.minimumArea);
  detector.SetEdgeThreshold(p.threshold);
  detector.SetLevels(p.levels);
  detector.SetMaxCosine(p.maxCosine / 100.0);
  detector.SetApproximationAccuracy(p.approximationAccuracy / 100.0);
  detector.SetMergeMethod(p.filterMethod);
  detector.SetWriteDebugImages(p.writeDebugImages, platform::TraceDir());
}

void RunMultiDetectionPass(core::DriverContext& s, analysis::VidoraMultiDetection& detector,
                           const diag::LogFile* log) {
  const std::int64_t start = platform::PerformanceCounter();
  s.MarkTime("03 MultiDetection start");
  if (log) log->Write("Multi01");
  try {
    const std::shared_ptr<camera::CCam_7750> cam = s.RealCamera.Get();
    if (cam) {
      camera::MultiDetectHandOff& handOff = cam->MultiDetect();
      cv::Mat input;
      camera::MultiDetectParameters parameters;
      {
        platform::MutexLocker lock(handOff.lock);
        // The preview replaces the picture only in state 0, so sharing its pixels is safe
        // while this pass runs; the lock stays free for the preview's overlay.
        input = handOff.input;
        parameters = handOff.parameters;
      }
      if (!input.empty()) {
        if (log) log->Write("Multi02");
        ConfigureMultiDetection(detector, parameters);
        detector.Run(input);
        std::vector<analysis::Polygon> rejected, manyCorners;
        if (parameters.drawErrorSquares) detector.ThinDebugLists(&rejected, &manyCorners);
        std::vector<core::Quadrilateral> results;
        for (const analysis::Polygon& polygon : detector.Results()) {
          results.push_back(ToQuadrilateral(polygon));
        }
        platform::MutexLocker lock(handOff.lock);
        handOff.rejected = std::move(rejected);
        handOff.manyCorners = std::move(manyCorners);
        handOff.threadResult = std::move(results);
      }
    }
  } catch (const std::exception& e) {
    // The previous result stays; the request is still answered.
    VLOG(Analysis, Warning) << "multi-document detection failed: " << e.what();
  } catch (...) {
    VLOG(Analysis, Warning) << "multi-document detection failed";
  }
  s.MarkDuration(static_cast<int>((platform::PerformanceCounter() - start) / 1'000'000),
                 "03 MultiDetection end");
}

}  // namespace driver
