// The simulated 7750 camera: device protocol, register effects and the LED board.
#include "SimCamera.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "StateWatcher.h"
#include "dfpd/dfpd.h"

namespace dfpd {

namespace {

// SetRegister treats kRegWindowLeft through kRegWindowHeight as one contiguous range, so these
// four addresses must stay consecutive.
constexpr uint16_t kRegExposure = 65024;
constexpr uint16_t kRegGain = 65333;
constexpr uint16_t kRegUpdateBegin = 65249;
constexpr uint16_t kRegUpdateEnd = 65250;
constexpr uint16_t kRegWindowLeft = 65251;
constexpr uint16_t kRegWindowTop = 65252;
constexpr uint16_t kRegWindowWidth = 65253;
constexpr uint16_t kRegWindowHeight = 65254;
constexpr uint16_t kRegArm = 65440;
constexpr uint16_t kRegLaser = 65441;
constexpr uint16_t kRegLed = 65442;
constexpr uint16_t kRegIndicator = 65457;
// Lens shading counts as on only when bit 0x8000 is set. The test pattern is on only when its
// register holds exactly 1.
constexpr uint16_t kRegLensShading = 14208;
constexpr uint16_t kRegTestPattern = 12400;
constexpr uint16_t kRegTestRed = 12402;
constexpr uint16_t kRegTestGreenR = 12404;
constexpr uint16_t kRegTestBlue = 12406;
constexpr uint16_t kRegTestGreenB = 12408;

// In a board write, byte 0 is the command and byte 1 is the light level.
constexpr uint8_t kBoardAddress = 0x50;
constexpr uint8_t kCmdFlash = 0x31;
constexpr uint8_t kCmdLightA = 0x39;
constexpr uint8_t kCmdLightB = 0x40;
// A read of exactly 20 bytes returns the temperature layout. Any other count up to 64 returns the
// status layout.
constexpr uint32_t kStatusBlockSize = 64;
constexpr uint32_t kTemperatureBlockSize = 20;
// A fired flash lights a full frame read within this time.
constexpr auto kFlashWindow = std::chrono::seconds(2);
// A frame already being exposed when new settings arrive still uses the old ones.
constexpr auto kSettleTime = std::chrono::milliseconds(150);

}  // namespace

// One camera for the whole process. Every public method locks mutex_ before calling Refresh, and
// Refresh relies on that lock.
SimCamera& SimCamera::Instance() {
  static SimCamera camera;
  return camera;
}

// Returns the current state snapshot, and callers read device facts from that pointer. When the
// plug count changes from 3 to 4 while the camera stays plugged, the camera resets and drops
// initialization, so later calls fail until Init runs again.
std::shared_ptr<const SimState> SimCamera::Refresh() {
  std::shared_ptr<const SimState> state = StateWatcher::Instance().Current();
  // Another run directory is another desk with another camera on it.
  if (std::filesystem::path path = SimStatePath(); path != statePath_) {
    statePath_ = path;
    plugged_ = false;
    initialized_ = false;
  }
  if (!state->plugged) {
    const bool wasPlugged = plugged_;
    plugged_ = false;
    initialized_ = false;
    // Publishes only on the transition from plugged to unplugged, not on every unplugged call.
    if (wasPlugged) PublishStatus();
  } else if (!plugged_ || state->plugCount != plugCount_) {
    // Plugged in (or re-plugged): the camera powers up with default settings.
    plugged_ = true;
    plugCount_ = state->plugCount;
    initialized_ = false;
    PowerOnReset();
  }
  return state;
}

// Registers not set here read back as 0. The indicator history, flashCount_ and frameCounter_ are
// not touched, so they keep counting across resets.
void SimCamera::PowerOnReset() {
  registers_.clear();
  registers_[kRegExposure] = 1000;
  registers_[kRegGain] = 0x1040;
  registers_[kRegWindowLeft] = kWindowLeft;
  registers_[kRegWindowTop] = kWindowTop;
  registers_[kRegWindowWidth] = kFullWidth;
  registers_[kRegWindowHeight] = kFullHeight;
  holding_ = false;
  active_ = staged_ = pending_ = SensorRegs{};
  pendingSet_ = false;
  boardLevelA_ = boardLevelB_ = 0;
  flashArmed_ = false;
}

// A missing device is reported before a missing Init.
int SimCamera::Usable(const SimState&) const {
  if (!plugged_) return DF_ERR_NO_DEVICE;
  if (!initialized_) return DF_ERR_NOT_INITIALIZED;
  return DF_OK;
}

// Needs only a plugged camera, not an initialized one.
int SimCamera::GetType(uint32_t* type) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto state = Refresh();
  if (!plugged_) return DF_ERR_NO_DEVICE;
  *type = state->deviceType;
  return DF_OK;
}

// Changes only the handle's own parameters and never camera state. For example, a subsampling of 3
// is rejected and the old value stays.
int SimCamera::SetParam(HandleParams& params, uint32_t id, int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  if (!plugged_) return DF_ERR_NO_DEVICE;
  switch (id) {
    case DF_PARAM_SUBSAMPLING:
      if (value != 2 && value != 4) return DF_ERR_INVALID_ARGUMENT;
      params.subsampling = value;
      return DF_OK;
    case DF_PARAM_INIT_MODE:
      params.initMode = value;
      return DF_OK;
    case DF_PARAM_TRANSFER_BLOCKSIZE:
      if (value < 0) return DF_ERR_INVALID_ARGUMENT;
      params.transferBlockSize = value;
      return DF_OK;
    default:
      return DF_ERR_INVALID_ARGUMENT;
  }
}

int SimCamera::Init(const HandleParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto state = Refresh();
  if (!plugged_) return DF_ERR_NO_DEVICE;
  // An injected fault returns the configured result and leaves the camera uninitialized.
  if (state->faults.initFails) {
    initialized_ = false;
    return state->faults.initResult;
  }
  // Init mode 0 resets the sensor to its defaults; otherwise the settings survive.
  if (params.initMode == 0) PowerOnReset();
  initialized_ = true;
  PublishStatus();
  return DF_OK;
}

int SimCamera::IsInitialized() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto state = Refresh();
  return Usable(*state);
}

int SimCamera::GetVersion(int32_t* a, int32_t* b, int32_t* c, int32_t* d) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto state = Refresh();
  if (int r = Usable(*state)) return r;
  *a = state->firmware[0], *b = state->firmware[1], *c = state->firmware[2];
  *d = state->firmware[3];
  return DF_OK;
}

// The length is set before any buffer check. A null buffer with bufferSize 0 therefore works as a
// size query.
int SimCamera::ReadBlock(Block block, uint8_t* buffer, uint32_t* length, uint32_t bufferSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto state = Refresh();
  if (int r = Usable(*state)) return r;
  std::vector<uint8_t> data = block == Block::kSerial ? SerialNumberBlock(*state)
                              : block == Block::kUser ? UserSettingsBlock(*state)
                                                      : CustomSettingsBlock(*state);
  *length = static_cast<uint32_t>(data.size());
  if (buffer == nullptr) return bufferSize == 0 ? DF_OK : DF_ERR_INVALID_ARGUMENT;
  if (bufferSize < data.size()) return DF_ERR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, data.data(), data.size());
  return DF_OK;
}

// A later call replaces earlier pending settings and restarts both the grab count and the settle
// timer.
void SimCamera::Schedule(const SensorRegs& regs) {
  pending_ = regs;
  pendingSet_ = true;
  pendingTime_ = Clock::now();
  grabsSincePending_ = 0;
}

int SimCamera::SetRegister(uint16_t reg, uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto state = Refresh();
  if (int r = Usable(*state)) return r;
  value &= 0xFFFFu;  // 16-bit registers
  const SensorRegs latest = pendingSet_ ? pending_ : active_;
  // Outside a bracket, staged_ is first overwritten with the newest settings. For example, if
  // exposure 2000 is still pending and gain is written, the newly scheduled set keeps exposure
  // 2000 along with the new gain.
  SensorRegs& target = holding_ ? staged_ : (staged_ = latest);
  bool sensorReg = true;
  switch (reg) {
    case kRegUpdateBegin:
      holding_ = true;
      staged_ = latest;
      sensorReg = false;
      break;
    case kRegUpdateEnd:
      // An end without a matching begin schedules nothing.
      if (holding_) Schedule(staged_);
      holding_ = false;
      sensorReg = false;
      break;
    case kRegExposure:
      target.exposure = value;
      break;
    case kRegGain:
      target.gain = value;
      break;
    case kRegWindowLeft:
      target.left = static_cast<uint16_t>(value);
      break;
    case kRegWindowTop:
      target.top = static_cast<uint16_t>(value);
      break;
    case kRegWindowWidth:
      target.width = static_cast<uint16_t>(value);
      break;
    case kRegWindowHeight:
      target.height = static_cast<uint16_t>(value);
      break;
    case kRegArm:
      // Returns before storing or publishing, so writes to the arm register are ignored.
      // GetRegister reports state->armClosed instead.
      return DF_OK;  // read-only: the arm switch
    case kRegIndicator:
      indicator_.push_back(value);
      // Keeps only the 16 most recent indicator values, oldest first.
      if (indicator_.size() > 16) indicator_.pop_front();
      sensorReg = false;
      break;
    default:
      sensorReg = false;
      break;
  }
  // Every register that reaches this line, including unknown addresses, is stored and read back by
  // GetRegister.
  registers_[reg] = value;
  // Outside an update bracket sensor settings take effect on their own.
  const bool windowOrExposure =
      reg == kRegExposure || reg == kRegGain || (reg >= kRegWindowLeft && reg <= kRegWindowHeight);
  // Inside a bracket nothing is scheduled until the end register is written.
  if (sensorReg && windowOrExposure && !holding_) Schedule(target);
  PublishStatus();
  return DF_OK;
}

int SimCamera::GetRegister(uint16_t reg, uint32_t* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto state = Refresh();
  if (int r = Usable(*state)) return r;
  if (reg == kRegArm) {
    *value = state->armClosed ? 1u : 0u;
    return DF_OK;
  }
  auto it = registers_.find(reg);
  *value = it == registers_.end() ? 0u : it->second;
  return DF_OK;
}

// Pending settings become active once one grab has passed since scheduling, or once 150 ms have
// passed. With a schedule at 0 ms and grabs at 50 ms and 80 ms, the first frame still uses the old
// settings and the second uses the new ones.
SensorSettings SimCamera::SettingsForFrame(const SimState& state, bool full) {
  // New exposure settings reach the sensor after the frame in flight.
  if (pendingSet_ && (grabsSincePending_ >= 1 || Clock::now() - pendingTime_ >= kSettleTime)) {
    active_ = pending_;
    pendingSet_ = false;
  }
  if (pendingSet_) ++grabsSincePending_;
  auto reg = [&](uint16_t r) {
    auto it = registers_.find(r);
    return it == registers_.end() ? 0u : it->second;
  };
  SensorSettings s;
  s.exposure = active_.exposure;
  s.gain = active_.gain;
  s.led = reg(kRegLed) != 0;
  s.laser = reg(kRegLaser) != 0;
  s.lensShading = (reg(kRegLensShading) & 0x8000u) != 0;
  s.testPattern = reg(kRegTestPattern) == 1;
  s.testData = {static_cast<uint16_t>(reg(kRegTestRed)), static_cast<uint16_t>(reg(kRegTestGreenR)),
                static_cast<uint16_t>(reg(kRegTestBlue)),
                static_cast<uint16_t>(reg(kRegTestGreenB))};
  // The window stays on the sensor and keeps whole Bayer quads.
  int left = active_.left & ~1, top = active_.top & ~1;
  int width = std::max(64, active_.width & ~3), height = std::max(64, active_.height & ~3);
  width = std::min(width, kSensorWidth), height = std::min(height, kSensorHeight);
  left = std::min(left, kSensorWidth - width), top = std::min(top, kSensorHeight - height);
  s.window = cv::Rect(left, top, width, height);
  s.covered = state.armClosed;
  const bool board = state.custom.cameraType >= 1;
  s.boardLevelA = board ? boardLevelA_ : 0;
  s.boardLevelB = board ? boardLevelB_ : 0;
  // The arming is used up by the first full grab even when the window has passed, and then no
  // flash is lit. Previews never use it.
  if (full && flashArmed_) {
    s.flash = board && Clock::now() - flashTime_ < kFlashWindow;
    flashArmed_ = false;
    if (s.flash) ++flashCount_;
  }
  // Each frame gets a new seed, and frameCounter_ is not reset by PowerOnReset.
  s.seed = ++frameCounter_;
  return s;
}

int SimCamera::Grab(const HandleParams& params, bool full, Frame* frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto state = Refresh();
  if (int r = Usable(*state)) return r;
  if (state->faults.slowMs > 0) {
    // Sleeps while holding mutex_, so other calls to the camera wait for the whole delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(state->faults.slowMs));
    // A camera unplugged during the transfer delivers nothing.
    state = Refresh();
    if (int r = Usable(*state)) return r;
  }
  // This device type loses image data with the large default transfer blocks.
  if (state->deviceType == DF_DEVICE_TYPE_SMALL_BLOCKS && params.transferBlockSize != 1) {
    return DF_ERR_TRANSFER;
  }
  if (!full && state->faults.previewError6) return DF_ERR_TRANSFER;
  if (full && state->faults.getImageFails) return DF_ERR_IO;
  const SensorSettings settings = SettingsForFrame(*state, full);
  const CameraSetup setup = SetupFromState(*state);
  cv::Mat picture;
  if (full) {
    renderer_.RenderFull(state->scene, setup, settings, picture);
  } else {
    renderer_.RenderPreview(state->scene, setup, settings, params.subsampling, picture);
  }
  frame->width = static_cast<uint32_t>(picture.cols);
  frame->height = static_cast<uint32_t>(picture.rows);
  frame->data.assign(picture.datastart, picture.dataend);
  // Only full grabs publish, since only they can change the flash count.
  if (full) PublishStatus();
  return DF_OK;
}

int SimCamera::GrabPreview(const HandleParams& params, Frame* frame) {
  return Grab(params, false, frame);
}

int SimCamera::GrabFull(const HandleParams& params, Frame* frame) {
  return Grab(params, true, frame);
}

int SimCamera::WriteI2C(uint8_t address, uint32_t flags, const uint8_t* buffer, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto state = Refresh();
  if (int r = Usable(*state)) return r;
  // Arguments are checked before the address, so a bad call to an absent board still gets the
  // invalid-argument result.
  if (flags != 0 || buffer == nullptr || count == 0) return DF_ERR_INVALID_ARGUMENT;
  // No board answers: the transfer is not acknowledged.
  if (address != kBoardAddress || state->custom.cameraType < 1 || state->faults.i2cFails) {
    return DF_ERR_IO;
  }
  // A command needs a value byte. A single-byte write is acknowledged but changes nothing.
  if (count >= 2) {
    switch (buffer[0]) {
      case kCmdFlash:
        // Unless both board values are 1, the flash command is acknowledged but arms nothing.
        if (state->board.value16 == 1 && state->board.value114 == 1) {
          flashArmed_ = true;
          flashTime_ = Clock::now();
        }
        break;
      case kCmdLightA:
        boardLevelA_ = buffer[1];
        break;
      case kCmdLightB:
        boardLevelB_ = buffer[1];
        break;
      default:
        break;
    }
  }
  PublishStatus();
  return DF_OK;
}

int SimCamera::ReadI2C(uint8_t address, uint32_t flags, uint8_t* buffer, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto state = Refresh();
  if (int r = Usable(*state)) return r;
  if (flags != 0 || buffer == nullptr || count == 0 || count > kStatusBlockSize) {
    return DF_ERR_INVALID_ARGUMENT;
  }
  if (address != kBoardAddress || state->custom.cameraType < 1 || state->faults.i2cFails) {
    return DF_ERR_IO;
  }
  uint8_t block[kStatusBlockSize] = {};
  const SimBoard& b = state->board;
  // Raw temperatures go high byte first, so a caseRaw of 0x1234 gives block[10] = 0x12 and
  // block[11] = 0x34.
  if (count == kTemperatureBlockSize) {
    block[10] = static_cast<uint8_t>(b.caseRaw >> 8), block[11] = static_cast<uint8_t>(b.caseRaw);
    block[12] = static_cast<uint8_t>(b.heatSinkRaw >> 8);
    block[13] = static_cast<uint8_t>(b.heatSinkRaw);
  } else {
    block[0] = 0xA5;  // board signature
    block[1] = static_cast<uint8_t>(boardLevelA_), block[2] = static_cast<uint8_t>(boardLevelB_);
    // Only the low byte of the flash count fits here.
    block[3] = static_cast<uint8_t>(flashCount_);
    block[5] = b.value16, block[6] = b.value18, block[7] = b.value19, block[8] = b.value21;
    block[9] = b.value81, block[14] = b.value82, block[15] = b.value114;
  }
  // Only the first count bytes are copied. For example, a read of 4 gets the signature, both
  // levels and the flash count.
  std::memcpy(buffer, block, count);
  return DF_OK;
}

// Mirrors plugged, initialized, the registers, the board levels and the flash count into a JSON
// file.
void SimCamera::PublishStatus() {
  auto reg = [&](uint16_t r) {
    auto it = registers_.find(r);
    return it == registers_.end() ? 0u : it->second;
  };
  nlohmann::json status{
      {"plugged", plugged_},
      {"initialized", initialized_},
      {"exposure", reg(kRegExposure)},
      {"gain", reg(kRegGain)},
      {"laser", reg(kRegLaser) != 0},
      {"led", reg(kRegLed) != 0},
      {"lens_shading", reg(kRegLensShading)},
      {"test_pattern", reg(kRegTestPattern)},
      {"window",
       {reg(kRegWindowLeft), reg(kRegWindowTop), reg(kRegWindowWidth), reg(kRegWindowHeight)}},
      {"indicator", reg(kRegIndicator)},
      {"indicator_history", indicator_},
      {"board_levels", {boardLevelA_, boardLevelB_}},
      {"flashes", flashCount_},
  };
  // Writes only when something has changed. A failed write is ignored and does not affect the
  // caller's result.
  if (status == lastStatus_) return;
  lastStatus_ = status;
  std::string error;
  WriteJsonAtomically(SimDevicePath(), status, &error);  // best effort: a view for people
}

}  // namespace dfpd
