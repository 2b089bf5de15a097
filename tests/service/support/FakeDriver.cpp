// A driver stand-in with a small manager loop and a scripted camera.
#include "FakeDriver.h"

#include <algorithm>
#include <chrono>

#include <pthread.h>

#include "platform/mutex.h"

namespace service {

namespace {
// One step of the manager loop; suspend and quit are noticed between steps.
void Sleep100() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
}  // namespace

// The JSON layer's view of the stand-in: driver flags from the stand-in, camera calls recorded.
class FakeDriver::FakeJsonAccess final : public config::JsonDriverAccess {
 public:
  // Holds a reference to its owning FakeDriver, which keeps it in json_, so it never outlives the
  // driver it forwards to.
  explicit FakeJsonAccess(FakeDriver& driver) : driver_(driver) {}
  bool DriverUp() const override { return driver_.DriverAvailable(); }
  void SetSuspendRequested(bool on) override { driver_.SetSuspendRequested(on); }
  void SetCurrentUserSid(const std::string& sid) override { Record("SetCurrentUserSid " + sid); }
  void SetDriverLogging(bool on) override {
    Record(on ? "SetDriverLogging 1" : "SetDriverLogging 0");
  }
  std::int32_t SetSleepInterval(std::int32_t interval) override {
    Record("SetSleepInterval " + std::to_string(interval));
    // Answers 0 only when SetCamera marked the camera as real, so tests can see how the JSON layer
    // reacts to a refused interval without any hardware.
    return driver_.CurrentCameraIsReal() ? 0 : -1;
  }
  void SetFlashBrightness(std::int32_t index, std::int32_t value) override {
    Record("SetFlashBrightness " + std::to_string(index) + " " + std::to_string(value));
  }
  void SetFlashGain(std::int32_t index, std::int32_t value) override {
    Record("SetFlashGain " + std::to_string(index) + " " + std::to_string(value));
  }
  // Answers the serialNumber last given to SetStatus.
  std::int32_t GetSerialNumber() override { return driver_.ReadStatus(true).serialNumber; }
  void LoadLensCorrection(std::int32_t serial) override {
    Record("LoadLensCorrection " + std::to_string(serial));
  }
  void SetBarcodeConfiguration(const std::string& text) override {
    Record("SetBarcodeConfiguration " + text);
  }
  // Always answers an empty text, as if the camera had nothing to report.
  void GetBarcodeResult(std::string& text) override { text.clear(); }
  void GetBrightnessInformation(std::string& text) override { text.clear(); }
  config::CameraInformation ReadCameraInformation() override { return {}; }
  config::ThreadHeartbeats ReadHeartbeats() override { return {}; }

 private:
  // The "Json " prefix keeps these calls apart from the driver's own entries in Calls().
  void Record(const std::string& call) { driver_.Record("Json " + call); }
  FakeDriver& driver_;
};

// *this is passed before the driver's body runs; FakeJsonAccess only stores the reference here and
// uses it later.
FakeDriver::FakeDriver() : json_(std::make_unique<FakeJsonAccess>(*this)) {}

FakeDriver::~FakeDriver() {
  // Quit set and hang cleared together make the loop condition false, so join returns after the
  // current 100 ms step. A manager detached by ReleaseManager is no longer joinable and is
  // skipped.
  quitRequested_ = true;
  managerHangs_ = false;
  if (manager_.joinable()) manager_.join();
}

// Fills both views under one lock: status_ for ReadStatus and the matching fields of statusRecord_
// for ReadServiceStatus, so the two never disagree.
void FakeDriver::SetStatus(const StatusValues& status) {
  platform::MutexLocker lock(mutex_);
  status_ = status;
  statusRecord_.ConnectionStatus = status.connectionStatus;
  statusRecord_.ArmStatus = status.armStatus;
  statusRecord_.LiveStream = status.liveStream;
  statusRecord_.FrameCounter = status.frameCounter;
  statusRecord_.BadFrameCounter = status.badFrameCounter;
  statusRecord_.Brightness = status.brightness;
  statusRecord_.ProductId = status.productId;
  statusRecord_.Firmware = status.firmware;
  statusRecord_.SerialNumber = status.serialNumber;
  statusRecord_.CamType = status.cameraType;
  statusRecord_.SerialNumberString = status.serialText;
}

void FakeDriver::SetSetting(const std::string& name, int value) {
  platform::MutexLocker lock(mutex_);
  settings_[name] = value;
}

int FakeDriver::GetSettingInt(std::string_view name, int defaultValue) const {
  platform::MutexLocker lock(mutex_);
  // settings_ uses std::less<>, so the string_view is looked up without building a std::string.
  auto it = settings_.find(name);
  return it == settings_.end() ? defaultValue : it->second;
}

void FakeDriver::SetPreview(const PreviewState& state) {
  platform::MutexLocker lock(mutex_);
  preview_ = state;
}

PreviewState FakeDriver::FrontPreview() const {
  platform::MutexLocker lock(mutex_);
  return preview_;
}

void FakeDriver::SetMultiDetectResult(std::vector<Quadrilateral> quads) {
  platform::MutexLocker lock(mutex_);
  quads_ = std::move(quads);
}

std::vector<Quadrilateral> FakeDriver::MultiDetectResult() const {
  platform::MutexLocker lock(mutex_);
  return quads_;
}

void FakeDriver::PushStatusHistory(const core::VidoraServiceStatus& entry) {
  platform::MutexLocker lock(mutex_);
  history_.push_back(entry);
}

std::deque<core::VidoraServiceStatus> FakeDriver::TakeStatusHistory() {
  platform::MutexLocker lock(mutex_);
  std::deque<core::VidoraServiceStatus> out;
  // Swapping drains the history: a second call returns an empty deque until PushStatusHistory adds
  // more.
  out.swap(history_);
  return out;
}

core::VidoraServiceStatus FakeDriver::ReadServiceStatus() const {
  platform::MutexLocker lock(mutex_);
  return statusRecord_;
}

void FakeDriver::UpdateServiceStatus(
    const std::function<void(core::VidoraServiceStatus&)>& change) {
  platform::MutexLocker lock(mutex_);
  // The callback runs while mutex_ is held, so its edits are never seen half done by other
  // readers.
  change(statusRecord_);
}

core::VidoraServiceCommand FakeDriver::ReadServiceCommand() const {
  platform::MutexLocker lock(mutex_);
  return command_;
}

void FakeDriver::UpdateServiceCommand(
    const std::function<void(core::VidoraServiceCommand&)>& change) {
  platform::MutexLocker lock(mutex_);
  change(command_);
}

void FakeDriver::SetWhiteBalanceCommand(std::int32_t value) {
  platform::MutexLocker lock(mutex_);
  command_.WhiteBalance = value;
}

void FakeDriver::SetSnapshotCommand(const core::VidoraServiceCommand& command) {
  platform::MutexLocker lock(mutex_);
  snapshotCommand_ = command;
}

core::VidoraServiceCommand FakeDriver::SnapshotCommand() const {
  platform::MutexLocker lock(mutex_);
  return snapshotCommand_;
}

void FakeDriver::SetSnapshotResult(const core::VidoraSnapshotResult& result) {
  platform::MutexLocker lock(mutex_);
  snapshotResult_ = result;
}

core::VidoraSnapshotResult FakeDriver::ReadSnapshotResult() const {
  platform::MutexLocker lock(mutex_);
  return snapshotResult_;
}

// Width and height are left untouched; the answer is whatever SetSnapshotSucceeds chose, false by
// default.
bool FakeDriver::RunSnapshotPhase(std::int32_t phase, std::int32_t*, std::int32_t*,
                                  std::int32_t type) {
  Record("SnapshotPhase " + std::to_string(phase) + " " + std::to_string(type));
  return snapshotOk_;
}

bool FakeDriver::FreezeFullFrame() {
  Record("FreezeFullFrame");
  return snapshotOk_;
}

bool FakeDriver::QuickCaptureFullFrame() {
  Record("QuickCaptureFullFrame");
  return snapshotOk_;
}

bool FakeDriver::ReleaseFullFrame() {
  Record("ReleaseFullFrame");
  // Releasing always succeeds, whatever SetSnapshotSucceeds chose.
  return true;
}

void FakeDriver::SetCamera(bool real, std::int32_t camStatus, std::int32_t laserWish,
                           std::int32_t ledStatus) {
  platform::MutexLocker lock(mutex_);
  cameraReal_ = real;
  camStatus_ = camStatus;
  laserWish_ = laserWish;
  ledStatus_ = ledStatus;
}

std::vector<std::string> FakeDriver::Calls() const {
  platform::MutexLocker lock(mutex_);
  return calls_;
}

void FakeDriver::Record(std::string call) {
  platform::MutexLocker lock(mutex_);
  calls_.push_back(std::move(call));
}

void FakeDriver::StartManager() {
  // Also a no-op when an ended thread has not yet been joined or detached.
  if (manager_.joinable()) return;
  quitRequested_ = false;
  // Set before the thread exists, so ManagerRunning() is already true when StartManager returns.
  managerRunning_ = true;
  manager_ = std::thread([this] { ManagerLoop(); });
}

void FakeDriver::RequestQuit() { quitRequested_ = true; }

void FakeDriver::ReleaseManager() {
  if (!manager_.joinable()) return;
  // A manager still looping (for example one that hangs) is detached so the caller does not block;
  // an ended one is joined.
  if (managerRunning_) {
    manager_.detach();
  } else {
    manager_.join();
  }
}

void FakeDriver::ManagerLoop() {
  pthread_setname_np(pthread_self(), "vidora-manager");
  // Cleared on entry, so the first pass starts the driver and records StartDriver even if
  // ForceStarted left it true.
  driverStarted_ = false;
  while (!quitRequested_ || managerHangs_) {
    // On suspend the loop waits 100 ms, stops the driver only if suspend is still set, then waits
    // another 100 ms; after suspend is cleared the next pass starts the driver again and raises
    // startCount_.
    if (suspendRequested_) {
      Sleep100();
      if (suspendRequested_ && driverStarted_) {
        driverStarted_ = false;
        Record("StopDriver");
      }
      Sleep100();
    } else if (!driverStarted_) {
      driverStarted_ = true;
      ++startCount_;
      Record("StartDriver");
    }
    // Idles up to five steps (about 500 ms) but breaks out as soon as suspend or quit is set, so
    // either is acted on within about 100 ms.
    for (int step = 0; step < 5 && !suspendRequested_ && !quitRequested_; ++step) Sleep100();
  }
  // A driver still running at exit is stopped once, recording StopDriver before the loop ends.
  if (driverStarted_) {
    driverStarted_ = false;
    Record("StopDriver");
  }
  // Cleared last, after StopDriver is recorded, so a ReleaseManager that sees false joins a thread
  // that has nothing left to record.
  managerRunning_ = false;
}

void FakeDriver::DriverLog(std::string_view line) {
  // Lines logged while the driver is stopped are dropped.
  if (driverStarted_) Record("DriverLog " + std::string(line));
}

bool FakeDriver::RegisterClient(ClientInstance* instance) {
  platform::MutexLocker lock(mutex_);
  // An empty registry is cleared first, so every slot beyond the count holds nullptr.
  if (clientCount_ == 0) clients_.fill(nullptr);
  // Registering an instance already present succeeds without adding it again: A, B, A leaves the
  // count at 2.
  if (std::find(clients_.begin(), clients_.begin() + clientCount_, instance) !=
      clients_.begin() + clientCount_) {
    return true;
  }
  // The 101st distinct instance is refused.
  if (clientCount_ >= kMaxClients) return false;
  clients_[clientCount_++] = instance;
  RecountLocked();
  return true;
}

void FakeDriver::UnregisterClient(ClientInstance* instance) {
  platform::MutexLocker lock(mutex_);
  if (clientCount_ <= 0) return;
  auto end = clients_.begin() + clientCount_;
  auto it = std::find(clients_.begin(), end, instance);
  if (it != end) {
    // Moves the tail down one slot to keep the registry packed: removing B from [A, B, C] leaves
    // [A, C, nullptr] with a count of 2.
    std::move(it + 1, end, it);
    clients_[--clientCount_] = nullptr;
  }
  // Recounts even when the instance was not found.
  RecountLocked();
}

void FakeDriver::RecountPlayingClients() {
  platform::MutexLocker lock(mutex_);
  RecountLocked();
}

// The caller must hold mutex_. PlayFlag is read only here, so after changing a client's PlayFlag a
// test must call RecountPlayingClients to update PlayingClientCount.
void FakeDriver::RecountLocked() {
  playingCount_ = static_cast<std::int32_t>(
      std::count_if(clients_.begin(), clients_.begin() + clientCount_,
                    [](ClientInstance* c) { return c != nullptr && c->PlayFlag; }));
}

std::int32_t FakeDriver::ClientCount() const {
  platform::MutexLocker lock(mutex_);
  return clientCount_;
}

std::int32_t FakeDriver::PlayingClientCount() const {
  platform::MutexLocker lock(mutex_);
  return playingCount_;
}

// The locked flag is ignored; mutex_ is taken in every case.
StatusValues FakeDriver::ReadStatus(bool) const {
  platform::MutexLocker lock(mutex_);
  return status_;
}

bool FakeDriver::CurrentCameraIsReal() const {
  platform::MutexLocker lock(mutex_);
  return cameraReal_;
}

void FakeDriver::CameraSetBrightness(std::int32_t step) {
  Record("SetBrightness " + std::to_string(step));
}

void FakeDriver::CameraCommand(std::int32_t code, std::int32_t value) {
  Record("CameraCommand " + std::to_string(code) + " " + std::to_string(value));
}

void FakeDriver::RetriggerLaser() { Record("RetriggerLaser"); }

void FakeDriver::SwitchLaser(std::int32_t on) { Record("SwitchLaser " + std::to_string(on)); }

void FakeDriver::SwitchLED(bool on) { Record(std::string("SwitchLED ") + (on ? "1" : "0")); }

std::int32_t FakeDriver::GetCamStatus() const {
  platform::MutexLocker lock(mutex_);
  return camStatus_;
}

std::int32_t FakeDriver::LaserWish() const {
  platform::MutexLocker lock(mutex_);
  return laserWish_;
}

std::int32_t FakeDriver::GetLEDStatus() const {
  platform::MutexLocker lock(mutex_);
  return ledStatus_;
}

}  // namespace service
