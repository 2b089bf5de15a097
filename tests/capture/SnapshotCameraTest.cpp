// The snapshot camera's phases against a scripted device: flash decision, raw normalisation,
// readout window, laser, sound, demo pictures and every failure path.
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "CameraFixture.h"
#include "capture/SnapshotCamera.h"
#include "platform/paths.h"

namespace capture {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDeviceState;

// Size in bytes of one 8-bit full sensor frame: 3664 x 2748 = 10,068,672. Fake frames of this
// length are fetched; the 500,000-byte frame below is rejected.
constexpr std::size_t kFrameBytes = 3664u * 2748u;

// The EEPROM's custom-settings block: data version 1, lens version 2, the board's camera type.
std::vector<std::uint8_t> CustomBlock(std::int16_t camType) {
  // Thirty bytes, all zero except the two version bytes and the camera type.
  std::vector<std::uint8_t> block(30, 0);
  block[0] = 1;
  block[1] = 2;
  // The 16-bit type is stored low byte first at offsets 19 and 20. Type 1 gives 1 and 0; type 0
  // leaves both bytes zero. The flash case uses type 1 and the board-less case type 0.
  block[19] = static_cast<std::uint8_t>(camType & 0xFF);
  block[20] = static_cast<std::uint8_t>(camType >> 8);
  return block;
}

// Status block answers of the LED board: flash ready (values 16 and 81) and external power.
void SetBoard(FakeDeviceState& device, bool ready, bool power) {
  // The fake device state is shared with the camera under test, so changes to it are made under
  // its lock.
  std::lock_guard guard(device.lock);
  device.statusBlock.assign(64, 0);
  // Offset 5 follows the ready flag and offset 15 the power flag. Offset 9 is always 1, and every
  // other byte of the 64 stays zero.
  device.statusBlock[5] = ready ? 1 : 0;
  device.statusBlock[9] = 1;
  device.statusBlock[15] = power ? 1 : 0;
}

// Counts the two-byte I2C writes 0x31, 0x3E, which this file treats as one flash trigger each. The
// count covers every write the device has seen, so callers compare it with a running total.
int FlashTriggers(const FakeDeviceState& device) {
  std::lock_guard guard(device.lock);
  int count = 0;
  for (const auto& write : device.i2cWrites) {
    if (write.size() == 2 && write[0] == 0x31 && write[1] == 0x3E) ++count;
  }
  return count;
}

class SnapshotCameraTest : public testsupport::CameraFixture {
 protected:
  // The custom block is installed before the camera is built, so the EEPROM read in Connect sees
  // the requested camera type.
  std::unique_ptr<SnapshotCamera> Make(const std::shared_ptr<FakeDeviceState>& device,
                                       std::int16_t camType = 0) {
    device->customBlock = CustomBlock(camType);
    return std::make_unique<SnapshotCamera>(State(), MakeDevice(device));
  }
  // The controller's connect sequence.
  static bool Connect(SnapshotCamera& cam) {
    // Fails at the first broken step: no device, a non-zero init result, or a status other than
    // connected. MarkConnected and the EEPROM read happen only after all three checks pass.
    if (!cam.QueryDeviceConnected() || cam.InitCamDevice() != 0) return false;
    if (cam._GetCamStatus() != camera::eCAM_CONNECTED) return false;
    cam.MarkConnected();
    cam.ReadEpromSettings();
    return true;
  }
  // Runs phase 1 of a snapshot and discards the frame size it reports. `type` is passed through;
  // the sound case shows that a non-zero type requests the snapshot sound.
  bool Phase1(SnapshotCamera& cam, std::int32_t type = 0) {
    std::int32_t width = 0, height = 0;
    return cam.FreezeFullFrameExt(width, height, type);
  }
};

TEST_F(SnapshotCameraTest, RawNormalisationFactor) {
  struct Case {
    const char* name;
    int low, high;  // grey values of the frame, uniformly spread
    double factor;
  };
  const Case cases[] = {
      {"dim frame: white level raised to 20", 1, 19, 180.0 / 20.0},
      {"all black", 0, 0, 1.0},
      {"flat white level 200", 200, 200, 180.0 / 200.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat raw(400, 600, CV_8UC1);
    // randu's upper bound is exclusive, hence high + 1, so the top grey value can occur.
    cv::randu(raw, c.low, c.high + 1);
    const cv::Mat before = raw.clone();
    const double factor = SnapshotCamera::NormaliseRawFrame(raw);
    EXPECT_DOUBLE_EQ(factor, c.factor);
    cv::Mat expected;
    // The frame is scaled in place. Every pixel must equal the untouched copy times the returned
    // factor, with convertTo's rounding and saturation.
    before.convertTo(expected, CV_8U, factor);
    EXPECT_EQ(cv::norm(raw, expected, cv::NORM_INF), 0.0);
  }
}

TEST_F(SnapshotCameraTest, NewBrightnessDecidesWhetherTheRawFrameIsScaled) {
  for (int newBrightness : {1, 0}) {
    SCOPED_TRACE(newBrightness);
    backend_->Set("NewBrightness", newBrightness);
    backend_->Set("SkipProcessingFullImage", 1);
    auto device = ConnectedDevice();
    // Every byte is 10, a dim frame. With NewBrightness 1 the factor is 9 and the pixel becomes
    // 90; with 0 the pixel stays 10 and the factor is 1.
    device->fullFrame.assign(kFrameBytes, 10);
    auto cam = Make(device);
    ASSERT_TRUE(Connect(*cam));
    ASSERT_TRUE(Phase1(*cam));
    ASSERT_TRUE(cam->FreezeFullFrame2());
    const cv::Mat raw = cam->LastRawFrame();
    ASSERT_FALSE(raw.empty());
    const int expected = newBrightness == 1 ? 90 : 10;  // 180 / 20 = 9 for a dim frame
    EXPECT_EQ(raw.at<std::uint8_t>(100, 100), expected);
    EXPECT_DOUBLE_EQ(cam->SnapshotFactor(), newBrightness == 1 ? 9.0 : 1.0);
    // The factor is also stored as a whole-number setting in hundredths: 9.0 becomes 900 and 1.0
    // becomes 100.
    EXPECT_EQ(backend_->GetSettingInt("Snapshot_Factor", -1), newBrightness == 1 ? 900 : 100);
    // Phase 3 ends the snapshot before the next round builds a fresh device and camera.
    ASSERT_TRUE(cam->FreezeFullFrame3());
  }
}

TEST_F(SnapshotCameraTest, FlashRefusalsAreOverruledTwiceAfterASuccess) {
  auto device = ConnectedDevice();
  auto cam = Make(device, 1);
  ASSERT_TRUE(Connect(*cam));
  cam->CamSetLED();  // the LED is on: a flash may fire
  backend_->Set("SkipProcessingFullImage", 1);

  struct Step {
    bool ready;      // what the board answers
    bool fires;      // the flash is triggered
    int overwrites;  // "UseFlash overwrite" lines so far
  };
  // After a ready answer, up to two following refusals are overruled and fire anyway, each logged
  // once; a third refusal stands. A ready answer resets that allowance, so the last step is
  // overruled again and the log count reaches 3.
  const Step steps[] = {
      {true, true, 0},    // a first success
      {false, true, 1},   // first refusal overruled
      {false, true, 2},   // second refusal overruled
      {false, false, 2},  // third refusal stands
      {true, true, 2},    // ready again: refusals start over
      {false, true, 3},
  };
  // Expected running total of triggers, advanced only on steps that fire.
  int triggers = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    SetBoard(*device, steps[i].ready, true);
    ASSERT_TRUE(Phase1(*cam));
    if (steps[i].fires) ++triggers;
    EXPECT_EQ(FlashTriggers(*device), triggers);
    EXPECT_EQ(backend_->CountLog("UseFlash overwrite"), steps[i].overwrites);
    // Phase 3 closes each snapshot so that the next phase 1 can start.
    ASSERT_TRUE(cam->FreezeFullFrame3());
  }
  // Only the two steps where the board answered ready count as successes; overruled refusals do
  // not.
  EXPECT_EQ(cam->FlashSuccesses(), 2);

  // No external power, or the setting that disables the flash: no trigger at all.
  SetBoard(*device, true, false);
  ASSERT_TRUE(Phase1(*cam));
  cam->FreezeFullFrame3();
  backend_->Set("DisableFlash", 1);
  SetBoard(*device, true, true);
  ASSERT_TRUE(Phase1(*cam));
  cam->FreezeFullFrame3();
  // Neither the unpowered board nor DisableFlash added a trigger, so the total is the loop's final
  // value.
  EXPECT_EQ(FlashTriggers(*device), triggers);
}

TEST_F(SnapshotCameraTest, CameraWithoutBoardMakesNoBoardQuery) {
  backend_->Set("SkipProcessingFullImage", 1);
  auto device = ConnectedDevice();
  auto cam = Make(device, 0);
  ASSERT_TRUE(Connect(*cam));
  // Counts are taken after Connect, so the connect sequence's own I2C traffic is excluded.
  const int readsBefore = device->i2cReads;
  const std::size_t writesBefore = device->i2cWrites.size();
  ASSERT_TRUE(Phase1(*cam));
  ASSERT_TRUE(cam->FreezeFullFrame2());
  ASSERT_TRUE(cam->FreezeFullFrame3());
  // With camera type 0, none of the three phases reads or writes on the I2C bus.
  EXPECT_EQ(device->i2cReads, readsBefore);
  EXPECT_EQ(device->i2cWrites.size(), writesBefore);

  // The timing heartbeat sees every phase begin and end, the fetch nested in phase 2.
  std::vector<std::string> codes;
  for (const std::string& event : backend_->Events()) {
    // Each event is reduced to its first three and last two characters, giving codes such as
    // "970;s" and "970;e".
    codes.push_back(event.substr(0, 3) + event.substr(event.size() - 2));
  }
  // 970, 980 and 990 bracket phases 1, 2 and 3. 981 opens and closes inside 980, so the fetch runs
  // within phase 2.
  EXPECT_EQ(codes, (std::vector<std::string>{"970;s", "970;e", "980;s", "981;s", "981;e", "980;e",
                                             "990;s", "990;e"}));
}

TEST_F(SnapshotCameraTest, ZoomZoneWithAnyNegativeValueKeepsTheWholeWindow) {
  backend_->Set("SkipProcessingFullImage", 1);
  backend_->Set("VidoraQS", 1);
  backend_->Set("ZoomModeEnabled", 1);
  struct Case {
    int left, top, width, height;
    std::array<int, 4> window;
  };
  // A valid zone gives the zone shifted by 112 in x and 8 in y: left 100, top 200 become 212, 208,
  // and the zone's size is kept. A negative value in any of the four fields gives the full 3664 x
  // 2748 window at 112, 8.
  const Case cases[] = {
      {100, 200, 1600, 1200, {212, 208, 1600, 1200}},
      {-1, 200, 1600, 1200, {112, 8, 3664, 2748}},
      {100, 200, 1600, -1, {112, 8, 3664, 2748}},
  };
  auto device = ConnectedDevice();
  auto cam = Make(device);
  ASSERT_TRUE(Connect(*cam));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    backend_->Set("ZoomMode_Zone_Left", c.left);
    backend_->Set("ZoomMode_Zone_Top", c.top);
    backend_->Set("ZoomMode_Zone_Width", c.width);
    backend_->Set("ZoomMode_Zone_Height", c.height);
    // Cleared per case so that WritesTo sees only this snapshot's register writes.
    device->ClearWrites();
    ASSERT_TRUE(Phase1(*cam));
    ASSERT_TRUE(cam->FreezeFullFrame2());
    EXPECT_EQ(cam->ReadoutWindow(), c.window);
    // Exactly one write each reaches registers 65251 and 65254: the window's left value and its
    // height.
    EXPECT_EQ(device->WritesTo(65251), std::vector<std::int32_t>{c.window[0]});
    EXPECT_EQ(device->WritesTo(65254), std::vector<std::int32_t>{c.window[3]});
    ASSERT_TRUE(cam->FreezeFullFrame3());
  }
}

TEST_F(SnapshotCameraTest, LaserGoesOffForTheFrameUnlessProcessingIsSkipped) {
  for (int skip : {1, 0}) {
    SCOPED_TRACE(skip);
    backend_->Set("SkipProcessingFullImage", skip);
    auto device = ConnectedDevice();
    auto cam = Make(device);
    ASSERT_TRUE(Connect(*cam));
    // The laser is switched on first, so any switching during the frame shows up in the register
    // writes.
    cam->CamSetLaser();
    ASSERT_EQ(cam->LaserState(), 1);
    device->ClearWrites();
    // SnapshotCounter in the shared state counts device reads; phase 1 adds exactly one.
    const std::int32_t reads = State().SnapshotCounter;

    ASSERT_TRUE(Phase1(*cam));
    EXPECT_TRUE(State().SnapshotActive);
    EXPECT_EQ(State().SnapshotCounter, reads + 1);
    ASSERT_TRUE(cam->FreezeFullFrame2());
    const std::vector<std::int32_t> laserWrites =
        skip == 1 ? std::vector<std::int32_t>{} : std::vector<std::int32_t>{0, 1};
    EXPECT_EQ(device->WritesTo(camera::kRegLaser), laserWrites);
    // The wished laser state stays 1 in both rounds.
    EXPECT_EQ(cam->LaserWish(), 1);
    if (skip == 1) {
      // Skipped processing still completes and counts the snapshot.
      ASSERT_TRUE(cam->FreezeFullFrame3());
      EXPECT_FALSE(State().SnapshotActive);
      EXPECT_EQ(cam->PhaseSnapshotCounter(), 1);
      EXPECT_FALSE(cam->HasFullImage());
    }
    // Reset by hand because the round with processing never runs phase 3, and the shared state
    // outlives the camera.
    State().SnapshotActive = false;
  }
}

TEST_F(SnapshotCameraTest, FailuresOfPhaseOneClearSnapshotActive) {
  backend_->Set("SkipProcessingFullImage", 1);
  struct Case {
    const char* name;
    bool connect;
    int initResult;
    int readResult;
    bool unplugged;   // the camera must connect anew
    int failedReads;  // failed-read counter afterwards
    int deviceReads;  // SnapshotCounter afterwards
  };
  // Only the failed device read leaves the camera connected, with one failed read and one device
  // read counted. The other two cases fail before any device read.
  const Case cases[] = {
      {"camera not connected", false, 0, 0, true, 0, 0},
      {"DFDeviceInit fails", true, 8, 0, true, 0, 0},
      {"device read fails", true, 0, 5, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroed per case because the shared state outlives each camera.
    State().SnapshotCounter = 0;
    auto device = ConnectedDevice();
    auto cam = Make(device);
    if (c.connect) {
      ASSERT_TRUE(Connect(*cam));
    }
    // Scripted answers for the device's next init and full-frame read; 0 means success, as in
    // Connect.
    device->initResults.push_back(c.initResult);
    device->fullFrameResult = c.readResult;

    EXPECT_FALSE(Phase1(*cam));
    EXPECT_FALSE(State().SnapshotActive);
    EXPECT_EQ(cam->GetCamStatus() != camera::eCAM_CONNECTED, c.unplugged);
    EXPECT_EQ(cam->FailedReadCounter(), c.failedReads);
    EXPECT_EQ(State().SnapshotCounter, c.deviceReads);
    // The camera lock is free again.
    EXPECT_TRUE(cam->CameraLock().try_lock());
    cam->CameraLock().unlock();
    // A whole snapshot stops at the failed phase: nothing is fetched.
    EXPECT_FALSE(cam->FreezeFullFrame());
    EXPECT_FALSE(cam->HasFullImage());
    EXPECT_TRUE(cam->LastRawFrame().empty());
  }
}

TEST_F(SnapshotCameraTest, ShortRawBufferIsNotProcessedAndNoOlderFrameStandsIn) {
  backend_->Set("SkipProcessingFullImage", 1);
  auto device = ConnectedDevice();
  auto cam = Make(device);
  ASSERT_TRUE(Connect(*cam));
  // A good snapshot first, so that an older frame exists.
  ASSERT_TRUE(cam->FreezeFullFrame());
  ASSERT_FALSE(cam->LastRawFrame().empty());

  // 500,000 bytes is far short of kFrameBytes, so the fetch rejects the buffer and logs its size.
  device->fullFrame.assign(500'000, 128);
  ASSERT_TRUE(Phase1(*cam));
  EXPECT_TRUE(cam->FreezeFullFrame2()) << "phase 2 succeeds even when its fetch fails";
  // The good snapshot's raw frame does not reappear after the rejected fetch; the last raw frame
  // is empty.
  EXPECT_TRUE(cam->LastRawFrame().empty());
  EXPECT_EQ(backend_->CountLog("7750::GetFullImage DFImageGetBuffer imageBufferSize=500000"), 1);
  EXPECT_TRUE(cam->FreezeFullFrame3());
  EXPECT_FALSE(State().SnapshotActive);

  // A phase 2 after a failed read does not fetch the device's earlier frame either.
  device->fullFrame.clear();
  ASSERT_TRUE(cam->FreezeFullFrame());
  // A non-zero read result fails phase 1. Phase 2 run anyway must not fetch the frame of the
  // snapshot just before.
  device->fullFrameResult = 5;
  EXPECT_FALSE(Phase1(*cam));
  cam->FreezeFullFrame2();
  EXPECT_TRUE(cam->LastRawFrame().empty());
}

TEST_F(SnapshotCameraTest, SnapshotSoundPlaysOnlyForANonZeroType) {
  backend_->Set("SkipProcessingFullImage", 1);
  const auto marker = root_ / "played";
  const auto player = root_ / "player.sh";
  // The script writes its first argument, the sound file's path, into the marker file, so the
  // played path can be checked.
  std::ofstream(player) << "#!/bin/sh\necho \"$1\" > " << marker.string() << "\n";
  std::filesystem::permissions(player, std::filesystem::perms::owner_all);
  ::setenv("VIDORA_SOUND_PLAYER", player.c_str(), 1);
  auto device = ConnectedDevice();
  auto cam = Make(device);
  ASSERT_TRUE(Connect(*cam));

  ASSERT_TRUE(Phase1(*cam, 0));
  cam->FreezeFullFrame3();
  // For type 0, wait 300 ms and expect neither a marker nor a raised sound flag.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(cam->SnapshotSoundFlag());

  ASSERT_TRUE(Phase1(*cam, 1));
  cam->FreezeFullFrame3();
  EXPECT_TRUE(cam->SnapshotSoundFlag());
  // Polls for up to 100 x 20 ms = 2 s, because the marker can appear after phase 3 has returned.
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::string played;
  std::getline(std::ifstream(marker), played);
  EXPECT_EQ(std::filesystem::path(played), platform::ExecutableDir() / "snapshot.wav");

  // A capture in one call takes the type of the last phase 1: the sound plays again.
  std::filesystem::remove(marker);
  ASSERT_TRUE(cam->CaptureFullFrame(nullptr, nullptr, nullptr));
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ::unsetenv("VIDORA_SOUND_PLAYER");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(SnapshotCameraTest, DemoModeTakesRecordedPicturesAndRecordingWritesTheNextFreeName) {
  backend_->Set("SkipProcessingFullImage", 1);
  backend_->Set("NewBrightness", 0);
  const auto demo = platform::DemoDir();
  std::filesystem::create_directories(demo);

  // Recording: the raw frame under the first free number.
  {
    backend_->Set("VidoraDemoRecording", 1);
    // S0000001 already exists, so recording must pick the next free number, S0000002.
    cv::imwrite((demo / "S0000001.png").string(), cv::Mat(10, 10, CV_8UC1, cv::Scalar(1)));
    auto device = ConnectedDevice();
    // Every byte is 77, and NewBrightness 0 leaves it unscaled, so the saved picture reads 77.
    device->fullFrame.assign(kFrameBytes, 77);
    auto cam = Make(device);
    ASSERT_TRUE(Connect(*cam));
    ASSERT_TRUE(cam->FreezeFullFrame());
    const cv::Mat saved = cv::imread((demo / "S0000002.png").string(), cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(saved.size(), cv::Size(3664, 2748));
    EXPECT_EQ(saved.at<std::uint8_t>(5, 5), 77);
    // Recording is switched off before replay starts.
    backend_->Set("VidoraDemoRecording", -1);
  }

  // Replay: no device is touched; the pictures come in order; none left fails the fetch.
  backend_->SetFlag("VidoraDemo", true);
  cv::Mat picture(1000, 1200, CV_8UC1, cv::Scalar(42));
  // Overwrites S0000001 with a 1200 x 1000 picture of value 42. S0000002 still holds the recorded
  // frame of value 77.
  cv::imwrite((demo / "S0000001.png").string(), picture);
  auto device = ConnectedDevice();
  auto cam = Make(device);
  ASSERT_TRUE(Connect(*cam));
  const std::int32_t reads = State().SnapshotCounter;
  ASSERT_TRUE(cam->FreezeFullFrame());
  // Replay still adds one to SnapshotCounter, although no frame is grabbed from the device.
  EXPECT_EQ(State().SnapshotCounter, reads + 1);
  EXPECT_EQ(device->fullFrameGrabs, 0);
  EXPECT_EQ(cam->LastRawFrame().at<std::uint8_t>(0, 0), 42);
  ASSERT_TRUE(cam->FreezeFullFrame());  // S0000002 is the recorded frame
  EXPECT_EQ(cam->LastRawFrame().at<std::uint8_t>(0, 0), 77);
  ASSERT_TRUE(cam->FreezeFullFrame());
  EXPECT_TRUE(cam->LastRawFrame().empty()) << "no S0000003";

  // A recorded session names the picture per preview frame.
  std::ofstream(demo / "snapshot.txt") << "0\n1\n1\n0\n1\n";
  cam->InitCamDevice();
  EXPECT_EQ(cam->DemoSnapshotNames(),
            (std::vector<std::string>{"S0000001.png", "S0000001.png", "S0000001.png",
                                      "S0000001.png", "S0000002.png"}));
}

}  // namespace
}  // namespace capture
