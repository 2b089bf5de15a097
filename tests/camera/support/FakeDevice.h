// A scripted camera device for camera tests: presence, identity blocks, registers,
// init results, test-pattern frames and the LED board, all settable by the test.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "camera/Device.h"

namespace testsupport {

struct FakeDeviceState {
  mutable std::mutex lock;
  bool present = true;
  int typeResult = 0;
  std::uint32_t type = 0x12345678;
  std::deque<int> initResults;  // next Init() results; 0 when empty
  int isInitializedResult = 0;
  std::array<int, 4> version{1, 5, 0, 0};
  int versionResult = 0;
  std::vector<std::uint8_t> serialBlock;
  int serialResult = 0;
  std::vector<std::uint8_t> userBlock;
  int userResult = 0;
  std::vector<std::uint8_t> customBlock;
  int customResult = 0;
  std::map<std::uint16_t, std::uint32_t> registers;
  std::vector<std::pair<std::uint16_t, std::int32_t>> registerWrites;
  std::vector<std::pair<std::uint32_t, std::int32_t>> params;
  bool testPatternValid = true;
  int fullFrameResult = 0;
  int previewResult = 0;
  std::size_t previewBytes = 916 * 687;  // buffer size of a preview grab
  std::uint8_t previewValue = 128;
  int previewGrabs = 0;
  int fullFrameGrabs = 0;
  int initCalls = 0;
  int serialReads = 0;
  int createCalls = 0;
  std::vector<std::uint8_t> statusBlock = std::vector<std::uint8_t>(64, 0);
  std::vector<std::uint8_t> temperatureBlock = std::vector<std::uint8_t>(20, 0);
  int i2cReadResult = 0;
  int i2cReads = 0;
  // The bytes of a full-frame read when set (3664 x 2748 reported, whatever their number);
  // otherwise a white frame.
  std::vector<std::uint8_t> fullFrame;
  std::vector<std::vector<std::uint8_t>> i2cWrites;

  void SetSerial(const std::string& serial);
  void SetArmClosed(bool closed);
  // Register writes of one register, in order.
  std::vector<std::int32_t> WritesTo(std::uint16_t reg) const;
  void ClearWrites();
};

class FakeDevice : public camera::Device {
 public:
  explicit FakeDevice(std::shared_ptr<FakeDeviceState> state) : state_(std::move(state)) {}

  bool Present() override;
  int Create() override;
  int GetType(std::uint32_t& type) override;
  int SetParam(std::uint32_t id, std::int32_t value) override;
  int Init() override;
  int IsInitialized() override;
  int GetVersion(int& a, int& b, int& c, int& d) override;
  int ReadSerialNumber(std::vector<std::uint8_t>& block) override;
  int ReadUserSettings(std::vector<std::uint8_t>& block) override;
  int ReadCustomSettings(std::vector<std::uint8_t>& block) override;
  int RegisterSet(std::uint16_t reg, std::int32_t value) override;
  int RegisterGet(std::uint16_t reg, std::uint32_t& value) override;
  std::unique_ptr<camera::DeviceImage> CreateImage() override;
  int GetPreview(camera::DeviceImage& image) override;
  int GetFullFrame(camera::DeviceImage& image) override;
  int WriteI2C(std::uint8_t address, const std::uint8_t* data, int count) override;
  int ReadI2C(std::uint8_t address, std::uint8_t* data, int count) override;

 private:
  std::shared_ptr<FakeDeviceState> state_;
};

}  // namespace testsupport
