// The camera hands a barcode reading out once, through the JSON information provider.
#include <string>

#include <gtest/gtest.h>

#include "camera/CCam_7750.h"
#include "json/JsonDriverAccess.h"
#include "json/json_information_provider.h"
#include "support/CameraFixture.h"

namespace {

// The provider's view of one camera with the driver up.
class CameraAccess final : public config::JsonDriverAccess {
 public:
  // A test double for the provider's driver access. It reports the driver as up, ignores every
  // setter and answers empty or zero, except for barcode and brightness queries, which go straight
  // to the wrapped camera.
  explicit CameraAccess(camera::CCam_7750& cam) : cam_(cam) {}
  bool DriverUp() const override { return true; }
  void SetSuspendRequested(bool) override {}
  void SetCurrentUserSid(const std::string&) override {}
  void SetDriverLogging(bool) override {}
  std::int32_t SetSleepInterval(std::int32_t) override { return 0; }
  void SetFlashBrightness(std::int32_t, std::int32_t) override {}
  void SetFlashGain(std::int32_t, std::int32_t) override {}
  std::int32_t GetSerialNumber() override { return 0; }
  void LoadLensCorrection(std::int32_t) override {}
  void SetBarcodeConfiguration(const std::string&) override {}
  void GetBarcodeResult(std::string& text) override { cam_.GetBarcodeResult(text); }
  void GetBrightnessInformation(std::string& text) override { cam_.GetBrightnessInformation(text); }
  config::CameraInformation ReadCameraInformation() override { return {}; }
  config::ThreadHeartbeats ReadHeartbeats() override { return {}; }

 private:
  // Held by reference, so the camera must outlive this object; the test keeps both in one scope.
  camera::CCam_7750& cam_;
};

class CCam_7750BarcodeResultTest : public testsupport::CameraFixture {};

// A stored reading is returned once, with result 0. The next query without a new
// StoreBarcodeResult gives result -1 and empty text. Storing another reading makes it available
// again.
TEST_F(CCam_7750BarcodeResultTest, AReadingIsHandedOutOnceOnly) {
  camera::CCam_7750 cam(State(), MakeDevice(ConnectedDevice()));
  CameraAccess access(cam);
  cam.StoreBarcodeResult(R"({"Count":"1","Text_0":"4006381333931"})");
  const config::JsonInformation first = config::GetJsonInformation("BarcodeResult", access);
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(first.text, R"({"Count":"1","Text_0":"4006381333931"})");
  const config::JsonInformation second = config::GetJsonInformation("BarcodeResult", access);
  EXPECT_EQ(second.result, -1);
  EXPECT_EQ(second.text, "");
  // A new reading is handed out again.
  cam.StoreBarcodeResult("next");
  EXPECT_EQ(config::GetJsonInformation("BarcodeResult", access).text, "next");
}

}  // namespace
