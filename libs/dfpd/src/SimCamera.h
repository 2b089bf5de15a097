// The simulated 7750 camera behind the device library: registers, identity blocks, LED board,
// faults and the sensor.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "dfpd/SimRenderer.h"
#include "dfpd/SimState.h"

namespace dfpd {

// Settings the library keeps per device handle.
struct HandleParams {
  int32_t transferBlockSize = 0;
  int32_t subsampling = 4;
  int32_t initMode = 1;
};

// A grabbed frame as the image objects hold it.
struct Frame {
  std::vector<uint8_t> data;
  uint32_t width = 0, height = 0;
};

// One physical camera per process, shared by every handle (as one USB device would be).
// Thread-safe: every operation takes the camera's mutex.
class SimCamera {
 public:
  static SimCamera& Instance();

  int GetType(uint32_t* type);
  int SetParam(HandleParams& params, uint32_t id, int32_t value);
  int Init(const HandleParams& params);
  int IsInitialized();
  int GetVersion(int32_t* a, int32_t* b, int32_t* c, int32_t* d);
  enum class Block { kSerial, kUser, kCustom };
  int ReadBlock(Block block, uint8_t* buffer, uint32_t* length, uint32_t bufferSize);
  int SetRegister(uint16_t reg, uint32_t value);
  int GetRegister(uint16_t reg, uint32_t* value);
  int GrabPreview(const HandleParams& params, Frame* frame);
  int GrabFull(const HandleParams& params, Frame* frame);
  int WriteI2C(uint8_t address, uint32_t flags, const uint8_t* buffer, uint32_t count);
  int ReadI2C(uint8_t address, uint32_t flags, uint8_t* buffer, uint32_t count);

 private:
  using Clock = std::chrono::steady_clock;
  struct SensorRegs {
    uint32_t exposure = 1000, gain = 0x1040;
    uint16_t left = kWindowLeft, top = kWindowTop, width = kFullWidth, height = kFullHeight;
  };

  SimCamera() = default;
  // Current state file; notices plug-ins and unplugs. Called with mutex_ held.
  std::shared_ptr<const SimState> Refresh();
  void PowerOnReset();
  // 0 when the device can be used, else the failure every device call reports.
  int Usable(const SimState& state) const;
  void Schedule(const SensorRegs& regs);
  int Grab(const HandleParams& params, bool full, Frame* frame);
  SensorSettings SettingsForFrame(const SimState& state, bool full);
  void PublishStatus();

  std::mutex mutex_;
  std::filesystem::path statePath_;
  bool plugged_ = false;
  uint32_t plugCount_ = 0;
  bool initialized_ = false;
  std::map<uint16_t, uint32_t> registers_;
  bool holding_ = false;
  SensorRegs staged_, active_, pending_;
  bool pendingSet_ = false;
  Clock::time_point pendingTime_{};
  int grabsSincePending_ = 0;
  std::deque<uint32_t> indicator_;
  int boardLevelA_ = 0, boardLevelB_ = 0;
  bool flashArmed_ = false;
  Clock::time_point flashTime_{};
  uint32_t flashCount_ = 0;
  uint64_t frameCounter_ = 0;
  SimRenderer renderer_;
  nlohmann::json lastStatus_;
};

}  // namespace dfpd
