// The device of a build without the device library: never present, every call fails.
#include "camera/Device.h"

namespace camera {

namespace {

// Present() answers false, and every int call returns kResultNoDevice (1); by the library's rule
// in Device.h any nonzero result is a failure, so each call on this device fails.
class AbsentDevice final : public Device {
 public:
  bool Present() override { return false; }
  int Create() override { return kResultNoDevice; }
  int GetType(std::uint32_t&) override { return kResultNoDevice; }
  int SetParam(std::uint32_t, std::int32_t) override { return kResultNoDevice; }
  int Init() override { return kResultNoDevice; }
  int IsInitialized() override { return kResultNoDevice; }
  int GetVersion(int&, int&, int&, int&) override { return kResultNoDevice; }
  int ReadSerialNumber(std::vector<std::uint8_t>&) override { return kResultNoDevice; }
  int ReadUserSettings(std::vector<std::uint8_t>&) override { return kResultNoDevice; }
  int ReadCustomSettings(std::vector<std::uint8_t>&) override { return kResultNoDevice; }
  int RegisterSet(std::uint16_t, std::int32_t) override { return kResultNoDevice; }
  int RegisterGet(std::uint16_t, std::uint32_t&) override { return kResultNoDevice; }
  // Null is the "cannot make one" answer of the interface, so this device never supplies an image
  // that GetPreview or GetFullFrame could fill.
  std::unique_ptr<DeviceImage> CreateImage() override { return nullptr; }
  int GetPreview(DeviceImage&) override { return kResultNoDevice; }
  int GetFullFrame(DeviceImage&) override { return kResultNoDevice; }
  // A positive WriteI2C result counts as a failure, and kResultNoDevice is 1, so the I2C board
  // helpers also see each write fail.
  int WriteI2C(std::uint8_t, const std::uint8_t*, int) override { return kResultNoDevice; }
  int ReadI2C(std::uint8_t, std::uint8_t*, int) override { return kResultNoDevice; }
};

}  // namespace

// In this build the factory always returns a non-null device object; absence shows up only through
// its answers.
std::unique_ptr<Device> CreateDfpdDevice() { return std::make_unique<AbsentDevice>(); }

}  // namespace camera
