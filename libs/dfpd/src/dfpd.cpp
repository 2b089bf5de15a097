// The device library's C interface over the simulated camera.
#include "dfpd/dfpd.h"

#include <mutex>
#include <new>
#include <unordered_set>

#include "SimCamera.h"
#include "StateWatcher.h"

// A device handle holds only its own parameters; every handle is served by the one SimCamera
// instance.
struct DFDevice {
  dfpd::HandleParams params;
};

struct DFImage {
  dfpd::Frame frame;
};

namespace {

// Live handles, so that a stale or foreign handle is refused instead of dereferenced.
std::mutex gHandlesMutex;
// Both sets are guarded by gHandlesMutex; a pointer is in its set from its Create until its Free.
std::unordered_set<const DFDevice*> gDevices;
std::unordered_set<const DFImage*> gImages;

// The lock is held only for the lookup; Grab checks the image again under the lock before storing
// the frame.
bool LiveDevice(DFDeviceHandle h) {
  std::lock_guard<std::mutex> lock(gHandlesMutex);
  return h != nullptr && gDevices.count(h) != 0;
}

bool LiveImage(DFImageHandle h) {
  std::lock_guard<std::mutex> lock(gHandlesMutex);
  return h != nullptr && gImages.count(h) != 0;
}

dfpd::SimCamera& Camera() { return dfpd::SimCamera::Instance(); }

// The handle and length are checked here; buffer and bufferSize go to SimCamera::ReadBlock as
// given.
int ReadBlock(DFDeviceHandle h, dfpd::SimCamera::Block block, uint8_t* buffer, uint32_t* length,
              uint32_t bufferSize) {
  if (!LiveDevice(h)) return DF_ERR_INVALID_HANDLE;
  if (length == nullptr) return DF_ERR_INVALID_ARGUMENT;
  return Camera().ReadBlock(block, buffer, length, bufferSize);
}

// The frame is grabbed into a local without holding gHandlesMutex, so a slow grab does not block
// the other handle calls; it is moved into the image only once the lock confirms the image still
// exists.
int Grab(DFDeviceHandle h, DFImageHandle image, bool full) {
  if (!LiveDevice(h) || !LiveImage(image)) return DF_ERR_INVALID_HANDLE;
  dfpd::Frame frame;
  const int r =
      full ? Camera().GrabFull(h->params, &frame) : Camera().GrabPreview(h->params, &frame);
  if (r != DF_OK) return r;
  std::lock_guard<std::mutex> lock(gHandlesMutex);
  if (gImages.count(image) == 0) return DF_ERR_INVALID_HANDLE;  // freed meanwhile
  image->frame = std::move(frame);
  return DF_OK;
}

}  // namespace

extern "C" {

int DFDeviceCreate(DFDeviceHandle* handle) {
  if (handle == nullptr) return DF_ERR_INVALID_ARGUMENT;
  // nothrow new turns an allocation failure into DF_ERR_IO instead of an exception crossing the C
  // boundary.
  DFDevice* device = new (std::nothrow) DFDevice;
  if (device == nullptr) return DF_ERR_IO;
  std::lock_guard<std::mutex> lock(gHandlesMutex);
  // The handle is registered before it is handed out, so it is live from the caller's first use.
  gDevices.insert(device);
  *handle = device;
  return DF_OK;
}

int DFDeviceFree(DFDeviceHandle handle) {
  std::lock_guard<std::mutex> lock(gHandlesMutex);
  // Erasing and deleting under one lock means a second free of the same pointer finds nothing and
  // returns DF_ERR_INVALID_HANDLE instead of deleting twice.
  if (handle == nullptr || gDevices.erase(handle) == 0) return DF_ERR_INVALID_HANDLE;
  delete handle;
  return DF_OK;
}

int DFDeviceGetType(DFDeviceHandle handle, uint32_t* type) {
  if (!LiveDevice(handle)) return DF_ERR_INVALID_HANDLE;
  if (type == nullptr) return DF_ERR_INVALID_ARGUMENT;
  return Camera().GetType(type);
}

// The value goes into this handle's own params, which are what Init and the grabs later pass to
// the camera.
int DFDeviceSetParam(DFDeviceHandle handle, uint32_t id, int32_t value) {
  if (!LiveDevice(handle)) return DF_ERR_INVALID_HANDLE;
  return Camera().SetParam(handle->params, id, value);
}

int DFDeviceInit(DFDeviceHandle handle) {
  if (!LiveDevice(handle)) return DF_ERR_INVALID_HANDLE;
  return Camera().Init(handle->params);
}

int DFDeviceIsInitialized(DFDeviceHandle handle) {
  if (!LiveDevice(handle)) return DF_ERR_INVALID_HANDLE;
  return Camera().IsInitialized();
}

int DFDeviceGetVersion(DFDeviceHandle handle, int32_t* a, int32_t* b, int32_t* c, int32_t* d) {
  if (!LiveDevice(handle)) return DF_ERR_INVALID_HANDLE;
  if (a == nullptr || b == nullptr || c == nullptr || d == nullptr) return DF_ERR_INVALID_ARGUMENT;
  return Camera().GetVersion(a, b, c, d);
}

int DFDeviceSerialNumberRead(DFDeviceHandle handle, uint8_t* buffer, uint32_t* length,
                             uint32_t bufferSize) {
  return ReadBlock(handle, dfpd::SimCamera::Block::kSerial, buffer, length, bufferSize);
}

int DFDeviceUserSettingsRead(DFDeviceHandle handle, uint8_t* buffer, uint32_t* length,
                             uint32_t bufferSize) {
  return ReadBlock(handle, dfpd::SimCamera::Block::kUser, buffer, length, bufferSize);
}

int DFDeviceCustomSettingsRead(DFDeviceHandle handle, uint8_t* buffer, uint32_t* length,
                               uint32_t bufferSize) {
  return ReadBlock(handle, dfpd::SimCamera::Block::kCustom, buffer, length, bufferSize);
}

int DFDeviceRegisterSetValue(DFDeviceHandle handle, uint16_t reg, uint32_t value) {
  if (!LiveDevice(handle)) return DF_ERR_INVALID_HANDLE;
  return Camera().SetRegister(reg, value);
}

int DFDeviceRegisterGetValue(DFDeviceHandle handle, uint16_t reg, uint32_t* value) {
  if (!LiveDevice(handle)) return DF_ERR_INVALID_HANDLE;
  if (value == nullptr) return DF_ERR_INVALID_ARGUMENT;
  return Camera().GetRegister(reg, value);
}

int DFDeviceImageGetPreview(DFDeviceHandle handle, DFImageHandle image) {
  return Grab(handle, image, false);
}

int DFDeviceImageGet(DFDeviceHandle handle, DFImageHandle image) {
  return Grab(handle, image, true);
}

int DFDeviceWriteI2C(DFDeviceHandle handle, uint8_t address, uint32_t flags, const uint8_t* buffer,
                     uint32_t count) {
  if (!LiveDevice(handle)) return DF_ERR_INVALID_HANDLE;
  return Camera().WriteI2C(address, flags, buffer, count);
}

int DFDeviceReadFromI2C(DFDeviceHandle handle, uint8_t address, uint32_t flags, uint8_t* buffer,
                        uint32_t count) {
  if (!LiveDevice(handle)) return DF_ERR_INVALID_HANDLE;
  return Camera().ReadI2C(address, flags, buffer, count);
}

// Needs no handle: presence is the plugged flag of the current state file, which StateWatcher
// loads again only when the file changes.
int DFDeviceIsPresent(void) { return dfpd::StateWatcher::Instance().Current()->plugged ? 1 : 0; }

int DFImageCreate(DFImageHandle* image) {
  if (image == nullptr) return DF_ERR_INVALID_ARGUMENT;
  DFImage* img = new (std::nothrow) DFImage;
  if (img == nullptr) return DF_ERR_IO;
  std::lock_guard<std::mutex> lock(gHandlesMutex);
  gImages.insert(img);
  *image = img;
  return DF_OK;
}

int DFImageFree(DFImageHandle image) {
  std::lock_guard<std::mutex> lock(gHandlesMutex);
  if (image == nullptr || gImages.erase(image) == 0) return DF_ERR_INVALID_HANDLE;
  delete image;
  return DF_OK;
}

// The pointer points into the image's frame, so it is valid only until the next grab into this
// image or its free. An empty frame gives null and size 0; size may be null.
int DFImageGetBuffer(DFImageHandle image, uint8_t** data, uint32_t* size) {
  if (data == nullptr) return DF_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(gHandlesMutex);
  if (image == nullptr || gImages.count(image) == 0) return DF_ERR_INVALID_HANDLE;
  *data = image->frame.data.empty() ? nullptr : image->frame.data.data();
  if (size != nullptr) *size = static_cast<uint32_t>(image->frame.data.size());
  return DF_OK;
}

// As in every image getter, the lock stays held while the field is read, so a concurrent Grab
// cannot replace the frame in the middle of the read.
int DFImageGetWidth(DFImageHandle image, uint32_t* width) {
  if (width == nullptr) return DF_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(gHandlesMutex);
  if (image == nullptr || gImages.count(image) == 0) return DF_ERR_INVALID_HANDLE;
  *width = image->frame.width;
  return DF_OK;
}

int DFImageGetHeight(DFImageHandle image, uint32_t* height) {
  if (height == nullptr) return DF_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(gHandlesMutex);
  if (image == nullptr || gImages.count(image) == 0) return DF_ERR_INVALID_HANDLE;
  *height = image->frame.height;
  return DF_OK;
}

}  // extern "C"
