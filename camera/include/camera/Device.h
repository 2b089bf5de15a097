// The camera device as the camera class sees it: one handle of the device library
// and its images. The library itself sits behind this seam (DfpdDevice) so that the
// camera logic can also run against a scripted device.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace camera {

// A picture owned by the device library; data stays valid until the next grab into
// it or its release.
class DeviceImage {
 public:
  virtual ~DeviceImage() = default;
  // Null when the image holds nothing.
  virtual const std::uint8_t* Data() const = 0;
  virtual std::size_t Size() const = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // Overwrites every byte of the picture (a test aid of the preview path).
  virtual void Fill(std::uint8_t value) = 0;
};

// All results follow the library: 0 success, anything else a failure.
// Calls on one device are serialised by the camera's lock; the presence query and
// register writes of the status poll are the exceptions the library tolerates.
class Device {
 public:
  virtual ~Device() = default;

  // Whether a device of the camera family is present (the device-interface query).
  virtual bool Present() = 0;

  virtual int Create() = 0;
  virtual int GetType(std::uint32_t& type) = 0;
  virtual int SetParam(std::uint32_t id, std::int32_t value) = 0;
  virtual int Init() = 0;
  virtual int IsInitialized() = 0;
  virtual int GetVersion(int& a, int& b, int& c, int& d) = 0;
  // The identity blocks, read with the library's two-call pattern (length, then data).
  virtual int ReadSerialNumber(std::vector<std::uint8_t>& block) = 0;
  virtual int ReadUserSettings(std::vector<std::uint8_t>& block) = 0;
  virtual int ReadCustomSettings(std::vector<std::uint8_t>& block) = 0;
  virtual int RegisterSet(std::uint16_t reg, std::int32_t value) = 0;
  virtual int RegisterGet(std::uint16_t reg, std::uint32_t& value) = 0;
  // A new image, or null when the library cannot make one.
  virtual std::unique_ptr<DeviceImage> CreateImage() = 0;
  virtual int GetPreview(DeviceImage& image) = 0;
  virtual int GetFullFrame(DeviceImage& image) = 0;
  // A positive result is a failure.
  virtual int WriteI2C(std::uint8_t address, const std::uint8_t* data, int count) = 0;
  virtual int ReadI2C(std::uint8_t address, std::uint8_t* data, int count) = 0;
};

// Device parameters and results of the library.
inline constexpr std::uint32_t kParamTransferBlockSize = 0xFD00;
inline constexpr std::uint32_t kParamReset = 1000;
inline constexpr std::uint32_t kParamPreviewSubsampling = 2;
inline constexpr std::uint32_t kTypeNeedsBlockSize = 0xF1020102;
inline constexpr int kResultNoDevice = 1;

// The device library's own device (the simulated 7750 when no hardware is there).
std::unique_ptr<Device> CreateDfpdDevice();

}  // namespace camera
