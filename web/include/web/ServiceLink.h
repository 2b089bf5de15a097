// vidora-web's side of the service: the camera's state and the live preview through one
// client connection, scans through another, so that a snapshot of several seconds never holds
// up the page's status and preview.
//
// Thread-safe: State() and Preview() serialise on the status connection (answers are cached
// briefly, so many pages cost the service little); Scan() runs on the scan worker thread and
// serialises on its own connection.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "web/ScanJobs.h"
#include "web/escl_documents.h"

namespace service {
class VidoraClient;
}  // namespace service

namespace web {

struct CameraState {
  bool serviceReachable = false;
  bool driverAvailable = false;
  bool connected = false;  // a camera is plugged in and initialised
  int armStatus = -1;      // 1 closed, 0 open, -1 unknown
  int streamRunning = -1;
  int brightness = -1;
  int laser = -1;  // -1 unknown
  int led = -1;
  int camType = -1;
  int frameCounter = -1;
  // The detected document in preview pixels, in the detector's order; `found` when the
  // preview currently sees one, `valid` when the detection is steady.
  bool found = false;
  bool valid = false;
  std::array<int, 8> corners{};
  int previewWidth = 0;
  int previewHeight = 0;
  std::string message;  // what stands in the way of a picture, for the page; empty when fine
};

struct PreviewFrame {
  std::shared_ptr<const std::string> jpeg;
  int frameId = -1;
};

class ServiceLink {
 public:
  ServiceLink();
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  CameraState State();
  // The current colour preview as JPEG; nothing (with `why`) when there is none.
  std::optional<PreviewFrame> Preview(std::string& why);
  // Takes a snapshot with the request's options and encodes it as the requested document.
  ScanOutcome Scan(const ScanRequest& request);
  ScannerIdentity Identity();
  bool Landscape();

 private:
  // Connects (again) when needed and keeps this process registered and playing, so that the
  // preview runs at full speed while vidora-web serves it.
  service::VidoraClient* StatusClient() VIDORA_REQUIRES(statusMutex_);
  CameraState ReadState() VIDORA_REQUIRES(statusMutex_);

  platform::Mutex statusMutex_;
  std::unique_ptr<service::VidoraClient> statusClient_ VIDORA_GUARDED_BY(statusMutex_);
  std::chrono::steady_clock::time_point lastConnect_ VIDORA_GUARDED_BY(statusMutex_){};
  std::chrono::steady_clock::time_point lastRegister_ VIDORA_GUARDED_BY(statusMutex_){};
  std::chrono::steady_clock::time_point stateTime_ VIDORA_GUARDED_BY(statusMutex_){};
  CameraState state_ VIDORA_GUARDED_BY(statusMutex_);
  std::chrono::steady_clock::time_point previewTime_ VIDORA_GUARDED_BY(statusMutex_){};
  PreviewFrame preview_ VIDORA_GUARDED_BY(statusMutex_);

  platform::Mutex scanMutex_;
  std::unique_ptr<service::VidoraClient> scanClient_ VIDORA_GUARDED_BY(scanMutex_);
};

}  // namespace web
