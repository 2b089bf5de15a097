// The snapshot camera's construction, its entry points that run whole snapshots, and the
// bookkeeping the three phases share (timing events, time steps, the demo snapshot list).
#include "capture/SnapshotCamera.h"

#include <fstream>
#include <string>

#include "capture/GraphicLib.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "snapshot_common.h"

namespace capture {

namespace {

constexpr int EventSlot(int code) {
  switch (code) {
    case 970:
      return 0;
    case 980:
      return 1;
    case 981:
      return 2;
    default:
      return 3;
  }
}

}  // namespace

SnapshotCamera::SnapshotCamera(core::DriverContext& context, std::unique_ptr<camera::Device> device)
    : CCam_7750(context, std::move(device)), freezeTimes_(context.Env()) {
  // The own chain's working memory is made with the camera, not by the first snapshot.
  if (context_.GetSettingInt("UseGraphicLib", 0) == 1) GraphicLib::Shared();
}

SnapshotCamera::~SnapshotCamera() = default;

int SnapshotCamera::InitCamDevice() {
  {
    platform::MutexLocker lock(imageLock_);
    demoNumber_ = 1;
  }
  LoadDemoSnapshotList();
  return CCam_7750::InitCamDevice();
}

// ---- Whole snapshots ------------------------------------------------------------------------

bool SnapshotCamera::FreezeFullFrame() {
  // The three phases of one call belong together: another client's snapshot waits for them.
  platform::MutexLocker lock(snapshotLock_);
  std::int32_t width = 0;
  std::int32_t height = 0;
  if (!Phase1(width, height, 0)) return false;
  if (!Phase2()) return false;
  return Phase3();
}

bool SnapshotCamera::CaptureFullFrame(std::int32_t*, std::int32_t*, std::int32_t*) {
  platform::MutexLocker lock(snapshotLock_);
  std::int32_t width = snapshotWidth_;
  std::int32_t height = snapshotHeight_;
  if (!Phase1(width, height, snapshotType_)) return false;
  if (!Phase2()) return false;
  return Phase3();
}

bool SnapshotCamera::QuickCaptureFullFrame() {
  context_.LogText("7750::QuickCaptureFullFrame");
  return CaptureFullFrame(nullptr, nullptr, nullptr);
}

bool SnapshotCamera::FreezeFullFrameExt(std::int32_t& width, std::int32_t& height,
                                        std::int32_t type) {
  platform::MutexLocker lock(snapshotLock_);
  return Phase1(width, height, type);
}

bool SnapshotCamera::FreezeFullFrame2() {
  platform::MutexLocker lock(snapshotLock_);
  return Phase2();
}

bool SnapshotCamera::FreezeFullFrame3() {
  platform::MutexLocker lock(snapshotLock_);
  return Phase3();
}

// ---- Shared bookkeeping ---------------------------------------------------------------------

void SnapshotCamera::ReportBegin(int code) {
  events_[static_cast<std::size_t>(EventSlot(code))] = BeginTimingEvent(code);
}

void SnapshotCamera::ReportEnd(int code) {
  EndTimingEvent(events_[static_cast<std::size_t>(EventSlot(code))], code);
}

void SnapshotCamera::AddStep(int number, const char* label, std::int64_t startTicks) {
  context_.AddTimeStep(number, label, MillisecondsSince(startTicks));
}

std::array<int, 4> SnapshotCamera::ReadoutWindow() const {
  platform::MutexLocker lock(imageLock_);
  return readout_;
}

bool SnapshotCamera::HasFullImage() const {
  platform::MutexLocker lock(imageLock_);
  return static_cast<bool>(fullImage_);
}

cv::Mat SnapshotCamera::LastRawFrame() const {
  platform::MutexLocker lock(imageLock_);
  return rawFrame_.clone();
}

std::vector<std::string> SnapshotCamera::DemoSnapshotNames() const {
  platform::MutexLocker lock(imageLock_);
  return demoNames_;
}

// A recorded session: one line per preview frame, "1" where a snapshot was taken. Each run of
// "1" lines after a "0" line starts the next snapshot picture; every frame names the picture
// a snapshot taken at that frame shows.
void SnapshotCamera::LoadDemoSnapshotList() {
  std::vector<std::string> names;
  if (context_.DemoMode()) {
    std::ifstream file(platform::DemoDir() / "snapshot.txt");
    std::string line;
    std::string previous = "0";
    int number = 1;
    std::string current = DemoFileName('S', 1);
    while (file && std::getline(file, line)) {
      if (line.find('1') != std::string::npos && previous.find('0') != std::string::npos) {
        current = DemoFileName('S', number);
        ++number;
      }
      names.push_back(current);
      previous = line;
    }
  }
  platform::MutexLocker lock(imageLock_);
  demoNames_ = std::move(names);
}

std::string SnapshotCamera::NextDemoSnapshotName() {
  platform::MutexLocker lock(imageLock_);
  if (!demoNames_.empty()) {
    // The frame the preview shows now: the one before its next picture.
    const int frame = std::max(DemoPictureIndex() - 1, 1);
    return demoNames_[static_cast<std::size_t>(frame - 1) % demoNames_.size()];
  }
  return DemoFileName('S', demoNumber_++);
}

}  // namespace capture
