// Hands a snapshot camera its phase-3 barcode reading and pass-holder marker frame, both
// through one barcode worker that lives as long as the camera.
#pragma once

#include <memory>

namespace capture {
class SnapshotCamera;
}  // namespace capture
namespace core {
class DriverContext;
}  // namespace core

namespace analysis {

class BarcodeWorker;

// The reading uses the camera's barcode configuration and stores the camera's barcode result;
// time limit per picture: the setting "BarcodeTimeLimit" in milliseconds (default 20000).
// `context` must outlive the camera. Call before the camera is shared with other threads.
void InstallBarcodeReaders(capture::SnapshotCamera& camera, core::DriverContext& context,
                           std::shared_ptr<BarcodeWorker> worker = {});

}  // namespace analysis
