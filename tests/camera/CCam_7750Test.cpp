// The 7750 camera lifecycle against a scripted device.
#include <cstring>

#include <gtest/gtest.h>

#include "CameraFixture.h"
#include "camera/CCam_7750.h"
#include "core/DriverContext.h"
#include "ovgraphic/ovgraphic.h"
#include "platform/shared_memory.h"

namespace camera {
namespace {

using testsupport::FakeDeviceState;

// "VidoraCam_7750_Mutex_" and a lower-case GUID without braces, 8-4-4-4-12.
bool IsLockName(const std::string& name) {
  // Accepts only the prefix followed by 36 characters, with dashes at 8, 13, 18 and 23 and
  // lower-case hex digits elsewhere. An upper-case digit, a brace or a missing dash rejects the
  // name.
  const std::string prefix = "VidoraCam_7750_Mutex_";
  if (name.rfind(prefix, 0) != 0) return false;
  const std::string guid = name.substr(prefix.size());
  if (guid.size() != 36) return false;
  for (std::size_t i = 0; i < guid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = guid[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class CCam_7750Test : public testsupport::CameraFixture {
 protected:
  std::unique_ptr<CCam_7750> MakeCam(const std::shared_ptr<FakeDeviceState>& device) {
    return std::make_unique<CCam_7750>(State(), MakeDevice(device));
  }
  // Runs the controller's connect sequence once.
  static std::int32_t Connect(CCam_7750& cam) {
    // A missing device or a failed InitCamDevice counts as unplugged without asking the status.
    // Only a connected status marks the camera connected and then reads the settings memory, in
    // that order.
    if (!cam.QueryDeviceConnected() || cam.InitCamDevice() != 0) return eCAM_UNPLUGGED;
    const std::int32_t status = cam._GetCamStatus();
    if (status == eCAM_CONNECTED) {
      cam.MarkConnected();
      cam.ReadEpromSettings();
    }
    return status;
  }
};

// PowerFrequency 55 comes out as 50, and SnapshotCounter and MultiDetectRequest are cleared to 0.
// PassholderRecognition 1 sets PassholderActive, and an absent WriteLog switches the driver log
// off.
TEST_F(CCam_7750Test, ConstructionSetsItsMembersAndResources) {
  backend_->Set("PowerFrequency", 55);
  backend_->Set("PassholderRecognition", 1);
  State().SnapshotCounter = 9;
  State().MultiDetectRequest = 2;
  auto device = ConnectedDevice();
  auto cam = MakeCam(device);

  EXPECT_TRUE(IsLockName(cam->CameraLockName())) << cam->CameraLockName();
  EXPECT_EQ(cam->PowerFrequency(), 50);
  EXPECT_EQ(cam->CalibrationBytes(), (std::array<std::uint8_t, 5>{167, 233, 141, 195, 0}));
  EXPECT_EQ(cam->GetProductId(), 7750);
  EXPECT_TRUE(cam->IsRealCamera());
  EXPECT_EQ(cam->GetCamStatus(), eCAM_UNPLUGGED);
  EXPECT_EQ(cam->GetArmStatus(), 1);
  EXPECT_EQ(cam->BrightnessStep(), 13);
  EXPECT_EQ(cam->LaserState(), 255);
  EXPECT_EQ(cam->LEDState(), 255);
  EXPECT_EQ(cam->SerialText(), "OV_70X_0000_0000");
  EXPECT_EQ(cam->GetCutOffRectangle(), kDefaultCutOff);
  EXPECT_EQ(cam->WhiteBalanceFactors(), (std::array<double, 3>{1.21674, 1.36096, 1.0063}));
  EXPECT_EQ(State().SnapshotCounter, 0);
  EXPECT_EQ(State().MultiDetectRequest, 0);
  EXPECT_TRUE(State().PassholderActive);
  EXPECT_FALSE(backend_->LoggingOn()) << "WriteLog absent pauses the driver log";
  EXPECT_EQ(backend_->CountLog("ctor 7750"), 1);
  EXPECT_EQ(backend_->CountLog("CCam_7750 ctor DFDeviceCreate error =0"), 1);
  EXPECT_GE(backend_->CountTrace("CCam_7750"), 1);
  EXPECT_EQ(cam->QualityStationSectionCount(), 0u);

  // The auto-crop information section must exist under its fixed name, with 65536 bytes, while the
  // camera lives.
  ASSERT_NE(cam->AutoCropInfo(), nullptr);
  auto section = platform::SharedMemorySection::Open(
      "VIDORASERVICE_AUTOCROPINFO", platform::SharedMemorySection::Mode::kReadOnly);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->Size(), 65536u);
  section.reset();
  // Two cameras over the same device still get different lock names, so the GUID is generated per
  // camera.
  EXPECT_NE(cam->CameraLockName(), CCam_7750(State(), MakeDevice(device)).CameraLockName());

  // Earlier lines are cleared so that only the destructor's log and trace remain to compare.
  backend_->ClearLines();
  cam.reset();
  EXPECT_EQ(backend_->Log(), (std::vector<std::string>{"~CCam_7750_01", "~CCam_7750_02",
                                                       "7750::ReleaseMemory", "~CCam_7750_03"}));
  EXPECT_EQ(backend_->Trace(), std::vector<std::string>{"~CCam_7750"});
}

// With VidoraQS set before construction, five named sections are created: three preview copies of
// 3145728 bytes and two full-frame copies of 50331648 bytes. WriteLog 1 keeps the driver log on.
TEST_F(CCam_7750Test, QualityStationModeCreatesItsFiveSections) {
  backend_->Set("VidoraQS", 1);
  backend_->Set("WriteLog", 1);
  auto cam = MakeCam(ConnectedDevice());
  EXPECT_EQ(cam->QualityStationSectionCount(), 5u);
  EXPECT_TRUE(backend_->LoggingOn());
  const std::pair<const char*, std::size_t> expected[] = {
      {"OVService_Preview_QS_uncut", 3145728},
      {"OVService_Preview_QS_undistort", 3145728},
      {"OVService_Preview_QS_final", 3145728},
      {"OVService_Full_QS", 50331648},
      {"OVService_Full_QS_AfterGeoCorr", 50331648}};
  for (const auto& [name, size] : expected) {
    auto section =
        platform::SharedMemorySection::Open(name, platform::SharedMemorySection::Mode::kReadOnly);
    ASSERT_TRUE(section) << name;
    EXPECT_EQ(section->Size(), size) << name;
  }
}

// Destroying the older camera while a newer one exists leaves the newer one's history entry.
// Destroying the newer one empties the process-wide history.
TEST_F(CCam_7750Test, LateDestroyedCameraLeavesTheNextOnesWhiteBalanceHistory) {
  auto old = MakeCam(ConnectedDevice());
  WhiteBalanceHistory::Process().Append({1.0, 1.0, 1.0});
  auto next = MakeCam(ConnectedDevice());  // the driver restarted; the old one lingers
  WhiteBalanceHistory::Process().Append({1.1, 1.2, 1.3});
  old.reset();
  EXPECT_EQ(WhiteBalanceHistory::Process().Entries().size(), 1u);
  next.reset();
  EXPECT_TRUE(WhiteBalanceHistory::Process().Entries().empty());
}

// The detector's same-object limit is 3 when AutoDetectionDelay is unset and 7 for 7. Values of -4
// and 25 come out as 1 and 20, so the limit stays within 1 to 20. The detector, binarizer and both
// histograms exist from construction and are freed with the camera, after which the library
// reports their handles as unknown.
TEST_F(CCam_7750Test, PreviewImagingObjectsLiveAsLongAsTheCamera) {
  struct Case {
    int setting;  // 0 = not set
    int limit;
  };
  for (const Case c : {Case{0, 3}, Case{7, 7}, Case{-4, 1}, Case{25, 20}, Case{20, 20}}) {
    SCOPED_TRACE(c.setting);
    if (c.setting != 0) backend_->Set("AutoDetectionDelay", c.setting);
    // An entry added before construction must be gone afterwards, so construction clears the
    // history.
    WhiteBalanceHistory::Process().Append({1.0, 1.0, 1.0});
    auto cam = MakeCam(ConnectedDevice());
    EXPECT_TRUE(WhiteBalanceHistory::Process().Entries().empty());
    ASSERT_NE(cam->Detector(), 0u);
    int limit = 0;
    ASSERT_EQ(OVGraphicDetectObjectGetSameObjectCounterLimit(cam->Detector(), &limit), 0);
    EXPECT_EQ(limit, c.limit);

    // The binarizer and both histograms take a preview-sized picture.
    OVGHandle picture = 0;
    ASSERT_EQ(OVGraphicImageCreate(&picture, 687, 916, 0, 8, kOVGLayoutGray, nullptr, nullptr), 0);
    EXPECT_EQ(OVGraphicFastBinarizeImage(cam->FastBinarizer(), picture), 0);
    EXPECT_EQ(OVGraphicHistogramBuild(cam->Histogram(0), picture), 0);
    EXPECT_EQ(OVGraphicHistogramBuild(cam->Histogram(1), picture), 0);
    EXPECT_NE(cam->Histogram(0), cam->Histogram(1));
    OVGraphicImageFree(picture);

    const std::uint32_t handles[] = {cam->Detector(), cam->FastBinarizer(), cam->Histogram(0),
                                     cam->Histogram(1)};
    WhiteBalanceHistory::Process().Append({1.2, 1.3, 1.0});
    cam.reset();
    EXPECT_TRUE(WhiteBalanceHistory::Process().Entries().empty());
    // Released with the camera: the handles are unknown now.
    EXPECT_EQ(OVGraphicDetectObjectFree(handles[0]), kOVGErrorHandle);
    EXPECT_EQ(OVGraphicFastBinarizeFree(handles[1]), kOVGErrorHandle);
    EXPECT_EQ(OVGraphicHistogramFree(handles[2]), kOVGErrorHandle);
    EXPECT_EQ(OVGraphicHistogramFree(handles[3]), kOVGErrorHandle);
  }
}

// CutBack(n) keeps the n newest triples in order, here 4 and 5 out of 1 to 5. It changes nothing
// when n is at least the current size.
TEST(WhiteBalanceHistoryTest, CutBackKeepsTheNewestTriples) {
  WhiteBalanceHistory history;
  for (int i = 1; i <= 5; ++i) history.Append({double(i), 0.0, 0.0});
  history.CutBack(2);
  const auto entries = history.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0][0], 4.0);
  EXPECT_EQ(entries[1][0], 5.0);
  history.CutBack(3);
  EXPECT_EQ(history.Entries().size(), 2u);
}

struct ConnectCase {
  const char* serial;
  std::int32_t type;
};

// The serial text is upper-cased, the numeric serial is taken from it, the firmware reads 1500,
// memory is set up and the phase-check countdown starts at 5. The type depends on the letter code
// and, for some codes, on the second digit group: OV_72G gives 7752 with 1409 and 7758 with 1475,
// and OV_72M gives 7754 with 1408 and 7757 with 1471.
TEST_F(CCam_7750Test, ConnectDerivesIdentityAndTypeFromTheSerial) {
  const ConnectCase cases[] = {
      {"OV_73X_1408_0089", 7750}, {"ov_72g_1409_0123", 7752}, {"OV_72G_1475_0123", 7758},
      {"OV_71S_1480_0001", 7751}, {"OV_71R_1408_0002", 7753}, {"OV_73R_1470_0002", 7755},
      {"OV_72M_1408_0003", 7754}, {"OV_72M_1471_0003", 7757}, {"OV_71X_1490_0004", 7756},
      {"OV_70Z_1490_0005", 7750},
  };
  for (const ConnectCase& c : cases) {
    auto device = ConnectedDevice(c.serial);
    auto cam = MakeCam(device);
    ASSERT_EQ(Connect(*cam), eCAM_CONNECTED) << c.serial;
    EXPECT_EQ(cam->CamType(), c.type) << c.serial;
    std::string upper = c.serial;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(cam->SerialText(), upper);
    std::string lastText;
    cam->GetLastConnectedSerialNumberString(lastText);
    EXPECT_EQ(lastText, upper);
    std::int32_t lastSerial = 0, lastFirmware = 0;
    cam->GetLastConnectedSerialNumber(lastSerial);
    cam->GetLastConnectedFirmware(lastFirmware);
    EXPECT_EQ(lastSerial, NumericSerial(upper));
    EXPECT_EQ(cam->GetSerialNumber(), NumericSerial(upper));
    EXPECT_EQ(lastFirmware, 1500);
    EXPECT_TRUE(cam->MemoryFlag());
    EXPECT_EQ(cam->PhaseCheckCountdown(), 5);
  }
}

// An unknown prefix (OV_61X) leaves the camera unplugged with type -1 and one unplugged log line.
// A known serial whose read fails (result 5) is also unplugged, and the same camera connects once
// the read succeeds.
TEST_F(CCam_7750Test, UnknownSerialPrefixKeepsTheCameraUnplugged) {
  auto device = ConnectedDevice("OV_61X_1408_0089");
  auto cam = MakeCam(device);
  EXPECT_EQ(Connect(*cam), eCAM_UNPLUGGED);
  EXPECT_EQ(cam->SerialText(), "OV_61X_1408_0089");
  EXPECT_EQ(cam->CamType(), -1);
  EXPECT_EQ(backend_->CountLog("7750::m_CamStatus = eCAM_UNPLUGGED"), 1);
  // An unreadable serial block as well.
  device->SetSerial("OV_73X_1408_0089");
  device->serialResult = 5;
  EXPECT_EQ(Connect(*cam), eCAM_UNPLUGGED);
  device->serialResult = 0;
  EXPECT_EQ(Connect(*cam), eCAM_CONNECTED);
}

// The arm decides the stream-mode writes at connect: closed writes 50 then 13873, and open writes
// 48. BrightnessSent stays -1 after the connect.
TEST_F(CCam_7750Test, ConnectWritesTheStreamModeSequenceForTheArm) {
  for (bool closed : {true, false}) {
    auto device = ConnectedDevice();
    device->SetArmClosed(closed);
    auto cam = MakeCam(device);
    ASSERT_EQ(Connect(*cam), eCAM_CONNECTED);
    EXPECT_EQ(device->WritesTo(kRegStreamMode),
              (closed ? std::vector<std::int32_t>{50, 13873} : std::vector<std::int32_t>{48}));
    EXPECT_EQ(cam->GetArmStatus(), closed ? 1 : 0);
    EXPECT_EQ(cam->BrightnessSent(), -1);
  }
}

// While the camera is not streaming, every _GetCamStatus asks the device again. The connect and
// the two polls give three connected log lines, and a vanished device is seen at the next poll.
TEST_F(CCam_7750Test, StatusPollWithArmClosedRechecksThePresenceEveryTime) {
  auto device = ConnectedDevice();
  auto cam = MakeCam(device);
  ASSERT_EQ(Connect(*cam), eCAM_CONNECTED);
  EXPECT_EQ(cam->_GetCamStatus(), eCAM_CONNECTED);
  EXPECT_EQ(cam->_GetCamStatus(), eCAM_CONNECTED);
  EXPECT_EQ(backend_->CountLog("7750::m_CamStatus = eCAM_CONNECTED"), 3);
  {
    std::lock_guard guard(device->lock);
    device->present = false;
  }
  EXPECT_EQ(cam->_GetCamStatus(), eCAM_UNPLUGGED);
  EXPECT_EQ(backend_->CountLog("7750::m_CamStatus = eCAM_UNPLUGGED"), 1);
}

// Once UpdateStreamState with the arm open makes the stream active, _GetCamStatus answers
// connected even though the device is gone.
TEST_F(CCam_7750Test, StreamingCameraAnswersConnectedWithoutAskingTheDevice) {
  auto device = ConnectedDevice();
  device->SetArmClosed(false);
  auto cam = MakeCam(device);
  ASSERT_EQ(Connect(*cam), eCAM_CONNECTED);
  core::Flag reset{false}, suspend{false}, spare{false}, running{false};
  cam->UpdateStreamState(cam->GetArmStatus(), reset, suspend, spare, running);
  ASSERT_TRUE(cam->StreamActive());
  {
    std::lock_guard guard(device->lock);
    device->present = false;
  }
  EXPECT_EQ(cam->_GetCamStatus(), eCAM_CONNECTED);
}

// ServiceFastMode 1 turns on both shared fast-mode flags during the connect.
TEST_F(CCam_7750Test, ServiceFastModeSwitchesFastModeOnAtConnect) {
  backend_->Set("ServiceFastMode", 1);
  auto cam = MakeCam(ConnectedDevice());
  ASSERT_EQ(Connect(*cam), eCAM_CONNECTED);
  EXPECT_TRUE(State().CommandFastMode);
  EXPECT_TRUE(State().StatusFastMode);
}

struct CutOffCase {
  std::vector<std::uint8_t> block;
  int result;
  CutOffRectangle expected;
};

// Packs left, top, width and height as four 16-bit little-endian values, eight bytes in all; for
// example, 2000 becomes 0xD0, 0x07.
std::vector<std::uint8_t> UserBlock(int left, int top, int width, int height) {
  auto le = [](int v) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v & 0xFF),
                                     static_cast<std::uint8_t>(v >> 8)};
  };
  std::vector<std::uint8_t> block;
  for (int v : {left, top, width, height}) {
    auto bytes = le(v);
    block.insert(block.end(), bytes.begin(), bytes.end());
  }
  return block;
}

// The rectangle is right = left + width and bottom = top + height, so (10, 20, 2000, 3000) gives
// (10, 20, 2010, 3020). A right up to 2748 and a bottom up to 3664 are accepted, while 1 + 2748 =
// 2749 or 80 + 3585 = 3665 falls back to kDefaultCutOff. A failed read (result 4) or a block
// shorter than eight bytes leaves the constructor's default in place.
TEST_F(CCam_7750Test, CutOffRectangleFromTheUserBlockWithItsFallback) {
  const CutOffCase cases[] = {
      {UserBlock(10, 20, 2000, 3000), 0, {10, 20, 2010, 3020}},
      {UserBlock(10, 20, 2738, 3644), 0, {10, 20, 2748, 3664}},
      {UserBlock(1, 80, 2748, 3504), 0, kDefaultCutOff},   // right 2749
      {UserBlock(60, 80, 2628, 3585), 0, kDefaultCutOff},  // bottom 3665
      {UserBlock(10, 20, 2000, 3000), 4, kDefaultCutOff},  // unreadable: unchanged
      {{1, 2, 3}, 0, kDefaultCutOff},                      // too short: unchanged
  };
  for (const CutOffCase& c : cases) {
    auto device = ConnectedDevice();
    device->userBlock = c.block;
    device->userResult = c.result;
    auto cam = MakeCam(device);
    EXPECT_TRUE(cam->ReadCameraIdentity());
    EXPECT_EQ(cam->GetCutOffRectangle(), c.expected);
  }
  // The explicit rectangle is logged once. The default (60, 80, 2688, 3584) is logged twice,
  // matching the two out-of-range cases.
  EXPECT_EQ(backend_->CountLog("CutOffRectangle: left=10 top=20 right=2010 bottom=3020"), 1);
  EXPECT_EQ(backend_->CountLog("CutOffRectangle: left=60 top=80 right=2688 bottom=3584"), 2);
}

// Builds the 30-byte settings block: the version in byte 0, the lens in bytes 1–2, eight corners
// in bytes 3–18 and the type in bytes 19–20. All of these are 16-bit little-endian. The
// prime-light byte is byte 21, and the raw bytes of a double fill 22–29.
std::vector<std::uint8_t> CustomBlock(std::uint8_t version, std::int16_t lens,
                                      std::array<std::int16_t, 8> corners, std::int16_t camType,
                                      std::uint8_t prime, double spare) {
  std::vector<std::uint8_t> block(30, 0);
  block[0] = version;
  block[1] = static_cast<std::uint8_t>(lens & 0xFF);
  block[2] = static_cast<std::uint8_t>((lens >> 8) & 0xFF);
  for (int i = 0; i < 8; ++i) {
    block[3 + 2 * i] = static_cast<std::uint8_t>(corners[i] & 0xFF);
    block[4 + 2 * i] = static_cast<std::uint8_t>((corners[i] >> 8) & 0xFF);
  }
  block[19] = static_cast<std::uint8_t>(camType & 0xFF);
  block[20] = static_cast<std::uint8_t>((camType >> 8) & 0xFF);
  block[21] = prime;
  std::memcpy(block.data() + 22, &spare, 8);
  return block;
}

// Version 1 fills the whole record, and a nonzero EpromCamType makes IsSixthGeneration 1. A lens
// of 0 is read as lens 1 with the default corners, whatever corners the block holds. Any other
// version keeps only the version, and a block shorter than its format keeps only version 1. A
// failed read gives the default record, except for a forced prime light.
TEST_F(CCam_7750Test, EepromBlockIsParsedOnlyInVersionOne) {
  auto device = ConnectedDevice();
  auto cam = MakeCam(device);
  const std::array<std::int16_t, 8> corners{100, -200, 300, -400, 500, -600, 700, -32000};

  device->customBlock = CustomBlock(1, 3, corners, 2, 1, 2.5);
  cam->ReadEpromSettings();
  CustomSettings record = cam->GetCustomSettings();
  EXPECT_EQ(record.dataVersion, 1);
  EXPECT_EQ(record.LensVersion, 3);
  EXPECT_EQ(record.corners, corners);
  EXPECT_EQ(record.EpromCamType, 2);
  EXPECT_EQ(record.PrimeLight, 1);
  EXPECT_EQ(record.spare, 2.5);
  EXPECT_EQ(cam->IsSixthGeneration(), 1);
  std::int32_t type = 0, lens = 0, prime = 0;
  cam->GetEpromSettings(type, lens, prime);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(lens, 3);
  EXPECT_EQ(prime, 1);

  device->customBlock = CustomBlock(1, 0, corners, 0, 0, 0);
  cam->ReadEpromSettings();
  record = cam->GetCustomSettings();
  EXPECT_EQ(record.LensVersion, 1);
  EXPECT_EQ(record.corners, kDefaultCorners);
  EXPECT_EQ(cam->IsSixthGeneration(), 0);

  device->customBlock = CustomBlock(2, 3, corners, 2, 1, 2.5);
  cam->ReadEpromSettings();
  CustomSettings onlyVersion;
  onlyVersion.dataVersion = 2;
  EXPECT_EQ(cam->GetCustomSettings(), onlyVersion);

  device->customBlock = {1, 3, 0};  // shorter than its format
  cam->ReadEpromSettings();
  CustomSettings shortBlock;
  shortBlock.dataVersion = 1;
  EXPECT_EQ(cam->GetCustomSettings(), shortBlock);

  device->customResult = 3;
  backend_->Set("ForcePrimeLight", 1);
  cam->ReadEpromSettings();
  CustomSettings forced;
  forced.PrimeLight = 1;
  EXPECT_EQ(cam->GetCustomSettings(), forced);
}

// In demo mode the device is never initialised. The camera reports connected with serial
// OV_73X_1408_0089 (numeric 14080089), firmware 1500 and an open arm, and it returns a fixed
// version-1 record with lens 3 and type 0.
TEST_F(CCam_7750Test, DemoModeNeedsNoDevice) {
  backend_->SetFlag("VidoraDemo", true);
  auto device = ConnectedDevice();
  {
    std::lock_guard guard(device->lock);
    device->present = false;
  }
  auto cam = MakeCam(device);
  EXPECT_TRUE(cam->QueryDeviceConnected());
  EXPECT_EQ(cam->InitCamDevice(), 0);
  EXPECT_EQ(cam->GetFirmwareVersion(), 1500);
  ASSERT_EQ(cam->_GetCamStatus(), eCAM_CONNECTED);
  EXPECT_EQ(cam->SerialText(), "OV_73X_1408_0089");
  EXPECT_EQ(cam->GetSerialNumber(), 14080089);
  EXPECT_EQ(cam->GetArmStatus(), 0);
  cam->ReadEpromSettings();
  const CustomSettings record = cam->GetCustomSettings();
  EXPECT_EQ(record.corners,
            (std::array<std::int16_t, 8>{149, 104, -178, 141, 153, -120, -182, -137}));
  EXPECT_EQ(record.dataVersion, 1);
  EXPECT_EQ(record.LensVersion, 3);
  EXPECT_EQ(record.EpromCamType, 0);
  EXPECT_EQ(device->initCalls, 0);
}

// Four digits form the version from thousands down to units, so 1, 5, 0, 0 gives 1500. A leading
// 0, a digit above 9 or a nonzero read result gives 0.
TEST_F(CCam_7750Test, FirmwareVersionFromFourDigits) {
  struct Case {
    std::array<int, 4> digits;
    int result;
    int expected;
  };
  const Case cases[] = {{{1, 5, 0, 0}, 0, 1500},
                        {{9, 9, 9, 9}, 0, 9999},
                        {{0, 9, 9, 9}, 0, 0},
                        {{9, 9, 9, 10}, 0, 0},
                        {{1, 2, 3, 4}, 2, 0}};
  auto device = ConnectedDevice();
  auto cam = MakeCam(device);
  for (const Case& c : cases) {
    device->version = c.digits;
    device->versionResult = c.result;
    EXPECT_EQ(cam->GetFirmwareVersion(), c.expected);
  }
}

// InitCamDevice returns 0 on success and leaves {1000, 0} as the last parameter. A device of
// kTypeNeedsBlockSize gets {0xFD00, 1} first. An init result of 1 returns -1 and 7 returns -2. A
// missing device also returns -2, writes a log line and leaves no active stream.
TEST_F(CCam_7750Test, InitCamDeviceResults) {
  auto device = ConnectedDevice();
  auto cam = MakeCam(device);
  EXPECT_EQ(cam->InitCamDevice(), 0);
  EXPECT_EQ(device->params.back(), (std::pair<std::uint32_t, std::int32_t>{1000, 0}));
  EXPECT_EQ(backend_->CountLog("7750::InitCamDevice 0"), 1);

  device->type = kTypeNeedsBlockSize;
  device->ClearWrites();
  EXPECT_EQ(cam->InitCamDevice(), 0);
  EXPECT_EQ(device->params.front(), (std::pair<std::uint32_t, std::int32_t>{0xFD00, 1}));

  device->initResults = {1};
  EXPECT_EQ(cam->InitCamDevice(), -1);
  device->initResults = {7};
  EXPECT_EQ(cam->InitCamDevice(), -2);

  device->present = false;
  EXPECT_EQ(cam->InitCamDevice(), -2);
  EXPECT_EQ(backend_->CountLog("7750::_GetCamStatus DeviceGetType = No device connected"), 1);
  EXPECT_FALSE(cam->StreamActive());
}

// In the controller's order: the settings memory is read only after the connect, yet the first
// connect already sends the light; a camera without the board that replaces one gets nothing.
TEST_F(CCam_7750Test, InitCamDeviceSendsTheLightBrightnessToTheBoard) {
  backend_->Set("LightSupport", 1);
  backend_->Set("LightBrightness", 90);
  auto device = ConnectedDevice();
  device->customBlock = CustomBlock(1, 3, kDefaultCorners, 1, 0, 0);
  auto cam = MakeCam(device);
  ASSERT_EQ(Connect(*cam), eCAM_CONNECTED);
  // Each of the two board addresses receives the value 90 twice.
  const std::vector<std::vector<std::uint8_t>> expected{
      {0x39, 90}, {0x39, 90}, {0x40, 90}, {0x40, 90}};
  EXPECT_EQ(device->i2cWrites, expected);
  EXPECT_EQ(cam->IsSixthGeneration(), 1);

  // Unplugged, and a camera without the board plugged in its place.
  device->present = false;
  EXPECT_EQ(cam->_GetCamStatus(), eCAM_UNPLUGGED);
  device->present = true;
  // The replacement block has type 0. After it connects, no board writes happen and
  // IsSixthGeneration drops to 0, so the type comes from the block read at this connect.
  device->customBlock = CustomBlock(1, 3, kDefaultCorners, 0, 0, 0);
  device->i2cWrites.clear();
  ASSERT_EQ(Connect(*cam), eCAM_CONNECTED);
  EXPECT_TRUE(device->i2cWrites.empty());
  EXPECT_EQ(cam->IsSixthGeneration(), 0);
}

// The stream-mode register is written only when the arm state changes. Arm 0 writes 48 once over
// two calls, sets running and activates the stream. Arm 1 writes 50 and 13873, clears running and
// deactivates the stream.
TEST_F(CCam_7750Test, StreamStateWritesItsSequenceOnlyOnChange) {
  auto device = ConnectedDevice();
  auto cam = MakeCam(device);
  ASSERT_EQ(Connect(*cam), eCAM_CONNECTED);
  device->ClearWrites();
  core::Flag reset{false}, suspend{false}, spare{false}, running{false};

  EXPECT_FALSE(cam->UpdateStreamState(0, reset, suspend, spare, running));
  EXPECT_TRUE(running);
  EXPECT_TRUE(cam->StreamActive());
  cam->UpdateStreamState(0, reset, suspend, spare, running);
  EXPECT_EQ(device->WritesTo(kRegStreamMode), std::vector<std::int32_t>{48});

  cam->UpdateStreamState(1, reset, suspend, spare, running);
  EXPECT_FALSE(running);
  EXPECT_FALSE(cam->StreamActive());
  EXPECT_EQ(device->WritesTo(kRegStreamMode), (std::vector<std::int32_t>{48, 50, 13873}));
}

// The check writes the test-pattern registers, grabs one frame and sets register 12400 back to 0
// at the end. An invalid frame fails the check, while a frame read that fails (result 3) passes
// it.
TEST_F(CCam_7750Test, TestPatternCheckWritesThePatternAndJudgesTheFrame) {
  auto device = ConnectedDevice();
  auto cam = MakeCam(device);
  EXPECT_TRUE(cam->Check4ValidTestPattern());
  const std::vector<std::pair<std::uint16_t, std::int32_t>> expected{
      {12400, 1}, {12402, 4095}, {12404, 1}, {12406, 2}, {12408, 3}, {12400, 0}};
  EXPECT_EQ(device->registerWrites, expected);
  EXPECT_EQ(device->previewGrabs, 1);

  device->testPatternValid = false;
  EXPECT_FALSE(cam->Check4ValidTestPattern());
  device->fullFrameResult = 3;
  EXPECT_TRUE(cam->Check4ValidTestPattern()) << "an unreadable frame does not fail the check";
}

// During the phase-check countdown, a failed test pattern requests a reset, and the same
// EnsureDeviceReady call carries it out. That means one more init, the countdown going from 5 to
// 4, the request back at 0 and LaserState back at 255. A valid pattern on the next call ends the
// countdown at 0 without another reset.
TEST_F(CCam_7750Test, FailedTestPatternRequestsAResetThatTheNextCheckPerforms) {
  auto device = ConnectedDevice();
  auto cam = MakeCam(device);
  ASSERT_EQ(Connect(*cam), eCAM_CONNECTED);
  device->testPatternValid = false;
  device->ClearWrites();
  const int initsBefore = device->initCalls;

  int result = 99;
  // The check fails and requests a reset; the same device check performs it.
  EXPECT_TRUE(cam->EnsureDeviceReady(result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(cam->PhaseCheckCountdown(), 4);
  EXPECT_EQ(State().CameraResetRequest, 0);
  EXPECT_EQ(device->initCalls, initsBefore + 1);
  EXPECT_EQ(backend_->CountTrace("PerformCameraReset because of failed TestPattern"), 1);
  EXPECT_EQ(backend_->CountLog("check phase shift - Testpattern failed"), 1);
  EXPECT_EQ(backend_->CountLog("CamReset"), 1);
  EXPECT_EQ(cam->LaserState(), 255);

  device->testPatternValid = true;
  EXPECT_TRUE(cam->EnsureDeviceReady(result));
  EXPECT_EQ(cam->PhaseCheckCountdown(), 0);
  EXPECT_EQ(backend_->CountLog("check phase shift - Testpattern ok"), 1);
  EXPECT_EQ(device->initCalls, initsBefore + 1) << "no further reset";
}

// A requested reset whose init fails (result 4) makes EnsureDeviceReady return false with result
// -1. It marks the camera unplugged with the arm closed and clears the request, and the next
// status poll reconnects.
TEST_F(CCam_7750Test, ResetWithFailingInitMarksTheCameraUnplugged) {
  auto device = ConnectedDevice();
  auto cam = MakeCam(device);
  ASSERT_EQ(Connect(*cam), eCAM_CONNECTED);
  cam->SetPhaseCheckCountdown(0);
  State().CameraResetRequest = 1;
  device->initResults = {4};
  int result = 0;
  EXPECT_FALSE(cam->EnsureDeviceReady(result));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(cam->GetCamStatus(), eCAM_UNPLUGGED);
  EXPECT_EQ(cam->GetArmStatus(), 1);
  EXPECT_EQ(backend_->CountLog("Error during DFDeviceInit4"), 1);
  EXPECT_EQ(State().CameraResetRequest, 0);
  // The status poll takes it through the connect path again.
  EXPECT_EQ(cam->_GetCamStatus(), eCAM_CONNECTED);
}

// Request 2 restarts the phase check at 5 and reports success. With no request pending,
// PerformCameraReset also returns true.
TEST_F(CCam_7750Test, ResetRequestTwoRestartsThePhaseCheck) {
  auto cam = MakeCam(ConnectedDevice());
  State().CameraResetRequest = 2;
  EXPECT_TRUE(cam->PerformCameraReset());
  EXPECT_EQ(cam->PhaseCheckCountdown(), 5);
  EXPECT_TRUE(cam->PerformCameraReset()) << "nothing pending";
}

// A nonzero IsInitialized result (8) or a missing device both give false and -1 and leave the
// camera unplugged. A missing device also resets the type to -1 and clears the settings record.
// With SuspendRequested set, the call returns false but sets result 0.
TEST_F(CCam_7750Test, DeviceCheckFailsWithoutDeviceOrInitialisation) {
  auto device = ConnectedDevice();
  auto cam = MakeCam(device);
  ASSERT_EQ(Connect(*cam), eCAM_CONNECTED);
  cam->SetPhaseCheckCountdown(0);

  device->isInitializedResult = 8;
  int result = 0;
  EXPECT_FALSE(cam->EnsureDeviceReady(result));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(cam->GetCamStatus(), eCAM_UNPLUGGED);
  EXPECT_EQ(backend_->CountLog("DFDeviceIsInitialized error=8"), 1);

  device->present = false;
  EXPECT_FALSE(cam->EnsureDeviceReady(result));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(cam->CamType(), -1);
  EXPECT_EQ(cam->GetCustomSettings(), CustomSettings{});
  EXPECT_EQ(backend_->CountLog("7750::QueryDeviceConnected(GUID_7750) = false"), 1);

  State().SuspendRequested = true;
  result = 5;
  EXPECT_FALSE(cam->EnsureDeviceReady(result));
  EXPECT_EQ(result, 0);
}

// ResetDevice writes 0 to the laser and LED registers, ends with the {1000, 0} parameter and
// traces "ResetDevice 2".
TEST_F(CCam_7750Test, ResetDeviceSwitchesLaserAndLedOff) {
  auto device = ConnectedDevice();
  auto cam = MakeCam(device);
  EXPECT_TRUE(cam->ResetDevice());
  EXPECT_EQ(device->WritesTo(kRegLaser), std::vector<std::int32_t>{0});
  EXPECT_EQ(device->WritesTo(kRegLED), std::vector<std::int32_t>{0});
  EXPECT_EQ(device->params.back(), (std::pair<std::uint32_t, std::int32_t>{1000, 0}));
  EXPECT_EQ(backend_->Trace().back(), "ResetDevice 2");
}

// Fast mode halves the interval with integer division: 7 gives 3 and 12 gives 6. SetSleepInterval
// returns 0 and stores the new value as the SleepInterval setting.
TEST_F(CCam_7750Test, SleepIntervalIsHalvedInFastMode) {
  backend_->Set("SleepInterval", 7);
  auto cam = MakeCam(ConnectedDevice());
  EXPECT_EQ(cam->GetSleepInterval(), 7);
  State().CommandFastMode = true;
  EXPECT_EQ(cam->GetSleepInterval(), 3);
  EXPECT_EQ(cam->SetSleepInterval(12), 0);
  EXPECT_EQ(backend_->Settings().at("SleepInterval"), "12");
  EXPECT_EQ(cam->GetSleepInterval(), 6);
}

// A connected camera with the arm open, the phase check already finished and one playing client,
// so each call goes straight to a device grab.
class PreviewGrabTest : public CCam_7750Test {
 protected:
  void SetUp() override {
    CCam_7750Test::SetUp();
    device_ = ConnectedDevice();
    device_->SetArmClosed(false);
    cam_ = MakeCam(device_);
    ASSERT_EQ(Connect(*cam_), eCAM_CONNECTED);
    cam_->SetPhaseCheckCountdown(0);
    State().PlayingClientCount = 1;
  }
  void TearDown() override {
    State().PlayingClientCount = 0;
    cam_.reset();
    CCam_7750Test::TearDown();
  }
  int Frame(int& status) {
    core::Flag reset{true};
    core::Flag running{true};
    return cam_->_DoGetRawFrame(status, reset, running);
  }
  std::shared_ptr<FakeDeviceState> device_;
  std::unique_ptr<CCam_7750> cam_;
};

// Pending state is written before grabbing: the laser wish 1, lens shading 0x8000 with lens
// correction on, and parameter {2, 4}. The TestPattern value 77 shows at both ends of the 916 ×
// 687 raw image. The next call reads the arm first, so a closed arm shows at once. With lens
// correction off and fast mode on, that call writes lens shading 0 and parameter {2, 2}.
TEST_F(PreviewGrabTest, GrabBringsTheDeviceUpToDateFirst) {
  backend_->Set("TestPattern", 77);
  cam_->SwitchLaser(1);
  device_->ClearWrites();
  int status = 5;
  EXPECT_EQ(Frame(status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(device_->previewGrabs, 1);
  EXPECT_EQ(cam_->FrameCounter(), 1);
  EXPECT_EQ(cam_->PreviewGrabCounter(), 1);
  EXPECT_EQ(device_->WritesTo(kRegLaser), std::vector<std::int32_t>{1});
  EXPECT_EQ(device_->WritesTo(kRegLensShading), std::vector<std::int32_t>{0x8000});
  EXPECT_EQ(device_->params.back(), (std::pair<std::uint32_t, std::int32_t>{2, 4}));
  const DeviceImage* raw = cam_->PreviewImage();
  ASSERT_NE(raw, nullptr);
  ASSERT_EQ(raw->Size(), 916u * 687u);
  EXPECT_EQ(raw->Data()[0], 77);
  EXPECT_EQ(raw->Data()[raw->Size() - 1], 77);

  // The arm is read before every grab.
  device_->SetArmClosed(true);
  backend_->Set("LensCorrection", 0);
  State().CommandFastMode = true;
  EXPECT_EQ(Frame(status), 0);
  EXPECT_EQ(cam_->GetArmStatus(), 1);
  EXPECT_EQ(device_->WritesTo(kRegLensShading), (std::vector<std::int32_t>{0x8000, 0}));
  EXPECT_EQ(device_->params.back(), (std::pair<std::uint32_t, std::int32_t>{2, 2}));
  State().CommandFastMode = false;
}

// A failed grab (result 6) returns -1, sets status 1, counts a bad frame but no frame, and logs
// the firmware version read after the error. A missing device is found before any grab and marks
// the camera unplugged. A pending suspend returns 0 without grabbing.
TEST_F(PreviewGrabTest, FailuresReturnMinusOne) {
  int status = 0;
  device_->previewResult = 6;
  EXPECT_EQ(Frame(status), -1);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(cam_->BadFrameCounter(), 1);
  EXPECT_EQ(cam_->FrameCounter(), 0);
  EXPECT_EQ(backend_->CountLog("7750::GetPreviewImageFromCamera failed"), 1);
  EXPECT_EQ(backend_->CountLog("CCam_7750::_DoGetRawFrame GetVersion after error 6:1500"), 1);

  // A device that went away is found before any grab.
  device_->previewResult = 0;
  device_->present = false;
  const int grabs = device_->previewGrabs;
  status = 0;
  EXPECT_EQ(Frame(status), -1);
  EXPECT_EQ(device_->previewGrabs, grabs);
  EXPECT_EQ(cam_->GetCamStatus(), eCAM_UNPLUGGED);

  State().SuspendRequested = true;
  EXPECT_EQ(Frame(status), 0);
  EXPECT_EQ(device_->previewGrabs, grabs);
  State().SuspendRequested = false;
}

// With no playing client, every second call returns 1 without grabbing, so four calls make two
// grabs. With KeepPreviewActive set, every call returns 0.
TEST_F(PreviewGrabTest, WithNobodyWatchingEverySecondCallIsIdle) {
  State().PlayingClientCount = 0;
  std::vector<int> results;
  for (int i = 0; i < 4; ++i) {
    int status = 9;
    results.push_back(Frame(status));
  }
  EXPECT_EQ(results, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(device_->previewGrabs, 2);
  State().KeepPreviewActive = true;
  for (int i = 0; i < 2; ++i) {
    int status = 9;
    EXPECT_EQ(Frame(status), 0);
  }
  State().KeepPreviewActive = false;
}

// The preview bitmap is reused between frames. After InitMemory and ReleaseMemory, the next frame
// creates a new bitmap, and the old handle is already freed, so freeing it again reports an
// unknown handle.
TEST_F(PreviewGrabTest, ReleasedMemoryGivesANewBitmapAtTheNextFrame) {
  int status = 0;
  Frame(status);
  const std::uint32_t first = cam_->PreviewBitmap();
  ASSERT_NE(first, 0u);
  Frame(status);
  EXPECT_EQ(cam_->PreviewBitmap(), first);
  cam_->InitMemory();
  cam_->ReleaseMemory();
  Frame(status);
  EXPECT_NE(cam_->PreviewBitmap(), 0u);
  EXPECT_EQ(OVGraphicImageFree(first), kOVGErrorHandle) << "the old bitmap is released";
}

// In quality-station mode a grab stores the cut-off rectangle in the settings as left, top, width
// and height. The default rectangle, (60, 80) to (2688, 3584), gives a width of 2628 and a height
// of 3504.
TEST_F(PreviewGrabTest, QualityStationPublishesTheCutOffRectangle) {
  backend_->Set("VidoraQS", 1);
  int status = 0;
  Frame(status);
  EXPECT_EQ(backend_->GetSettingText("CutOffRect_Cam_Left"), "60");
  EXPECT_EQ(backend_->GetSettingText("CutOffRect_Cam_Top"), "80");
  EXPECT_EQ(backend_->GetSettingText("CutOffRect_Cam_Width"), "2628");
  EXPECT_EQ(backend_->GetSettingText("CutOffRect_Cam_Height"), "3504");
}

}  // namespace
}  // namespace camera
