// The driver context and its client registry.
#include "core/DriverContext.h"

#include <algorithm>

namespace core {

namespace {

std::uint64_t& HeartbeatField(DriverContext& s, Heartbeat which) {
  switch (which) {
    case Heartbeat::kManager:
      return s.ManagerHeartbeat;
    case Heartbeat::kController:
      return s.ControllerHeartbeat;
    case Heartbeat::kRefresh:
      return s.RefreshHeartbeat;
    case Heartbeat::kAcquire:
      break;
  }
  return s.AcquireHeartbeat;
}

// Caller holds ClientLock.
void RecountLocked(DriverContext& s) {
  int playing = 0;
  const int count = s.ClientCount;
  for (int i = 0; i < count; ++i) {
    if (s.Clients[i] != nullptr && s.Clients[i]->PlayFlag) ++playing;
  }
  s.PlayingClientCount = playing;
}

}  // namespace

bool WorkerContext::ShouldStop() const {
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

DriverContext::DriverContext(std::shared_ptr<Backend> backend)
    : backend_(backend ? std::move(backend) : MakeDefaultBackend()) {}

void DriverContext::SetMultiDetectRunner(std::function<void()> runner) {
  std::lock_guard lock(hookLock_);
  multiDetectRunner_ = std::move(runner);
}

std::function<void()> DriverContext::MultiDetectRunner() const {
  std::lock_guard lock(hookLock_);
  return multiDetectRunner_;
}

bool DriverContext::DriverAvailable() const { return DriverStarted && !SuspendRequested; }

void DriverContext::SetHeartbeat(Heartbeat which, std::uint64_t fileTime) {
  std::lock_guard lock(HeartbeatLock);
  HeartbeatField(*this, which) = fileTime;
}

std::uint64_t DriverContext::GetHeartbeat(Heartbeat which) {
  std::lock_guard lock(HeartbeatLock);
  return HeartbeatField(*this, which);
}

std::string DriverContext::GetCurrentUserSid() const {
  std::lock_guard lock(UserSidLock);
  return CurrentUserSid;
}

void DriverContext::SetCurrentUserSid(std::string sid) {
  std::lock_guard lock(UserSidLock);
  CurrentUserSid = std::move(sid);
}

bool DriverContext::RegisterClient(ClientInstance* instance) {
  if (instance == nullptr) return false;
  {
    std::lock_guard lock(ClientLock);
    const int count = ClientCount;
    if (count == 0) Clients.fill(nullptr);
    if (std::find(Clients.begin(), Clients.begin() + count, instance) != Clients.begin() + count) {
      return true;
    }
    if (count < kMaxClients) {
      Clients[count] = instance;
      ClientCount = count + 1;
      RecountLocked(*this);
      return true;
    }
  }
  // Every entry is in use: refusing is the only choice that never overwrites a live client.
  LogText("RegisterClient: all 100 client entries in use, instance refused");
  return false;
}

void DriverContext::UnregisterClient(ClientInstance* instance) {
  std::lock_guard lock(ClientLock);
  const int count = ClientCount;
  if (count <= 0) return;
  auto end = Clients.begin() + count;
  auto it = std::find(Clients.begin(), end, instance);
  if (it != end) {
    std::move(it + 1, end, it);
    Clients[count - 1] = nullptr;
    ClientCount = count - 1;
  }
  RecountLocked(*this);
}

void DriverContext::RecountPlayingClients() {
  std::lock_guard lock(ClientLock);
  RecountLocked(*this);
}

bool DriverContext::DemoMode() const {
  return ReadRegistryFlag("Software\\Orvanta\\vidora6\\vidora_service\\", "VidoraDemo");
}

}  // namespace core
