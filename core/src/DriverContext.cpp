// The driver context and its client registry.
#include "core/DriverContext.h"

#include <algorithm>

#include "diagnostics/OVGlobalTimeMeasurement.h"

namespace core {

// Maps a heartbeat to its field; kAcquire and any value outside the named cases fall through to
// AcquireHeartbeat. Callers hold HeartbeatLock.
std::uint64_t& DriverContext::HeartbeatField(Heartbeat which) {
  switch (which) {
    case Heartbeat::kManager:
      return ManagerHeartbeat;
    case Heartbeat::kController:
      return ControllerHeartbeat;
    case Heartbeat::kRefresh:
      return RefreshHeartbeat;
    case Heartbeat::kAcquire:
      break;
  }
  return AcquireHeartbeat;
}

// Counts entries with PlayFlag set among the first ClientCount entries, skipping null ones. The
// caller must hold ClientLock.
void DriverContext::RecountLocked() {
  int playing = 0;
  const int count = ClientCount;
  for (int i = 0; i < count; ++i) {
    if (Clients[i] != nullptr && Clients[i]->PlayFlag) ++playing;
  }
  PlayingClientCount = playing;
}

bool WorkerContext::ShouldStop() const {
  // An abandoned worker stops whatever the driver flags say. The acquire and multi-detect workers
  // share AcquireStop, and any other worker value also falls to it.
  if (abandoned_) return true;
  switch (worker_) {
    case Worker::kRefresh:
      return driver_.RefreshStop;
    case Worker::kController:
      return driver_.ControllerStop;
    case Worker::kAcquire:
    case Worker::kMultiDetect:
      break;
  }
  return driver_.AcquireStop;
}

// A null backend is replaced by the default one, so backend_ is never null and calls through it
// need no check.
DriverContext::DriverContext(std::shared_ptr<Backend> backend)
    : backend_(backend ? std::move(backend) : MakeDefaultBackend()) {}

void DriverContext::AddTimeStep(int number, std::string_view label, int milliseconds) const {
  // The step reaches the global time measurement only while one exists, and reaches the backend on
  // every call.
  if (auto times = GlobalTimeMeasurement.Get()) times->AddStep(number, label, milliseconds);
  backend_->AddTimeStep(number, label, milliseconds);
}

void DriverContext::ClearTimeSteps() const {
  if (auto times = GlobalTimeMeasurement.Get()) times->ClearSteps();
}

void DriverContext::FlushTimeSteps() const {
  if (auto times = GlobalTimeMeasurement.Get()) times->FlushSteps();
}

void DriverContext::SetMultiDetectRunner(std::function<void()> runner) {
  platform::MutexLocker lock(hookLock_);
  multiDetectRunner_ = std::move(runner);
}

// Returns a copy taken under the lock, so the caller runs it without holding hookLock_ and a
// concurrent SetMultiDetectRunner cannot change it mid-call.
std::function<void()> DriverContext::MultiDetectRunner() const {
  platform::MutexLocker lock(hookLock_);
  return multiDetectRunner_;
}

bool DriverContext::DriverAvailable() const { return DriverStarted && !SuspendRequested; }

void DriverContext::SetHeartbeat(Heartbeat which, std::uint64_t fileTime) {
  platform::MutexLocker lock(HeartbeatLock);
  HeartbeatField(which) = fileTime;
}

std::uint64_t DriverContext::GetHeartbeat(Heartbeat which) {
  platform::MutexLocker lock(HeartbeatLock);
  return HeartbeatField(which);
}

std::string DriverContext::GetCurrentUserSid() const {
  platform::MutexLocker lock(UserSidLock);
  return CurrentUserSid;
}

void DriverContext::SetCurrentUserSid(std::string sid) {
  platform::MutexLocker lock(UserSidLock);
  CurrentUserSid = std::move(sid);
}

bool DriverContext::RegisterClient(ClientInstance* instance) {
  if (instance == nullptr) return false;
  {
    platform::MutexLocker lock(ClientLock);
    const int count = ClientCount;
    // With no clients registered the whole table is cleared, so no stale pointer survives beyond
    // the count.
    if (count == 0) Clients.fill(nullptr);
    // Registering an instance already present reports success without adding it again, so one
    // instance never takes two entries.
    if (std::find(Clients.begin(), Clients.begin() + count, instance) != Clients.begin() + count) {
      return true;
    }
    if (count < kMaxClients) {
      Clients[count] = instance;
      ClientCount = count + 1;
      RecountLocked();
      return true;
    }
  }
  // Every entry is in use: refusing is the only choice that never overwrites a live client.
  LogText("RegisterClient: all 100 client entries in use, instance refused");
  return false;
}

void DriverContext::UnregisterClient(ClientInstance* instance) {
  platform::MutexLocker lock(ClientLock);
  const int count = ClientCount;
  if (count <= 0) return;
  auto end = Clients.begin() + count;
  auto it = std::find(Clients.begin(), end, instance);
  if (it != end) {
    // Shifts the later entries down one place, so registered entries stay contiguous and in order
    // in the first ClientCount slots. For example, removing B from [A, B, C] leaves [A, C, null].
    std::move(it + 1, end, it);
    Clients[count - 1] = nullptr;
    ClientCount = count - 1;
  }
  // Recounts even when the instance was not found, so a call with an unknown pointer still
  // refreshes PlayingClientCount.
  RecountLocked();
}

void DriverContext::RecountPlayingClients() {
  platform::MutexLocker lock(ClientLock);
  RecountLocked();
}

bool DriverContext::DemoMode() const {
  // The flag is read from the registry on every call; nothing is cached.
  return ReadRegistryFlag("Software\\Orvanta\\vidora6\\vidora_service\\", "VidoraDemo");
}

}  // namespace core
