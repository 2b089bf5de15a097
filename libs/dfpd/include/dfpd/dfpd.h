/* C interface of the 7750 camera device library (built-in simulated camera). */
#ifndef DFPD_DFPD_H
#define DFPD_DFPD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles; 0 (NULL) is never a valid handle. */
typedef struct DFDevice* DFDeviceHandle;
typedef struct DFImage* DFImageHandle;

/* Results. 0 is success; every other value is a failure. */
enum {
  DF_OK = 0,
  DF_ERR_NO_DEVICE = 1,      /* no camera connected (also DFDeviceInit's "1") */
  DF_ERR_INVALID_HANDLE = 2, /* null or freed handle */
  DF_ERR_INVALID_ARGUMENT = 3,
  DF_ERR_NOT_INITIALIZED = 4, /* DFDeviceInit has not run since the camera was plugged */
  DF_ERR_BUFFER_TOO_SMALL = 5,
  DF_ERR_TRANSFER = 6,   /* image transfer broke off (distinguished by callers) */
  DF_ERR_IO = 7,         /* device did not answer (full frame, I2C) */
  DF_ERR_INIT_FAILED = 8 /* the camera refused to initialise */
};

/* Device parameters (DFDeviceSetParam). */
enum {
  DF_PARAM_SUBSAMPLING = 2,  /* preview subsampling: 4 (default) or 2 */
  DF_PARAM_INIT_MODE = 1000, /* 0: the next DFDeviceInit resets the sensor to defaults */
  DF_PARAM_TRANSFER_BLOCKSIZE = 0xFD00
};

/* Device type that needs DF_PARAM_TRANSFER_BLOCKSIZE = 1 before any image transfer. */
#define DF_DEVICE_TYPE_SMALL_BLOCKS 0xF1020102u

int DFDeviceCreate(DFDeviceHandle* handle);
int DFDeviceFree(DFDeviceHandle handle);
/* 1 when no camera is connected. */
int DFDeviceGetType(DFDeviceHandle handle, uint32_t* type);
int DFDeviceSetParam(DFDeviceHandle handle, uint32_t id, int32_t value);
/* 0 ready, 1 no camera, other values: the camera refused (DF_ERR_INIT_FAILED or injected). */
int DFDeviceInit(DFDeviceHandle handle);
/* 0 when initialised and the camera has not been re-plugged since. */
int DFDeviceIsInitialized(DFDeviceHandle handle);
int DFDeviceGetVersion(DFDeviceHandle handle, int32_t* a, int32_t* b, int32_t* c, int32_t* d);

/* Blocks: call with buffer NULL and bufferSize 0 to learn the length in *length; then call with
 * a buffer of at least that size. *length is always set to the block's length. */
int DFDeviceSerialNumberRead(DFDeviceHandle handle, uint8_t* buffer, uint32_t* length,
                             uint32_t bufferSize);
int DFDeviceUserSettingsRead(DFDeviceHandle handle, uint8_t* buffer, uint32_t* length,
                             uint32_t bufferSize);
int DFDeviceCustomSettingsRead(DFDeviceHandle handle, uint8_t* buffer, uint32_t* length,
                               uint32_t bufferSize);

int DFDeviceRegisterSetValue(DFDeviceHandle handle, uint16_t reg, uint32_t value);
int DFDeviceRegisterGetValue(DFDeviceHandle handle, uint16_t reg, uint32_t* value);

/* Subsampled preview: 8-bit Bayer (OpenCV's Bayer GB order), 916 x 687 (subsampling 4) or
 * 1832 x 1374 (subsampling 2). DF_ERR_TRANSFER on an interrupted transfer. */
int DFDeviceImageGetPreview(DFDeviceHandle handle, DFImageHandle image);
/* Full frame of the readout window, 8-bit Bayer, 3664 x 2748 with the default window. */
int DFDeviceImageGet(DFDeviceHandle handle, DFImageHandle image);

/* I2C transfers on the camera's bus; address is 7-bit, flags must be 0. A positive result is a
 * failure. */
int DFDeviceWriteI2C(DFDeviceHandle handle, uint8_t address, uint32_t flags, const uint8_t* buffer,
                     uint32_t count);
int DFDeviceReadFromI2C(DFDeviceHandle handle, uint8_t address, uint32_t flags, uint8_t* buffer,
                        uint32_t count);

/* 1 when a 7750 camera is present on the bus, 0 otherwise. Needs no handle, takes no device lock:
 * safe to call from any thread at any time. */
int DFDeviceIsPresent(void);

int DFImageCreate(DFImageHandle* image);
int DFImageFree(DFImageHandle image);
/* The data belongs to the image and stays valid until the next grab into it or DFImageFree.
 * size may be NULL. An image that holds no frame yet yields data NULL and size 0. */
int DFImageGetBuffer(DFImageHandle image, uint8_t** data, uint32_t* size);
int DFImageGetWidth(DFImageHandle image, uint32_t* width);
int DFImageGetHeight(DFImageHandle image, uint32_t* height);

#ifdef __cplusplus
}
#endif

#endif /* DFPD_DFPD_H */
