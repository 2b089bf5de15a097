// Hands the preview's histograms to the histogram monitor while it is shown.
#include "camera/monitor_handoff.h"

#include "camera/CCam_7750.h"
#include "core/DriverContext.h"
#include "diagnostics/histogram_handoff.h"
#include "ovgraphic/ovgraphic.h"

namespace camera {

namespace {

constexpr int kPreviewFlattening = 10;
constexpr int kMonitorFlattening = 20;

// True only when the histogram is nonzero and all three steps succeed. && stops at the first
// failure, so later steps are skipped.
bool BuildHistogram(std::uint32_t histogram, OVGHandle raw, int flattening) {
  return histogram != 0 && OVGraphicHistogramBuild(histogram, raw) == kOVGOk &&
         OVGraphicHistogramFlattenAllChannels(histogram, flattening) == kOVGOk &&
         OVGraphicHistogramSearchForMaximas(histogram) == kOVGOk;
}

}  // namespace

// Does nothing unless the monitor is shown and the preview holds at least width times height
// bytes. The preview is wrapped as an 8-bit Bayer image, and both histograms are built with
// flattening 10 and 20. The wrapper is freed, then both histograms go to diagnostics even if
// building them failed.
void HandHistogramsToMonitor(CCam_7750& camera) {
  if (!camera.Context().MonitorVisible) return;
  const DeviceImage* preview = camera.PreviewImage();
  if (preview == nullptr || preview->Data() == nullptr) return;
  const int width = preview->Width();
  const int height = preview->Height();
  if (width <= 0 || height <= 0 ||
      preview->Size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return;
  }
  OVGHandle raw = 0;
  if (OVGraphicImageCreate(&raw, width, height, 0, 8, kOVGLayoutBayer,
                           const_cast<std::uint8_t*>(preview->Data()), nullptr) != kOVGOk) {
    return;
  }
  const std::uint32_t first = camera.Histogram(0);
  const std::uint32_t second = camera.Histogram(1);
  BuildHistogram(first, raw, kPreviewFlattening);
  BuildHistogram(second, raw, kMonitorFlattening);
  OVGraphicImageFree(raw);
  diag::HandHistograms(camera.CamType(), camera.BrightnessSent(), first, second);
}

}  // namespace camera
