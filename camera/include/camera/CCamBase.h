// The camera interface: 52 virtual operations in fixed slot order. A plain CCamBase
// is the no-camera object whose operations answer that nothing is there.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "camera/CameraTypes.h"
#include "core/DriverContext.h"
#include "platform/mutex.h"

namespace camera {

// The four edges of a rectangle; the defaulted equality compares all four fields, so two
// rectangles are equal only when every edge matches.
struct CutOffRectangle {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const CutOffRectangle&) const = default;
};

// Thread-safe in the sense that every member is atomic or locked: the controller,
// the acquire thread and client threads call the same object concurrently.
class CCamBase {
 public:
  explicit CCamBase(core::DriverContext& context);
  // Copying is deleted: the atomics and the mutex cannot be copied, and callers share one camera
  // object through a pointer instead.
  CCamBase(const CCamBase&) = delete;
  CCamBase& operator=(const CCamBase&) = delete;

  // The slots, in order.
  virtual std::int32_t _GetCamStatus();
  virtual bool IsResetRequired();
  virtual bool _DoProcessRawFrame(int frameStatus);
  // The flags are taken by reference, so an override works on the caller's own flag objects rather
  // than on copies.
  virtual int _DoGetRawFrame(int& frameStatus, core::Flag& resetRequested,
                             core::Flag& streamRunning);
  virtual bool UpdateStreamState(std::int32_t armStatus, core::Flag& resetRequested,
                                 core::Flag& suspendRequested, core::Flag& spare,
                                 core::Flag& streamRunning);
  virtual int ReservedOperation(int value);
  virtual bool ReleaseFullFrame();
  virtual bool FreezeFullFrame();
  virtual bool FreezeFullFrameExt(std::int32_t& width, std::int32_t& height, std::int32_t type);
  virtual bool FreezeFullFrame2();
  virtual bool FreezeFullFrame3();
  virtual bool CaptureFullFrame(std::int32_t* width, std::int32_t* height, std::int32_t* type);
  virtual bool QuickCaptureFullFrame();
  virtual void ReleaseMemory();
  virtual void InitMemory();
  virtual int GetBrightness();
  virtual void SetBrightness(int step);
  virtual bool ReservedQuery();
  virtual bool ResetDevice();
  virtual int InitCamDevice();
  virtual void SwitchLaser(int on);
  virtual void SwitchLED(int on);
  virtual void ReadEpromSettings();
  virtual void GetEpromSettings(std::int32_t& camType, std::int32_t& lensVersion,
                                std::int32_t& primeLight);
  virtual int GetLEDStatus();
  virtual int IsArmClosed();
  virtual int GetArmStatus();
  virtual std::int32_t GetCamStatus();
  virtual int GetExternalPowerStatus();
  virtual int GetFlashSupport();
  virtual int IsSixthGeneration();
  virtual std::string GetTemperatureCase();
  virtual std::string GetTemperatureHeatSink();
  virtual int GetSerialNumber();
  virtual int GetFirmwareVersion();
  virtual int GetProductId();
  virtual void CameraCommand(int code, int value);
  virtual void GetLastConnectedSerialNumber(std::int32_t& serial);
  virtual void GetLastConnectedSerialNumberString(std::string& serial);
  virtual void GetLastConnectedFirmware(std::int32_t& firmware);
  virtual int GetSleepInterval();
  virtual int SetSleepInterval(int interval);
  virtual int SetFlashBrightness(int index, int value);
  virtual int SetFlashGain(int index, int value);
  virtual void RetriggerLaser();
  virtual void LoadLensCorrection(std::int32_t numericSerial);
  virtual void SetBarcodeConfiguration(const std::string& text);
  virtual void GetBarcodeResult(std::string& text);
  virtual void GetBrightnessInformation(std::string& text);
  virtual bool IsLensCorrectionImageSet();
  virtual void SetCurrentUserSID(const std::string& sid);
  // The virtual destructor comes last in the slot order, and it lets a camera held through a
  // CCamBase pointer run its derived destructor.
  virtual ~CCamBase();

  // The driver context this camera reads and reports through.
  core::DriverContext& Context() const { return context_; }

  // Member reads for the forwarder and the driver; never touch the device.
  bool StreamActive() const { return streamActive_; }
  bool IsRealCamera() const { return realCamera_; }
  std::int32_t BrightnessSent() const { return brightnessSent_; }
  std::int32_t FrameCounter() const { return frameCounter_; }
  std::int32_t BadFrameCounter() const { return badFrameCounter_; }
  std::int32_t LaserWish() const { return laserWish_; }
  std::uint8_t LaserState() const { return laserState_; }
  std::int32_t LEDWish() const { return ledWish_; }
  std::uint8_t LEDState() const { return ledState_; }
  std::int32_t PreviewGrabCounter() const { return previewGrabCounter_; }
  // Returns a copy taken under textLock_, because a reference would let the caller read the string
  // after the lock is released.
  std::string SerialText() const;
  bool MemoryFlag() const { return memoryFlag_; }
  // Returns the rectangle by value for the same reason as SerialText. Its four fields cannot form
  // one atomic, so they are read together under textLock_.
  CutOffRectangle GetCutOffRectangle() const;
  bool TimeMeasurementFlag() const { return timeMeasurement_; }
  bool WriteLogFlag() const { return writeLog_; }
  std::int32_t CamType() const { return camType_; }
  void SetCamType(std::int32_t type) { camType_ = type; }
  // Gathers the three atomic factors into a plain array by value. Each element is read on its own,
  // not under a lock.
  std::array<double, 3> WhiteBalanceFactors() const;
  std::int32_t SnapshotWidth() const { return snapshotWidth_; }
  std::int32_t SnapshotHeight() const { return snapshotHeight_; }
  std::int32_t SnapshotType() const { return snapshotType_; }

 protected:
  // A reference, not ownership: the driver context must outlive every camera made with it.
  core::DriverContext& context_;

  // Writes the serial text under textLock_, the writing half of SerialText.
  void SetSerialText(std::string text);
  // Writes the rectangle under textLock_, so readers of GetCutOffRectangle never see a partly
  // written rectangle.
  void SetCutOffRectangle(const CutOffRectangle& rect);
  void SetWhiteBalanceFactors(double a, double b, double c);

  std::atomic<bool> streamActive_{false};
  std::atomic<bool> realCamera_{false};
  std::atomic<std::int32_t> brightnessSent_{-1};
  std::atomic<std::int32_t> frameCounter_{0};
  std::atomic<std::int32_t> badFrameCounter_{0};
  std::atomic<std::int32_t> laserWish_{1};
  std::atomic<std::uint8_t> laserState_{255};
  std::atomic<std::int32_t> ledWish_{1};
  std::atomic<std::uint8_t> ledState_{255};
  std::atomic<std::int32_t> snapshotWidth_{0};
  std::atomic<std::int32_t> snapshotHeight_{0};
  std::atomic<std::int32_t> snapshotType_{0};
  std::atomic<std::int32_t> previewGrabCounter_{0};
  std::atomic<std::int32_t> armStatus_{1};
  // Starts as unplugged, so a camera whose status has not yet been set reports no device.
  std::atomic<std::int32_t> camStatus_{eCAM_UNPLUGGED};
  // The empty braces value-initialise the array, so all three factors read zero until
  // SetWhiteBalanceFactors stores others.
  std::array<std::atomic<double>, 3> whiteBalance_{};
  std::atomic<bool> memoryFlag_{false};
  std::atomic<bool> timeMeasurement_{false};
  std::atomic<std::int32_t> sleepInterval_{10};
  std::atomic<bool> writeLog_{false};
  std::atomic<std::int32_t> camType_{kCamTypeUnknown};

 private:
  // Mutable so that the const readers SerialText and GetCutOffRectangle can still lock it.
  mutable platform::Mutex textLock_;
  // The guard annotation lets thread-safety analysis reject any access to the string that does not
  // hold textLock_.
  std::string serialText_ VIDORA_GUARDED_BY(textLock_);
  // Shares textLock_ with the serial text, so a single lock covers both of the non-atomic members.
  CutOffRectangle cutOffRect_ VIDORA_GUARDED_BY(textLock_);
};

}  // namespace camera
