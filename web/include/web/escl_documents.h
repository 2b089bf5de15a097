// The XML documents an eSCL scanner answers with: its capabilities and its status.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "web/escl_settings.h"

namespace web {

struct ScannerIdentity {
  std::string makeAndModel;  // e.g. "Orvanta Vidora 7750"
  std::string serial;
  std::string uuid;      // stable per installation, without braces
  std::string adminUri;  // the browser page
};

std::string CapabilitiesXml(const ScannerIdentity& identity, const PlatenSize& platen);

enum class JobState { kPending, kProcessing, kCompleted, kAborted, kCanceled };

struct JobInfo {
  std::string id;
  JobState state = JobState::kPending;
  std::chrono::seconds age{0};
  int imagesCompleted = 0;
  int imagesToTransfer = 0;
};

// `ready`: the camera is connected and the service reachable; otherwise the scanner is
// reported stopped.
std::string StatusXml(bool ready, bool busy, const std::vector<JobInfo>& jobs);

// Text with the five XML special characters escaped.
std::string XmlEscape(std::string_view text);

}  // namespace web
