// The no-camera object and the forwarder.
#include <gtest/gtest.h>

#include "CameraFixture.h"
#include "camera/CAskCam.h"
#include "camera/CCamBase.h"
#include "core/DriverContext.h"

namespace camera {
namespace {

using CCamBaseTest = testsupport::CameraFixture;

// Checks that a CCamBase with no device answers every query with a fixed neutral value and leaves
// every out-parameter as it was. A caller holding the no-camera object therefore sees "unplugged"
// and zeros rather than stale data.
TEST_F(CCamBaseTest, EveryOperationAnswersItsNeutralDefault) {
  CCamBase cam(State());
  // d starts true so the UpdateStreamState check below can tell whether the base object writes the
  // running flag.
  core::Flag a{false}, b{false}, c{false}, d{true};
  int frameStatus = 7;
  std::int32_t w = 11, h = 12, t = 13;
  EXPECT_EQ(cam._GetCamStatus(), eCAM_UNPLUGGED);
  EXPECT_FALSE(cam.IsResetRequired());
  EXPECT_FALSE(cam._DoProcessRawFrame(0));
  EXPECT_EQ(cam._DoGetRawFrame(frameStatus, a, b), 0);
  EXPECT_FALSE(cam.UpdateStreamState(0, a, b, c, d));
  EXPECT_TRUE(d) << "the no-camera object does not touch StreamRunning";
  EXPECT_EQ(cam.ReservedOperation(5), 0);
  EXPECT_FALSE(cam.ReleaseFullFrame());
  EXPECT_FALSE(cam.FreezeFullFrame());
  EXPECT_FALSE(cam.FreezeFullFrameExt(w, h, 1));
  EXPECT_FALSE(cam.FreezeFullFrame2());
  EXPECT_FALSE(cam.FreezeFullFrame3());
  EXPECT_FALSE(cam.CaptureFullFrame(&w, &h, &t));
  EXPECT_FALSE(cam.QuickCaptureFullFrame());
  cam.ReleaseMemory();
  cam.InitMemory();
  EXPECT_FALSE(cam.MemoryFlag());
  EXPECT_EQ(cam.GetBrightness(), 0);
  EXPECT_FALSE(cam.ReservedQuery());
  EXPECT_FALSE(cam.ResetDevice());
  EXPECT_EQ(cam.InitCamDevice(), -1);
  EXPECT_EQ(cam.GetLEDStatus(), -100);
  EXPECT_EQ(cam.IsArmClosed(), 1);
  EXPECT_EQ(cam.GetArmStatus(), 1);
  EXPECT_EQ(cam.GetCamStatus(), eCAM_UNPLUGGED);
  EXPECT_EQ(cam.GetExternalPowerStatus(), 0);
  EXPECT_EQ(cam.GetFlashSupport(), 0);
  EXPECT_EQ(cam.IsSixthGeneration(), 0);
  EXPECT_EQ(cam.GetTemperatureCase(), "0.0");
  EXPECT_EQ(cam.GetTemperatureHeatSink(), "0.0");
  EXPECT_EQ(cam.GetSerialNumber(), 0);
  EXPECT_EQ(cam.GetFirmwareVersion(), 0);
  EXPECT_EQ(cam.GetProductId(), 0);
  EXPECT_EQ(cam.GetSleepInterval(), -1);
  EXPECT_EQ(cam.SetSleepInterval(4), -1);
  EXPECT_EQ(cam.SetFlashBrightness(0, 1), 0);
  EXPECT_EQ(cam.SetFlashGain(0, 1), 0);
  EXPECT_FALSE(cam.IsLensCorrectionImageSet());

  // The sentinels 42, 43 and 44 make any write through these out-parameters visible.
  std::int32_t x = 42, y = 43, z = 44;
  cam.GetEpromSettings(x, y, z);
  cam.GetLastConnectedSerialNumber(x);
  cam.GetLastConnectedFirmware(y);
  EXPECT_EQ(x, 42);
  EXPECT_EQ(y, 43);
  EXPECT_EQ(z, 44);
  // The three text getters share one sentinel, so a write by any of them would change it.
  std::string text = "untouched";
  cam.GetLastConnectedSerialNumberString(text);
  cam.GetBarcodeResult(text);
  cam.GetBrightnessInformation(text);
  EXPECT_EQ(text, "untouched");

  // Member values after construction.
  EXPECT_FALSE(cam.StreamActive());
  EXPECT_FALSE(cam.IsRealCamera());
  EXPECT_EQ(cam.BrightnessSent(), -1);
  EXPECT_EQ(cam.FrameCounter(), 0);
  EXPECT_EQ(cam.BadFrameCounter(), 0);
  EXPECT_EQ(cam.LaserWish(), 1);
  EXPECT_EQ(cam.LaserState(), 255);
  EXPECT_EQ(cam.LEDWish(), 1);
  EXPECT_EQ(cam.LEDState(), 255);
  EXPECT_EQ(cam.CamType(), -1);
  EXPECT_EQ(cam.SerialText(), "");
  EXPECT_EQ(cam.GetCutOffRectangle(), CutOffRectangle{});
  EXPECT_EQ(cam.WhiteBalanceFactors(), (std::array<double, 3>{0, 0, 0}));
}

// Settings are read in the constructor. A first camera built with none set has both flags off and
// writes no TM_Freeze keys. Once WriteLog and TimeMeasurement are set, a second camera has both
// flags on and writes TM_Freeze_01 to _03 as "-1".
TEST_F(CCamBaseTest, ConstructionReadsItsSettings) {
  {
    CCamBase cam(State());
    EXPECT_FALSE(cam.WriteLogFlag());
    EXPECT_FALSE(cam.TimeMeasurementFlag());
    EXPECT_EQ(backend_->Settings().count("TM_Freeze_01"), 0u);
  }
  backend_->Set("WriteLog", 1);
  backend_->Set("TimeMeasurement", 1);
  backend_->Set("SleepInterval", 7);
  CCamBase cam(State());
  EXPECT_TRUE(cam.WriteLogFlag());
  EXPECT_TRUE(cam.TimeMeasurementFlag());
  const auto settings = backend_->Settings();
  for (const char* name : {"TM_Freeze_01", "TM_Freeze_02", "TM_Freeze_03"}) {
    EXPECT_EQ(settings.at(name), "-1") << name;
  }
}

// SwitchLaser and SwitchLED record the wish and log once each. LEDState stays at 255 after
// SwitchLED, and the trace shows SetLedStateSZ returning -1 for each switch on the no-camera
// object.
TEST_F(CCamBaseTest, SwitchesStoreTheWishAndForceTheNextLedWrite) {
  CCamBase cam(State());
  cam.SwitchLaser(0);
  EXPECT_EQ(cam.LaserWish(), 0);
  EXPECT_EQ(backend_->CountLog("CCamBase::SwitchLaser"), 1);

  cam.SwitchLED(0);
  EXPECT_EQ(cam.LEDWish(), 0);
  EXPECT_EQ(cam.LEDState(), 255);
  cam.SwitchLED(1);
  EXPECT_EQ(
      backend_->Trace(),
      (std::vector<std::string>{
          "CCamBase::SwitchLED(FALSE) --> LEDWish = FALSE", "SwitchLED --> SetLedStateSZ = -1",
          "CCamBase::SwitchLED(TRUE) --> LEDWish = TRUE", "SwitchLED --> SetLedStateSZ = -1"}));
  EXPECT_EQ(backend_->CountLog("CCamBase::SwitchLED"), 2);
}

// A subclass whose only difference from the no-camera object is a fixed serial number, so two
// current cameras can be told apart.
class SerialCam : public CCamBase {
 public:
  SerialCam(core::DriverContext& context, int serial) : CCamBase(context), serial_(serial) {}
  int GetSerialNumber() override { return serial_; }

 private:
  int serial_;
};

// A CAskCam is built fresh for each call and must reach whichever camera is current at that
// moment. With CurrentCameraRef unset it answers as the no-camera object. Once CurrentCameraRef
// points at CurrentCamera it reaches serial 1, then serial 2 after that camera replaces it.
TEST_F(CCamBaseTest, AskCamReachesTheCameraCurrentAtTheCall) {
  auto& state = State();
  EXPECT_EQ(CAskCam(State()).GetLEDStatus(), -100) << "no current camera: the no-camera answers";
  EXPECT_EQ(CAskCam(State()).GetTemperatureCase(), "0.0");

  state.CurrentCameraRef = &state.CurrentCamera;
  state.CurrentCamera.Set(std::make_shared<SerialCam>(State(), 1));
  EXPECT_EQ(CAskCam(State()).GetSerialNumber(), 1);
  state.CurrentCamera.Set(std::make_shared<SerialCam>(State(), 2));
  EXPECT_EQ(CAskCam(State()).GetSerialNumber(), 2);

  // Operations SerialCam does not override fall through to CCamBase. So the forwarded SwitchLaser
  // stores the wish on the current camera, and GetSleepInterval still answers -1.
  CAskCam(State()).SwitchLaser(0);
  EXPECT_EQ(CAskCam(State()).LaserWish(), 0);
  EXPECT_EQ(CAskCam(State()).GetSleepInterval(), -1);
}

}  // namespace
}  // namespace camera
