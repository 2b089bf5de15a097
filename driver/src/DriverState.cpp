// The process-wide driver state and the client registry.
#include "driver/DriverState.h"

#include <algorithm>

#include "driver/Environment.h"

namespace driver {

DriverStateData& DriverState() {
  // Never destroyed: detached workers may still poll it while the process ends.
  static DriverStateData* state = new DriverStateData;
  return *state;
}

void ResetDriverState() {
  DriverStateData& s = DriverState();
  // The cameras go first. Each Set releases its object outside the slot lock, so a camera
  // destructor does not run while the lock is held.
  s.CurrentCamera.Set(nullptr);
  s.CurrentCameraRef = nullptr;
  s.RealCamera.Set(nullptr);
  s.NoCamera.Set(nullptr);
  s.CameraStatus = 0;
  s.StreamRunning = false;
  s.ResetRequested = false;
  s.SnapshotActive = false;
  s.KeepPreviewActive = false;
  s.CalibrationRequested = false;
  s.BrightnessTarget = 13;
  s.BrightnessAuto = true;
  s.MonitorVisible = false;
  s.CameraResetRequest = 0;
  s.NullObjectOverride = false;
  s.PassholderActive = false;
  s.MultiDetectRequest = 0;
  s.PublishCompressed = false;
  s.SnapshotCounter = 0;
  s.ProductId = 0;
  s.ZoomMode = 0;
  s.ColourMode = 0;
  s.QuitRequested = false;
  s.SuspendRequested = false;
  s.DriverStarted = false;
  s.ManagerRunning = false;
  s.ControllerStop = false;
  s.ControllerRunning = false;
  s.RefreshStop = false;
  s.RefreshRunning = false;
  s.AcquireStop = false;
  s.AcquireRunning = false;
  s.StreamSpare = false;
  s.CommandFastMode = false;
  s.StatusFastMode = false;
  {
    std::lock_guard lock(s.HeartbeatLock);
    s.ManagerHeartbeat = s.ControllerHeartbeat = s.RefreshHeartbeat = s.AcquireHeartbeat = 0;
  }
  // The records return to their value-initialised state, the same state CreateDriverGlobals starts
  // them in.
  s.ServiceCommand.Set({});
  s.SnapshotCommand.Set({});
  s.SnapshotResult.Set({});
  {
    std::lock_guard lock(s.StatusLock);
    s.ServiceStatus = {};
    s.SnapshotStatus = {};
  }
  {
    std::lock_guard lock(s.ResultQueueLock);
    s.StatusHistory.clear();
  }
  {
    std::lock_guard lock(s.MultiDetectLock);
    s.MultiDetectResult.clear();
  }
  s.Publishers.Set(nullptr);
  {
    // The array, the count and the playing count are reset together under ClientLock, so a
    // registry call never sees a cleared array with the old count.
    std::lock_guard lock(s.ClientLock);
    s.Clients.fill(nullptr);
    s.ClientCount = 0;
    s.PlayingClientCount = 0;
  }
  SetCurrentUserSid("");
}

bool DriverAvailable() {
  const DriverStateData& s = DriverState();
  // Both flags are atomic but are read one after the other, so the answer can be stale by the time
  // the caller acts on it.
  return s.DriverStarted && !s.SuspendRequested;
}

namespace {

// kAcquire and any value outside the enumerators map to AcquireHeartbeat.
std::uint64_t& HeartbeatField(DriverStateData& s, Heartbeat which) {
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
void RecountLocked(DriverStateData& s) {
  // Only the first ClientCount entries are scanned and null entries are skipped. For example,
  // three clients with PlayFlag true, false, true give 2.
  int playing = 0;
  const int count = s.ClientCount;
  for (int i = 0; i < count; ++i) {
    if (s.Clients[i] != nullptr && s.Clients[i]->PlayFlag) ++playing;
  }
  s.PlayingClientCount = playing;
}

}  // namespace

void SetHeartbeat(Heartbeat which, std::uint64_t fileTime) {
  DriverStateData& s = DriverState();
  std::lock_guard lock(s.HeartbeatLock);
  HeartbeatField(s, which) = fileTime;
}

std::uint64_t GetHeartbeat(Heartbeat which) {
  DriverStateData& s = DriverState();
  std::lock_guard lock(s.HeartbeatLock);
  return HeartbeatField(s, which);
}

std::string GetCurrentUserSid() {
  DriverStateData& s = DriverState();
  std::lock_guard lock(s.UserSidLock);
  return s.CurrentUserSid;
}

void SetCurrentUserSid(std::string sid) {
  DriverStateData& s = DriverState();
  std::lock_guard lock(s.UserSidLock);
  s.CurrentUserSid = std::move(sid);
}

bool RegisterClient(ClientInstance* instance) {
  if (instance == nullptr) return false;
  DriverStateData& s = DriverState();
  {
    std::lock_guard lock(s.ClientLock);
    const int count = s.ClientCount;
    // With no clients registered, any stale pointers are wiped before the new entry is added.
    if (count == 0) s.Clients.fill(nullptr);
    // Registering an instance that is already present succeeds without adding a second entry.
    if (std::find(s.Clients.begin(), s.Clients.begin() + count, instance) !=
        s.Clients.begin() + count) {
      return true;
    }
    if (count < kMaxClients) {
      // New entries are appended at index count, which keeps the live entries packed at the front.
      s.Clients[count] = instance;
      s.ClientCount = count + 1;
      RecountLocked(s);
      return true;
    }
  }
  // Every entry is in use: refusing is the only choice that never overwrites a live client.
  LogText("RegisterClient: all 100 client entries in use, instance refused");
  return false;
}

void UnregisterClient(ClientInstance* instance) {
  DriverStateData& s = DriverState();
  std::lock_guard lock(s.ClientLock);
  const int count = s.ClientCount;
  if (count <= 0) return;
  auto end = s.Clients.begin() + count;
  auto it = std::find(s.Clients.begin(), end, instance);
  if (it != end) {
    // Later entries shift left by one to keep the array packed. For example, [A, B, C] with B
    // removed becomes [A, C, null] and the count becomes 2.
    std::move(it + 1, end, it);
    s.Clients[count - 1] = nullptr;
    s.ClientCount = count - 1;
  }
  // The recount also runs when the instance was not found, so the call still refreshes the playing
  // count.
  RecountLocked(s);
}

void RecountPlayingClients() {
  DriverStateData& s = DriverState();
  std::lock_guard lock(s.ClientLock);
  RecountLocked(s);
}

}  // namespace driver
