// The snapshot camera's barcode hooks.
#include "analysis/snapshot_barcode_readers.h"

#include <chrono>
#include <string>

#include "analysis/BarcodeWorker.h"
#include "analysis/barcode_reading.h"
#include "capture/SnapshotCamera.h"
#include "core/DriverContext.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace analysis {
namespace {

// Reads the time limit from the "BarcodeTimeLimit" setting, defaulting to 20000 ms; a zero or
// negative setting also falls back, so a stored -5 gives 20 seconds.
std::chrono::milliseconds TimeLimit(core::DriverContext& context) {
  const int ms = context.GetSettingInt("BarcodeTimeLimit", 20000);
  return std::chrono::milliseconds(ms > 0 ? ms : 20000);
}

}  // namespace

void InstallBarcodeReaders(capture::SnapshotCamera& camera, core::DriverContext& context,
                           std::shared_ptr<BarcodeWorker> worker) {
  // A null worker is replaced by a new one, and both hooks then capture this one shared worker.
  if (!worker) worker = std::make_shared<BarcodeWorker>();
  // The hooks live inside the camera, so the camera outlives every call of them.
  capture::SnapshotCamera* cam = &camera;
  core::DriverContext* ctx = &context;
  capture::SnapshotBarcodeReader reader;
  // Only a non-empty barcode configuration asks for a reading.
  reader.wanted = [cam] { return !cam->BarcodeConfiguration().empty(); };
  reader.read = [cam, ctx, worker](const cv::Mat& picture,
                                   const capture::PictureBeforeProcessing& before) {
    // Clears the stored result first, so that the early return on an empty configuration leaves no
    // result from an earlier snapshot.
    cam->StoreBarcodeResult({});
    const std::string configuration = cam->BarcodeConfiguration();
    if (configuration.empty()) return;
    std::string result =
        ReadSnapshotBarcodes(worker, configuration, picture, TimeLimit(*ctx), {}, &before);
    VLOG(Analysis, Debug) << "snapshot barcodes: " << (result.empty() ? "none" : result);
    cam->StoreBarcodeResult(std::move(result));
  };
  // The second hook searches the image for pass-holder markers, using pass.txt in the service data
  // directory and the same time limit, and only logs what it found.
  camera.SetBarcodeReaders(std::move(reader), [ctx, worker](cv::Mat& image) {
    const MarkerFrameResult frame = PassholderMarkerFrame(
        worker, image, (platform::ServiceDataDir() / "pass.txt").string(), TimeLimit(*ctx));
    VLOG(Analysis, Debug) << "pass-holder markers: " << frame.markersFound
                          << (frame.straightened ? ", straightened" : "");
  });
}

}  // namespace analysis
