// A scripted camera device for camera tests.
#include "FakeDevice.h"

#include <algorithm>
#include <cstring>

namespace testsupport {

namespace {

// This is the image type that CreateImage hands out. GetPreview and GetFullFrame static_cast their
// argument to it, so they expect images made by this device.
class FakeImage : public camera::DeviceImage {
 public:
  // An empty buffer yields nullptr rather than a pointer into an empty vector.
  const std::uint8_t* Data() const override { return data.empty() ? nullptr : data.data(); }
  std::size_t Size() const override { return data.size(); }
  int Width() const override { return width; }
  int Height() const override { return height; }
  void Fill(std::uint8_t value) override { std::fill(data.begin(), data.end(), value); }
  std::vector<std::uint8_t> data;
  int width = 0;
  int height = 0;
};

}  // namespace

void FakeDeviceState::SetSerial(const std::string& serial) {
  std::lock_guard guard(lock);
  // The block is the string's bytes plus one terminating zero byte, e.g. "AB" becomes {'A', 'B',
  // 0}.
  serialBlock.assign(serial.begin(), serial.end());
  serialBlock.push_back(0);
}

void FakeDeviceState::SetArmClosed(bool closed) {
  std::lock_guard guard(lock);
  // Register 65440 carries the arm state. RegisterSet records writes to it but never stores them,
  // so only this setter changes what RegisterGet reads there.
  registers[65440] = closed ? 1 : 0;
}

std::vector<std::int32_t> FakeDeviceState::WritesTo(std::uint16_t reg) const {
  std::lock_guard guard(lock);
  std::vector<std::int32_t> values;
  // Keeps the writes in call order and drops those to other registers, e.g. writes (5,1), (6,2),
  // (5,3) give {1, 3} for register 5.
  for (const auto& [r, v] : registerWrites) {
    if (r == reg) values.push_back(v);
  }
  return values;
}

// Only the recorded writes are cleared. Register values, scripted results and call counters stay,
// so a test can reset what it checks midway without rebuilding the device.
void FakeDeviceState::ClearWrites() {
  std::lock_guard guard(lock);
  registerWrites.clear();
  params.clear();
  i2cWrites.clear();
}

bool FakeDevice::Present() {
  std::lock_guard guard(state_->lock);
  return state_->present;
}

int FakeDevice::Create() {
  std::lock_guard guard(state_->lock);
  ++state_->createCalls;
  return 0;
}

int FakeDevice::GetType(std::uint32_t& type) {
  std::lock_guard guard(state_->lock);
  // An absent device fails before `type` is touched. Otherwise `type` is filled even when
  // typeResult reports an error.
  if (!state_->present) return camera::kResultNoDevice;
  type = state_->type;
  return state_->typeResult;
}

int FakeDevice::SetParam(std::uint32_t id, std::int32_t value) {
  std::lock_guard guard(state_->lock);
  state_->params.emplace_back(id, value);
  return 0;
}

int FakeDevice::Init() {
  std::lock_guard guard(state_->lock);
  // The call is counted before the presence check, so attempts on an absent device show up in
  // initCalls too.
  ++state_->initCalls;
  if (!state_->present) return 2;
  // Scripted results are consumed one per call. For example, initResults {5, 0} makes Init return
  // 5, then 0, then 0 for every later call.
  if (state_->initResults.empty()) return 0;
  const int result = state_->initResults.front();
  state_->initResults.pop_front();
  return result;
}

int FakeDevice::IsInitialized() {
  std::lock_guard guard(state_->lock);
  return state_->isInitializedResult;
}

int FakeDevice::GetVersion(int& a, int& b, int& c, int& d) {
  std::lock_guard guard(state_->lock);
  a = state_->version[0];
  b = state_->version[1];
  c = state_->version[2];
  d = state_->version[3];
  return state_->versionResult;
}

int FakeDevice::ReadSerialNumber(std::vector<std::uint8_t>& block) {
  std::lock_guard guard(state_->lock);
  ++state_->serialReads;
  // A scripted failure leaves the caller's block untouched, but the read is still counted.
  if (state_->serialResult != 0) return state_->serialResult;
  block = state_->serialBlock;
  return 0;
}

int FakeDevice::ReadUserSettings(std::vector<std::uint8_t>& block) {
  std::lock_guard guard(state_->lock);
  if (state_->userResult != 0) return state_->userResult;
  block = state_->userBlock;
  return 0;
}

int FakeDevice::ReadCustomSettings(std::vector<std::uint8_t>& block) {
  std::lock_guard guard(state_->lock);
  if (state_->customResult != 0) return state_->customResult;
  block = state_->customBlock;
  return 0;
}

int FakeDevice::RegisterSet(std::uint16_t reg, std::int32_t value) {
  std::lock_guard guard(state_->lock);
  state_->registerWrites.emplace_back(reg, value);
  // Every write, including one to the arm register, is recorded before the register map is
  // updated.
  if (reg != 65440) state_->registers[reg] = static_cast<std::uint32_t>(value);
  return 0;
}

int FakeDevice::RegisterGet(std::uint16_t reg, std::uint32_t& value) {
  std::lock_guard guard(state_->lock);
  // Reading through operator[] inserts 0 for a register never set, so unknown registers read as 0.
  value = state_->registers[reg];
  return 0;
}

std::unique_ptr<camera::DeviceImage> FakeDevice::CreateImage() {
  return std::make_unique<FakeImage>();
}

int FakeDevice::GetPreview(camera::DeviceImage& image) {
  std::lock_guard guard(state_->lock);
  ++state_->previewGrabs;
  if (state_->previewResult != 0) return state_->previewResult;
  // The preview always reports 916 x 687. The buffer, however, holds previewBytes bytes of
  // previewValue, so a test can script a buffer shorter or longer than width times height.
  auto& fake = static_cast<FakeImage&>(image);
  fake.width = 916;
  fake.height = 687;
  fake.data.assign(state_->previewBytes, state_->previewValue);
  return 0;
}

int FakeDevice::GetFullFrame(camera::DeviceImage& image) {
  std::lock_guard guard(state_->lock);
  ++state_->fullFrameGrabs;
  if (state_->fullFrameResult != 0) return state_->fullFrameResult;
  auto& fake = static_cast<FakeImage&>(image);
  fake.width = 3664;
  fake.height = 2748;
  // A scripted frame is returned as is, with the fixed 3664 x 2748 size, whatever its length.
  if (!state_->fullFrame.empty()) {
    fake.data = state_->fullFrame;
    return 0;
  }
  // The default frame is all white. When testPatternValid is false, the single pixel at row 2000,
  // column 1001 is set to 254.
  fake.data.assign(3664 * 2748, 255);
  if (!state_->testPatternValid) fake.data[2000 * 3664 + 1001] = 254;
  return 0;
}

int FakeDevice::WriteI2C(std::uint8_t, const std::uint8_t* data, int count) {
  std::lock_guard guard(state_->lock);
  // Copies `count` bytes from the caller. The address is not recorded.
  state_->i2cWrites.emplace_back(data, data + count);
  return 0;
}

int FakeDevice::ReadI2C(std::uint8_t, std::uint8_t* data, int count) {
  std::lock_guard guard(state_->lock);
  ++state_->i2cReads;
  if (state_->i2cReadResult != 0) return state_->i2cReadResult;
  // A 64-byte read is served from statusBlock and any other count from temperatureBlock. The copy
  // stops at the block's size, e.g. count 30 copies only the 20 temperature bytes and leaves the
  // rest of `data` as it was.
  const auto& source = count == 64 ? state_->statusBlock : state_->temperatureBlock;
  std::memcpy(data, source.data(), std::min<std::size_t>(count, source.size()));
  return 0;
}

}  // namespace testsupport
