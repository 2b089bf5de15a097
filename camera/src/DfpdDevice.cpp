// The camera device through the device library's C interface.
#include <algorithm>

#include <dfpd/dfpd.h>

#include "camera/Device.h"

namespace camera {

namespace {

// Owns one library image handle from construction to destruction. Copying is deleted so the handle
// is freed exactly once. If creation fails the handle stays null, Valid reports false, and
// CreateImage turns that into a null pointer.
class DfpdImage final : public DeviceImage {
 public:
  DfpdImage() {
    if (DFImageCreate(&handle_) != DF_OK) handle_ = nullptr;
  }
  ~DfpdImage() override {
    if (handle_) DFImageFree(handle_);
  }
  DfpdImage(const DfpdImage&) = delete;
  DfpdImage& operator=(const DfpdImage&) = delete;

  bool Valid() const { return handle_ != nullptr; }
  DFImageHandle Handle() const { return handle_; }

  // Data and Size query the buffer again on each call, so they reflect the last GetPreview or
  // GetFullFrame into this image. On a failed query Data gives null and Size gives 0.
  const std::uint8_t* Data() const override {
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    if (DFImageGetBuffer(handle_, &data, &size) != DF_OK) return nullptr;
    return data;
  }
  std::size_t Size() const override {
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    if (DFImageGetBuffer(handle_, &data, &size) != DF_OK) return 0;
    return size;
  }
  // Only the low 16 bits of the reported width are kept. If the query fails, the value stays 0.
  int Width() const override {
    std::uint32_t value = 0;
    DFImageGetWidth(handle_, &value);
    return static_cast<int>(value & 0xFFFF);
  }
  int Height() const override {
    std::uint32_t value = 0;
    DFImageGetHeight(handle_, &value);
    return static_cast<int>(value & 0xFFFF);
  }
  // Writes value into every byte of the current buffer. If there is no buffer, nothing happens.
  void Fill(std::uint8_t value) override {
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    if (DFImageGetBuffer(handle_, &data, &size) == DF_OK && data != nullptr) {
      std::fill(data, data + size, value);
    }
  }

 private:
  DFImageHandle handle_ = nullptr;
};

using BlockReader = int (*)(DFDeviceHandle, std::uint8_t*, std::uint32_t*, std::uint32_t);

// Every call forwards to the library with the single device handle. Create must succeed before the
// other calls, because handle_ starts null.
class DfpdDevice final : public Device {
 public:
  // The handle is never freed during a run: it lives as long as this object.
  ~DfpdDevice() override {
    if (handle_) DFDeviceFree(handle_);
  }

  bool Present() override { return DFDeviceIsPresent() == 1; }
  // On failure handle_ is reset to null so the destructor frees nothing. The library's result code
  // is passed back unchanged.
  int Create() override {
    const int result = DFDeviceCreate(&handle_);
    if (result != DF_OK) handle_ = nullptr;
    return result;
  }
  int GetType(std::uint32_t& type) override { return DFDeviceGetType(handle_, &type); }
  int SetParam(std::uint32_t id, std::int32_t value) override {
    return DFDeviceSetParam(handle_, id, value);
  }
  int Init() override { return DFDeviceInit(handle_); }
  int IsInitialized() override { return DFDeviceIsInitialized(handle_); }
  // The four parts go through a zeroed local array and are copied out even when the call fails. In
  // that case they are zero unless the library wrote them.
  int GetVersion(int& a, int& b, int& c, int& d) override {
    std::int32_t v[4] = {};
    const int result = DFDeviceGetVersion(handle_, &v[0], &v[1], &v[2], &v[3]);
    a = v[0];
    b = v[1];
    c = v[2];
    d = v[3];
    return result;
  }
  int ReadSerialNumber(std::vector<std::uint8_t>& block) override {
    return ReadBlock(DFDeviceSerialNumberRead, block);
  }
  int ReadUserSettings(std::vector<std::uint8_t>& block) override {
    return ReadBlock(DFDeviceUserSettingsRead, block);
  }
  int ReadCustomSettings(std::vector<std::uint8_t>& block) override {
    return ReadBlock(DFDeviceCustomSettingsRead, block);
  }
  int RegisterSet(std::uint16_t reg, std::int32_t value) override {
    // The signed value reaches the library bit for bit as unsigned, so -1 arrives as 0xFFFFFFFF.
    return DFDeviceRegisterSetValue(handle_, reg, static_cast<std::uint32_t>(value));
  }
  int RegisterGet(std::uint16_t reg, std::uint32_t& value) override {
    return DFDeviceRegisterGetValue(handle_, reg, &value);
  }
  std::unique_ptr<DeviceImage> CreateImage() override {
    auto image = std::make_unique<DfpdImage>();
    if (!image->Valid()) return nullptr;
    return image;
  }
  // The image must come from this class's CreateImage, because its library handle is reached
  // through a static_cast to DfpdImage.
  int GetPreview(DeviceImage& image) override {
    return DFDeviceImageGetPreview(handle_, static_cast<DfpdImage&>(image).Handle());
  }
  int GetFullFrame(DeviceImage& image) override {
    return DFDeviceImageGet(handle_, static_cast<DfpdImage&>(image).Handle());
  }
  int WriteI2C(std::uint8_t address, const std::uint8_t* data, int count) override {
    return DFDeviceWriteI2C(handle_, address, 0, data, static_cast<std::uint32_t>(count));
  }
  int ReadI2C(std::uint8_t address, std::uint8_t* data, int count) override {
    return DFDeviceReadFromI2C(handle_, address, 0, data, static_cast<std::uint32_t>(count));
  }

 private:
  // Two calls: the length first, then the block into a buffer of that length.
  int ReadBlock(BlockReader read, std::vector<std::uint8_t>& block) {
    std::uint32_t length = 0;
    // The first call passes no buffer and a capacity of 0, only to learn the block's length.
    int result = read(handle_, nullptr, &length, 0);
    // Some library versions answer the size query itself with "buffer too small".
    if (result != DF_OK && !(result == DF_ERR_BUFFER_TOO_SMALL && length > 0)) return result;
    block.assign(length, 0);
    // A zero-length block ends as an empty vector with success, and the second read is skipped.
    if (length == 0) return DF_OK;
    result = read(handle_, block.data(), &length, static_cast<std::uint32_t>(block.size()));
    if (result != DF_OK) return result;
    // The second call may report fewer bytes than the first. The block is cut to that and never
    // grows: a 64-byte query followed by a 60-byte read leaves 60 bytes.
    block.resize(std::min<std::size_t>(length, block.size()));
    return DF_OK;
  }

  DFDeviceHandle handle_ = nullptr;
};

}  // namespace

// The device is returned before Create has been called. The caller must call Create before any
// other method.
std::unique_ptr<Device> CreateDfpdDevice() { return std::make_unique<DfpdDevice>(); }

}  // namespace camera
