// The interface methods against a scripted driver.
#include "service/CVidoraServer.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "FakeDriver.h"
#include "diagnostics/CMonitor.h"

namespace service {
namespace {

// A host that counts PostQuit calls and reports a settable service mode. StopService and
// GetServiceKind are checked against these two fields.
class Host : public ServiceHost {
 public:
  void PostQuit() override { ++quits; }
  bool ServiceMode() const override { return serviceMode; }
  int quits = 0;
  bool serviceMode = false;
};

// The members are declared in this order because context_ refers to driver_ and host_, and server_
// refers to context_.
class CVidoraServerTest : public ::testing::Test {
 protected:
  // The driver is marked started, so by default the guarded methods reach it.
  void SetUp() override { driver_.ForceStarted(true); }
  bool Called(const std::string& call) const {
    const auto calls = driver_.Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  FakeDriver driver_;
  Host host_;
  ServerContext context_{driver_, host_, {}};
  CVidoraServer server_{context_};
};

TEST_F(CVidoraServerTest, SetBrightnessAcceptsStepsAndAutomaticOnly) {
  struct Case {
    std::int32_t value;
    HRESULT hr;
    bool automatic;
    const char* cameraCall;  // null: the camera is not called
  };
  // Automatic brightness starts on. Values 0 and 27 go to the camera as steps and turn automatic
  // off. The rejected values tested (28, -1, 65534) give S_FALSE and no camera call. 65535 and
  // above select automatic and return S_OK without a camera call.
  const Case cases[] = {
      {0, S_OK, false, "SetBrightness 0"}, {27, S_OK, false, "SetBrightness 27"},
      {28, S_FALSE, true, nullptr},        {-1, S_FALSE, true, nullptr},
      {65534, S_FALSE, true, nullptr},     {65535, S_OK, true, nullptr},
      {100000, S_OK, true, nullptr},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh driver and server, so the call log and the automatic flag do not carry
    // over between rows.
    FakeDriver driver;
    driver.ForceStarted(true);
    ServerContext context{driver, host_, {}};
    CVidoraServer server(context);
    driver.SetBrightnessAuto(true);
    EXPECT_EQ(server.SetBrightness(c.value), c.hr) << c.value;
    EXPECT_EQ(driver.BrightnessAuto(), c.automatic) << c.value;
    const auto calls = driver.Calls();
    if (c.cameraCall != nullptr) {
      EXPECT_EQ(calls, std::vector<std::string>{c.cameraCall}) << c.value;
    } else {
      EXPECT_TRUE(calls.empty()) << c.value;
    }
  }
}

TEST_F(CVidoraServerTest, GuardedMethodsDoNothingWhileTheDriverIsUnavailable) {
  // A requested suspend makes the guarded methods return S_OK without calling the driver. Their
  // getters report a written-mask of 0 in the second tuple element.
  driver_.SetSuspendRequested(true);
  EXPECT_EQ(server_.SetBrightness(28), S_OK);
  EXPECT_EQ(server_.LaserSwitch(1), S_OK);
  EXPECT_EQ(server_.LEDSwitch(1), S_OK);
  EXPECT_EQ(server_.ResetCamera(100), S_OK);
  EXPECT_EQ(server_.CalibrateNow(), S_OK);
  EXPECT_TRUE(driver_.Calls().empty());
  EXPECT_FALSE(driver_.CalibrationRequested());
  EXPECT_EQ(std::get<1>(server_.GetServiceStatus()), 0u);
  EXPECT_EQ(std::get<1>(server_.GetServiceStatus2()), 0u);
  EXPECT_EQ(std::get<1>(server_.GetBrightness()), 0u);
  EXPECT_EQ(std::get<1>(server_.GetConnectionStatus()), 0u);
  EXPECT_EQ(std::get<1>(server_.GetCameraDetails()), 0u);
  EXPECT_EQ(std::get<1>(server_.GetLaserStatus()), 0u);
  EXPECT_EQ(std::get<1>(server_.GetSharpness(0, 0, 1, 1)), 0u);
  // Not guarded: answered from the status record in any state.
  EXPECT_EQ(std::get<1>(server_.GetCamType()), 1u);
  EXPECT_EQ(std::get<1>(server_.GetServiceKind()), 1u);
}

TEST_F(CVidoraServerTest, ServiceStatusReportsRecordAndClientCount) {
  StatusValues status;
  status.connectionStatus = 3;
  status.armStatus = 0;
  status.liveStream = 1;
  status.frameCounter = 120;
  status.badFrameCounter = 2;
  status.productId = 7750;
  driver_.SetStatus(status);
  server_.Register(1);
  const auto [hr, written, n, connection, arm, stream, frames, bad] = server_.GetServiceStatus();
  EXPECT_EQ(hr, S_OK);
  // 0x3F sets one bit for each of the six out-parameters. GetServiceStatus2 reports 0x7F for
  // seven, with productId in the third element and the connection in the fifth.
  EXPECT_EQ(written, 0x3Fu);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(connection, 3);
  EXPECT_EQ(arm, 0);
  EXPECT_EQ(stream, 1);
  EXPECT_EQ(frames, 120);
  EXPECT_EQ(bad, 2);
  const auto status2 = server_.GetServiceStatus2();
  EXPECT_EQ(std::get<1>(status2), 0x7Fu);
  EXPECT_EQ(std::get<2>(status2), 7750);
  EXPECT_EQ(std::get<4>(status2), 3);
}

TEST_F(CVidoraServerTest, ClientRegistryCountsAnInstanceOnceAndForgetsReleasedOnes) {
  CVidoraServer other(context_);
  server_.Register(1);
  // One Register call leaves exactly these two trace entries in the call log.
  EXPECT_EQ(driver_.Calls(), (std::vector<std::string>{"Trace CVidoraServer::Register 1",
                                                       "Trace CVidoraServer::Register 2"}));
  // Registering the same instance again does not add to the count.
  server_.Register(1);
  EXPECT_EQ(driver_.ClientCount(), 1);
  other.Unregister(2);  // never registered: nothing changes
  EXPECT_EQ(driver_.ClientCount(), 1);
  other.Register(2);
  other.Play();
  EXPECT_EQ(driver_.PlayingClientCount(), 1);
  server_.Pause();  // was not playing
  EXPECT_EQ(driver_.PlayingClientCount(), 1);
  other.Pause();
  EXPECT_EQ(driver_.PlayingClientCount(), 0);
  other.Play();
  // Release removes the instance from both the client and the playing counts, and a later Register
  // from it is ignored.
  other.Release();  // its connection closed
  EXPECT_EQ(driver_.ClientCount(), 1);
  EXPECT_EQ(driver_.PlayingClientCount(), 0);
  other.Register(2);  // a late call of the closed connection does not bring it back
  EXPECT_EQ(driver_.ClientCount(), 1);
}

// At most 100 instances are counted. The 101st gets E_FAIL from Register and Play and is not
// counted, until an Unregister frees a place.
TEST_F(CVidoraServerTest, ClientBeyondTheHundredthIsToldItIsNotCounted) {
  std::vector<std::unique_ptr<CVidoraServer>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<CVidoraServer>(context_));
    ASSERT_EQ(clients.back()->Register(i), S_OK);
  }
  CVidoraServer late(context_);
  EXPECT_EQ(late.Register(101), E_FAIL);
  EXPECT_EQ(late.Play(), E_FAIL);
  EXPECT_EQ(driver_.ClientCount(), 100);
  EXPECT_EQ(driver_.PlayingClientCount(), 0);
  clients.front()->Unregister(0);  // room again
  EXPECT_EQ(late.Register(101), S_OK);
  EXPECT_EQ(late.Play(), S_OK);
  EXPECT_EQ(driver_.PlayingClientCount(), 1);
}

TEST_F(CVidoraServerTest, PlayRestartsTheLaserTimer) {
  EXPECT_EQ(server_.Play(), S_OK);
  EXPECT_TRUE(Called("CameraCommand 49152 0"));
}

TEST_F(CVidoraServerTest, ResetCameraStyles) {
  // Styles 100, 101, 200 and 201 each map to the listed camera command.
  const std::pair<std::int32_t, const char*> commands[] = {{100, "CameraCommand 0 0"},
                                                           {101, "CameraCommand 0 1"},
                                                           {200, "CameraCommand 200 1"},
                                                           {201, "CameraCommand 200 0"}};
  for (const auto& [style, call] : commands) {
    server_.ResetCamera(style);
    EXPECT_TRUE(Called(call)) << style;
  }
  // Styles 400 and 401 set the white-balance command to 0 and 2. Style 300 matches nothing: it
  // makes no call and leaves the command at 2.
  server_.ResetCamera(400);
  EXPECT_EQ(driver_.WhiteBalanceCommand(), 0);
  server_.ResetCamera(401);
  EXPECT_EQ(driver_.WhiteBalanceCommand(), 2);
  const auto before = driver_.Calls().size();
  server_.ResetCamera(300);
  EXPECT_EQ(driver_.Calls().size(), before);
  EXPECT_EQ(driver_.WhiteBalanceCommand(), 2);
}

TEST_F(CVidoraServerTest, LaserAndLedSwitchesAndStatus) {
  // LaserSwitch 99 retriggers, another nonzero value such as 5 switches the laser on, and 0
  // switches it off. LEDSwitch 7 switches the LED on.
  server_.LaserSwitch(99);
  server_.LaserSwitch(5);
  server_.LaserSwitch(0);
  server_.LEDSwitch(7);
  EXPECT_EQ(driver_.Calls(), (std::vector<std::string>{"RetriggerLaser", "SwitchLaser 1",
                                                       "SwitchLaser 0", "SwitchLED 1"}));
  // With no camera (first argument false), the laser status reads -1 and the LED status -100. The
  // two camera setups that follow give the laser and LED values shown.
  driver_.SetCamera(false, 0, 1, 1);
  EXPECT_EQ(std::get<2>(server_.GetLaserStatus()), -1);
  EXPECT_EQ(std::get<2>(server_.GetLEDStatus()), -100);
  driver_.SetCamera(true, 3, 1, 0);
  EXPECT_EQ(std::get<2>(server_.GetLaserStatus()), 1);
  EXPECT_EQ(std::get<2>(server_.GetLEDStatus()), 0);
  driver_.SetCamera(true, 3, 2, 1);
  EXPECT_EQ(std::get<2>(server_.GetLaserStatus()), 0);
}

TEST_F(CVidoraServerTest, CameraDetailsComeFromTheRecordOnlyForARealCamera) {
  StatusValues status;
  status.productId = 7750;
  status.firmware = 0x105;
  status.serialNumber = 4711;
  driver_.SetStatus(status);
  // Without a real camera, only mask 7 and zeros come back. Once SetCamera reports one, the
  // product id, firmware and serial number are taken from the record.
  EXPECT_EQ(server_.GetCameraDetails(), (CVidoraServer::Out3u{S_OK, 7u, 0u, 0u, 0u}));
  driver_.SetCamera(true, 3, 1, 1);
  EXPECT_EQ(server_.GetCameraDetails(), (CVidoraServer::Out3u{S_OK, 7u, 7750u, 0x105u, 4711u}));
}

TEST_F(CVidoraServerTest, SerialNumberStringIsWrittenOnlyWhenTheRecordHasOne) {
  // With no serial text in the record, the mask is 0.
  EXPECT_EQ(std::get<1>(server_.GetSerialNumberString()), 0u);
  StatusValues status;
  status.serialText = "OV_71X_\xC4";  // a byte above 127 from the device
  driver_.SetStatus(status);
  const auto [hr, written, text] = server_.GetSerialNumberString();
  EXPECT_EQ(written, 1u);
  // The single byte above 127 comes back as two bytes, so the text is converted on the way out,
  // not copied raw.
  EXPECT_EQ(text, "OV_71X_\xC3\x84");
}

TEST_F(CVidoraServerTest, ServiceStatus3AnswersRequestTypeZeroOnly) {
  driver_.SetSnapshotCounter(9);
  // Request type 0 returns the snapshot counter with mask 1. Type 1 still returns S_OK but writes
  // nothing.
  EXPECT_EQ(std::get<1>(server_.GetServiceStatus3(0)), 1u);
  EXPECT_EQ(std::get<2>(server_.GetServiceStatus3(0)), 9);
  EXPECT_EQ(std::get<0>(server_.GetServiceStatus3(1)), S_OK);
  EXPECT_EQ(std::get<1>(server_.GetServiceStatus3(1)), 0u);
}

TEST_F(CVidoraServerTest, SnapshotMethodsReportTheCameraAndLeaveOutParametersAlone) {
  struct Case {
    bool ok;
    HRESULT freeze;
  };
  // Freeze results follow the camera (S_OK or S_FALSE). FreezeSnapshotExt never writes its
  // out-parameters, and QuickCapture and ReleaseSnapshot return S_OK either way.
  for (const Case c : {Case{true, S_OK}, Case{false, S_FALSE}}) {
    driver_.SetSnapshotSucceeds(c.ok);
    EXPECT_EQ(server_.FreezeSnapshot(), c.freeze);
    EXPECT_EQ(server_.FreezeSnapshotExt(), (CVidoraServer::Out3{c.freeze, 0, 0, 0, 0}))
        << "no out-parameter is written";
    EXPECT_EQ(server_.QuickCapture(), S_OK) << "whatever the camera says";
    EXPECT_EQ(server_.ReleaseSnapshot(), S_OK);
  }
  EXPECT_TRUE(Called("FreezeFullFrame"));
  EXPECT_TRUE(Called("SnapshotPhase 1 0"));
  EXPECT_TRUE(Called("QuickCaptureFullFrame"));
  EXPECT_TRUE(Called("ReleaseFullFrame"));

  // A stopped driver: nothing reaches the camera, and the call still succeeds.
  const std::size_t calls = driver_.Calls().size();
  driver_.ForceStarted(false);
  EXPECT_EQ(server_.FreezeSnapshot(), S_OK);
  EXPECT_EQ(server_.QuickCapture(), S_OK);
  EXPECT_EQ(server_.ReleaseSnapshot(), S_OK);
  EXPECT_EQ(std::get<0>(server_.FreezeSnapshotExt()), S_OK);
  // After the driver stops, none of the four calls adds anything to the call log.
  EXPECT_EQ(driver_.Calls().size(), calls);
}

TEST_F(CVidoraServerTest, ShowHistogrammTogglesTheMonitorWhileTheDriverIsUp) {
  int calibrations = 0;
  // The monitor gets a calibration callback and starts hidden. Argument 0 shows it and sets the
  // driver's flag, and argument 1 hides both.
  diag::CMonitor monitor({[&] { ++calibrations; }, {}}, false);
  context_.monitor = &monitor;
  EXPECT_EQ(server_.ShowHistogramm(0), S_OK);
  EXPECT_TRUE(monitor.Visible());
  EXPECT_TRUE(driver_.MonitorVisible());
  EXPECT_EQ(server_.ShowHistogramm(1), S_OK);
  EXPECT_FALSE(monitor.Visible());
  EXPECT_FALSE(driver_.MonitorVisible());
  driver_.ForceStarted(false);
  EXPECT_EQ(server_.ShowHistogramm(1), S_OK);
  EXPECT_FALSE(monitor.Visible()) << "guarded: nothing happens with the driver down";
  // The monitor is detached before the local is destroyed, because the context only points to it.
  context_.monitor = nullptr;
}

TEST_F(CVidoraServerTest, JsonCommandsReachTheDriverWithTheCallersIdentity) {
  // The caller is set with the uid 65534.
  const config::CommandCaller nobody{true, 65534};
  auto [hr, written, result] = server_.SetJsonCommand(
      R"({"cmd":"control","FlashGain_03":"9","FlashBrightness_26":4})", nobody);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(result, 0);
  // A control field such as FlashGain_03 reaches the driver as SetFlashGain 3 9. The value may be
  // given as a string or as a number.
  EXPECT_TRUE(Called("Json SetFlashGain 3 9"));
  EXPECT_TRUE(Called("Json SetFlashBrightness 26 4"));

  // Someone else's identity is refused; the own one goes through without a result.
  EXPECT_EQ(server_.SetJsonCommand(R"({"cmd":"SetCurrentUserSID","SID":"0"})", nobody),
            std::make_tuple(S_OK, 1u, -1));
  EXPECT_FALSE(Called("Json SetCurrentUserSid 0"));
  EXPECT_EQ(server_.SetJsonCommand(R"({"cmd":"SetCurrentUserSID","SID":"65534"})", nobody),
            std::make_tuple(S_OK, 0u, 0));
  EXPECT_TRUE(Called("Json SetCurrentUserSid 65534"));
  EXPECT_EQ(server_.SetJsonCommand(R"({"cmd":"SetCurrentUserSID","SID":"1"})", {}),
            std::make_tuple(S_OK, 1u, -1))
      << "unknown credentials are nobody's";

  // The reply mask says which out-parameters were written.
  EXPECT_EQ(server_.GetJsonInformation("Unknown"), std::make_tuple(S_OK, 0u, std::string(), 0));
  // BrightnessInformation writes mask 3 while the driver is up and 0 once it is stopped.
  EXPECT_EQ(std::get<1>(server_.GetJsonInformation("BrightnessInformation")), 3u);
  driver_.ForceStarted(false);
  EXPECT_EQ(std::get<1>(server_.GetJsonInformation("BrightnessInformation")), 0u);
  // shutdown is accepted with the driver stopped and requests a suspend.
  EXPECT_EQ(server_.SetJsonCommand(R"({"cmd":"shutdown"})", nobody), std::make_tuple(S_OK, 1u, 0));
  EXPECT_TRUE(driver_.SuspendRequested());
}

// ---- the record methods ----

std::vector<std::uint8_t> CommandBytes(
    std::initializer_list<std::pair<const char*, std::int32_t>> fields) {
  // Sets fields by name on a default command record and packs it into the byte array the record
  // methods take. An unknown field name fails the EXPECT.
  core::VidoraServiceCommand command;
  for (const auto& [name, value] : fields) EXPECT_TRUE(command.SetField(name, value)) << name;
  return core::Pack(command);
}

TEST_F(CVidoraServerTest, PreviewFrameMethodsFollowTheStream) {
  PreviewState preview;
  preview.frameId = 41;
  preview.bufferNumber = 2;
  preview.frameStatus = 1;
  preview.brightness = 13;
  preview.brightnessStatus = -1;
  driver_.SetPreview(preview);
  StatusValues status;
  status.brightness = 9;
  driver_.SetStatus(status);

  // Without a stream: -1, -1, 0; GetPreviewFrameExt leaves FrameStatus alone.
  EXPECT_EQ(server_.GetPreviewFrame(), (CVidoraServer::Out3{S_OK, 7u, -1, -1, 0}));
  // 0x37 differs from 0x3F only in bit 0x08, the FrameStatus slot left unwritten. Without a
  // stream, the brightness slot holds the status record's 9, not the preview's 13.
  EXPECT_EQ(server_.GetPreviewFrameExt(), (CVidoraServer::Out6{S_OK, 0x37u, -1, -1, 0, 0, 9, 0}));

  preview.streamRunning = true;
  driver_.SetPreview(preview);
  EXPECT_EQ(server_.GetPreviewFrame(), (CVidoraServer::Out3{S_OK, 7u, 41, 2, 13}));
  // With the stream running, the frame id, buffer number and brightness come from the preview
  // state, and all six bits are set.
  EXPECT_EQ(server_.GetPreviewFrameExt(), (CVidoraServer::Out6{S_OK, 0x3Fu, 41, 2, 1, 1, 13, -1}));

  driver_.SetSuspendRequested(true);  // guarded: nothing written
  // Both preview getters are guarded and write nothing during a suspend.
  EXPECT_EQ(std::get<1>(server_.GetPreviewFrame()), 0u);
  EXPECT_EQ(std::get<1>(server_.GetPreviewFrameExt()), 0u);
}

TEST_F(CVidoraServerTest, StatusRecordIsAlwaysTheFullLength) {
  StatusValues status;
  status.connectionStatus = 3;
  status.serialText = "OV_73X_1408_0089";
  driver_.SetStatus(status);
  driver_.UpdateServiceCommand([](auto& c) { c.FastMode = 1; });
  // The record combines status values such as ConnectionStatus and the serial text with the
  // command's FastMode.
  auto [hr, written, bytes] = server_.GetVidoraServiceStatus();
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(written, 1u);
  ASSERT_EQ(bytes.size(), core::kStatusRecordBytes);
  auto record = core::UnpackStatus(bytes);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ConnectionStatus, 3);
  EXPECT_EQ(record->FastMode, 1);
  EXPECT_EQ(record->SerialNumberString, "OV_73X_1408_0089");

  // A stopped driver still answers, with no connection.
  driver_.ForceStarted(false);
  // A stopped driver still returns the full-length record, with ConnectionStatus 0.
  std::tie(hr, written, bytes) = server_.GetVidoraServiceStatus();
  ASSERT_EQ(bytes.size(), core::kStatusRecordBytes);
  EXPECT_EQ(core::UnpackStatus(bytes)->ConnectionStatus, 0);
}

TEST_F(CVidoraServerTest, CommandFieldsReachTheirTargets) {
  // ForceFiltermode 5 turns the requested filter 3 into 2, but a requested 0 stays 0, as the later
  // step checks.
  driver_.SetSetting("ForceFiltermode", 5);
  const auto bytes = CommandBytes({{"SharedMemCompressedBitmaps", 1},
                                   {"AutoCrop", 1},
                                   {"Colormode", 3},
                                   {"Contrast", 60},
                                   {"Filter", 3},
                                   {"WhiteBalance", 2},
                                   {"AutoCropStartLineTop", 12},
                                   {"AutoCropSensibility", -5},
                                   {"FastMode", 1},
                                   {"LargePreviewFrames", 1},
                                   {"MultiSelection", 2},
                                   {"Laser", 99},
                                   {"Light", 0},
                                   {"Play", 1},
                                   {"Register", 1}});
  auto [hr, written, result] = server_.SetVidoraServiceCommand(bytes);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(written, 0u);  // no preview result asked for
  EXPECT_TRUE(driver_.PublishCompressed());
  const core::VidoraServiceCommand stored = driver_.ReadServiceCommand();
  EXPECT_EQ(stored.AutoCrop, 1);
  EXPECT_EQ(stored.Colormode, 3);
  EXPECT_EQ(driver_.ColourMode(), 3);
  EXPECT_EQ(stored.Filter, 2);  // forced by setting 5
  EXPECT_EQ(stored.WhiteBalance, 2);
  EXPECT_EQ(stored.AutoCropStartLineTop, 12);
  // Because the negative AutoCropSensibility is ignored, the field keeps its initial -1.
  // MultiSelection 2 is refused the same way.
  EXPECT_EQ(stored.AutoCropSensibility, -1);  // negative values are not stored
  EXPECT_EQ(stored.FastMode, 1);
  EXPECT_EQ(stored.LargePreviewFrames, 1);
  EXPECT_EQ(stored.MultiSelection, -1);  // only 0 or 1
  // Contrast goes to the status record, not the command.
  EXPECT_EQ(driver_.ReadServiceStatus().Contrast, 60);
  // Laser 99 retriggers the laser, Light 0 switches the LED off, Play 1 sets PlayFlag, and
  // Register 1 counts the client.
  EXPECT_TRUE(Called("RetriggerLaser"));
  EXPECT_TRUE(Called("SwitchLED 0"));
  EXPECT_TRUE(server_.PlayFlag);
  EXPECT_EQ(driver_.ClientCount(), 1);

  // An 8-byte array: AutoCrop and the pause width, every other field 0 and applied as 0.
  std::tie(hr, written, result) = server_.SetVidoraServiceCommand({0, 0, 0, 0, 250, 0, 0, 0});
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(driver_.ReadServiceCommand().AutoCrop, 0);
  EXPECT_EQ(driver_.ReadServiceCommand().AutoCropPauseObjWidth, 250);
  EXPECT_EQ(driver_.ReadServiceCommand().Filter, 0);  // requested 0 stays 0 under setting 5
  EXPECT_FALSE(driver_.PublishCompressed());          // SharedMemCompressedBitmaps 0
  EXPECT_FALSE(server_.PlayFlag);                     // Play 0 pauses
  EXPECT_EQ(driver_.ClientCount(), 0);                // UnRegister 0 unregisters
}

TEST_F(CVidoraServerTest, CommandBrightnessUnderBothBrightnessModes) {
  struct Case {
    int mode;  // setting NewBrightness
    std::int32_t value;
    bool cameraCalled;
    bool automatic;  // BrightnessAuto afterwards (starts false)
  };
  // With NewBrightness 1, both 65536 and 12 go to the camera and automatic stays off. With 0, the
  // value 65536 turns automatic on without a camera call, while 12 still goes to the camera.
  const Case cases[] = {
      {1, 65536, true, false}, {0, 65536, false, true}, {1, 12, true, false}, {0, 12, true, false}};
  for (const Case& c : cases) {
    FakeDriver driver;
    driver.ForceStarted(true);
    driver.SetSetting("NewBrightness", c.mode);
    driver.SetBrightnessAuto(false);
    ServerContext context{driver, host_, {}};
    CVidoraServer server(context);
    server.SetVidoraServiceCommand(CommandBytes({{"Brightness", c.value}}));
    const auto calls = driver.Calls();
    const bool called = std::find(calls.begin(), calls.end(),
                                  "SetBrightness " + std::to_string(c.value)) != calls.end();
    EXPECT_EQ(called, c.cameraCalled) << c.mode << " " << c.value;
    EXPECT_EQ(driver.BrightnessAuto(), c.automatic) << c.mode << " " << c.value;
  }
}

TEST_F(CVidoraServerTest, RefusedCommandArraysChangeNothing) {
  const std::vector<std::uint8_t> tooLong(core::kCommandReceiveBytes + 1, 0);
  // An empty array and one a byte longer than kCommandReceiveBytes are both refused. The command
  // method returns E_INVALIDARG, the snapshot method S_OK with nothing written, and AutoCrop keeps
  // its initial -1.
  for (const auto& bytes : {std::vector<std::uint8_t>{}, tooLong}) {
    EXPECT_EQ(server_.SetVidoraServiceCommand(bytes),
              (CVidoraServer::OutBytes{E_INVALIDARG, 0, {}}));
    EXPECT_EQ(server_.SetVidoraServiceSnapshot(bytes), (CVidoraServer::OutBytes{S_OK, 0, {}}));
  }
  EXPECT_EQ(driver_.ReadServiceCommand().AutoCrop, -1);
  // A full receive buffer is still a command.
  std::vector<std::uint8_t> longest(core::kCommandReceiveBytes, 0);
  // An array of exactly kCommandReceiveBytes is accepted, and its zero AutoCrop is stored.
  EXPECT_EQ(std::get<0>(server_.SetVidoraServiceCommand(longest)), S_OK);
  EXPECT_EQ(driver_.ReadServiceCommand().AutoCrop, 0);
  // A stopped driver ignores even a good record.
  driver_.ForceStarted(false);
  // A stopped driver returns S_OK for a valid record but stores none of it.
  EXPECT_EQ(server_.SetVidoraServiceCommand(CommandBytes({{"AutoCrop", 5}})),
            (CVidoraServer::OutBytes{S_OK, 0, {}}));
  EXPECT_EQ(driver_.ReadServiceCommand().AutoCrop, 0);
}

TEST_F(CVidoraServerTest, PreviewResultMergesHistoryAndQuadrilaterals) {
  PreviewState preview;
  preview.streamRunning = true;
  preview.frameId = 7;
  preview.bufferNumber = 1;
  preview.frameStatus = 1;
  preview.brightness = 14;
  preview.width = 687;
  preview.height = 916;
  driver_.SetPreview(preview);
  // The live Corner1X is 5. The history holds an older entry (DetectionState 1, 100) and then a
  // newer one (DetectionState 0, 200), and the result expects 100.
  driver_.UpdateServiceStatus([](auto& s) { s.Corner1X = 5; });
  core::VidoraServiceStatus older, newer;
  older.DetectionState = 1;
  older.Corner1X = 100;
  newer.DetectionState = 0;
  newer.Corner1X = 200;
  driver_.PushStatusHistory(older);
  driver_.PushStatusHistory(newer);
  // Each quadrilateral fills four points. The first fills Points[0..3], and the second starts at
  // Points[4] with (-9, 10).
  driver_.SetMultiDetectResult({Quadrilateral{{{1, 2}, {3, 4}, {5, 6}, {7, 8}}},
                                Quadrilateral{{{-9, 10}, {11, 12}, {13, 14}, {15, 16}}}});

  auto [hr, written, bytes] =
      server_.SetVidoraServiceCommand(CommandBytes({{"CapturePreview", 1}}));
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(written, 1u);
  ASSERT_EQ(bytes.size(), core::kResultRecordBytes);
  auto result = core::UnpackResult(bytes);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->FrameID, 7);
  EXPECT_EQ(result->FrameAvailable, 1);
  EXPECT_EQ(result->FrameStatus, 1);
  EXPECT_EQ(result->Brightness, 14);
  EXPECT_EQ(result->Width, 687);
  EXPECT_EQ(result->Height, 916);
  EXPECT_EQ(result->ResultKind, 0);
  EXPECT_EQ(result->AuxValue, 0);
  EXPECT_EQ(result->Corner1X, 100);  // the object event of the history wins over the live value
  EXPECT_EQ(result->Points[4], (core::VidoraSnapshotResult::Point{-9, 10}));
  // Slots without a document read (-1, -1).
  EXPECT_EQ(result->Points[8], (core::VidoraSnapshotResult::Point{-1, -1}));
  EXPECT_EQ(result->Points[119], (core::VidoraSnapshotResult::Point{-1, -1}));
  // Building the result empties the status history.
  EXPECT_TRUE(driver_.TakeStatusHistory().empty());
}

TEST_F(CVidoraServerTest, SnapshotRecordIsStoredFreshAndTheResultReturned) {
  // ForceFiltermode 4 turns the requested filter 3 into 1, where setting 5 gave 2.
  driver_.SetSetting("ForceFiltermode", 4);
  core::VidoraSnapshotResult stored;
  stored.Width = 2480;
  driver_.SetSnapshotResult(stored);
  auto [hr, written, bytes] =
      server_.SetVidoraServiceSnapshot(CommandBytes({{"Resolution", 300},
                                                     {"Filter", 3},
                                                     {"rectManualSelectionLeft", 1},
                                                     {"rectManualSelectionTop", 2},
                                                     {"rectManualSelectionRight", 3},
                                                     {"CaptureFullFrame", 3},
                                                     {"PlaySnapshotWav", 1},
                                                     {"SharedMemCompressedBitmaps", 1}}));
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(written, 1u);
  ASSERT_EQ(bytes.size(), core::kResultRecordBytes);
  EXPECT_EQ(core::UnpackResult(bytes)->Width, 2480);
  const core::VidoraServiceCommand snapshot = driver_.SnapshotCommand();
  EXPECT_EQ(snapshot.Resolution, 300);
  EXPECT_EQ(snapshot.Filter, 1);
  EXPECT_EQ(snapshot.rectManualSelectionLeft, -1);  // only three of four given
  EXPECT_TRUE(driver_.PublishCompressed());
  // CaptureFullFrame 3 calls SnapshotPhase 3 1 and leaves the Phase 2 1 trace. PlaySnapshotWav 1
  // is also among the fields, and only three of the four manual-selection edges are given.
  EXPECT_TRUE(Called("SnapshotPhase 3 1"));
  EXPECT_TRUE(Called("Trace CVidoraServer::Phase 2 1"));
}

TEST_F(CVidoraServerTest, StopDriverWaitsForTheManagerAndStartDriverRestarts) {
  FakeDriver driver;
  ServerContext context{driver, host_, {}};
  CVidoraServer server(context);
  // The manager starts the driver in the background. The loop polls up to 50 times 20 ms.
  driver.StartManager();
  for (int i = 0; i < 50 && !driver.DriverStarted(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(driver.DriverStarted());
  server.StopDriver();
  // StopDriver returns only once the driver has stopped, so no waiting is needed before this
  // check.
  EXPECT_FALSE(driver.DriverStarted());
  server.StartDriver();
  // StartDriver restarts in the background, polled up to 100 times 20 ms. The start count then
  // shows two starts.
  for (int i = 0; i < 100 && !driver.DriverStarted(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(driver.DriverStarted());
  EXPECT_EQ(driver.StartCount(), 2);
  // Asks the manager to quit before the local driver and server go out of scope.
  driver.RequestQuit();
}

TEST_F(CVidoraServerTest, StopServiceAndServiceKindGoToTheHost) {
  // StopService posts exactly one quit to the host. The third element of GetServiceKind follows
  // the host's service mode, 0 or 1.
  server_.StopService();
  EXPECT_EQ(host_.quits, 1);
  EXPECT_EQ(std::get<2>(server_.GetServiceKind()), 0);
  host_.serviceMode = true;
  EXPECT_EQ(std::get<2>(server_.GetServiceKind()), 1);
}

TEST_F(CVidoraServerTest, SnapshotPhasesAreMarkedInTheRunLog) {
  for (int phase : {2, 3, 4}) {
    // Phases 2, 3 and 4 together leave the eight marks in the order listed below.
    server_.SetVidoraServiceSnapshot(CommandBytes({{"CaptureFullFrame", phase}}));
  }
  const auto calls = driver_.Calls();
  std::vector<std::string> marks;
  for (const auto& call : calls) {
    if (call.rfind("Mark ", 0) == 0) marks.push_back(call.substr(5));
  }
  EXPECT_EQ(marks,
            (std::vector<std::string>{"10 CaptureFullFrame start", "10.01 FreezeFullFrame1 start",
                                      "10.01 FreezeFullFrame1 end", "10.02 FreezeFullFrame2 start",
                                      "10.02 FreezeFullFrame2 end", "10.03 FreezeFullFrame3 start",
                                      "10.03 FreezeFullFrame3 end", "10 CaptureFullFrame end"}));
  // Phase field 1 runs the whole capture without marks; other values run nothing.
  server_.SetVidoraServiceSnapshot(CommandBytes({{"CaptureFullFrame", 1}}));
  server_.SetVidoraServiceSnapshot(CommandBytes({{"CaptureFullFrame", 7}}));
  const auto after = driver_.Calls();
  // The count is still 8 after phases 1 and 7, so neither adds marks. Phase 1 still calls
  // SnapshotPhase 1 0, while phase 7 calls no snapshot phase.
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const std::string& c) { return c.rfind("Mark ", 0) == 0; }),
            8);
  EXPECT_TRUE(Called("SnapshotPhase 1 0"));
  EXPECT_FALSE(Called("SnapshotPhase 7 0"));
}

}  // namespace
}  // namespace service
