// The 7750 camera lifecycle: construction, identity, detection, status, reset, stream state.
#include "camera/CCam_7750.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "camera/monitor_handoff.h"
#include "json/JsonParameterSet.h"
#include "ovgraphic/ovgraphic.h"
#include "ovgraphic/ovgraphic_toolbox.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/guid.h"
#include "platform/mutex.h"
#include "platform/paths.h"
#include "platform/shared_memory.h"
#include "preview_images.h"

namespace camera {

namespace {

// Blocks only the calling thread; the callers below use it for settle delays around stream-mode
// writes, for device polling and for the idle preview pause.
void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Lower-case, zero-filled, without braces: 8-4-4-4-12.
std::string LockGuidText(const platform::Guid& g) {
  // The 8-4-4-4-12 text is 32 hex digits plus 4 dashes, so 36 characters and the terminator fit in
  // 40; snprintf would truncate rather than overrun if a field printed wider.
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(g.data1), static_cast<unsigned>(g.data2),
                static_cast<unsigned>(g.data3), g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

// Little-endian: the byte at `at` is the low half. For example {0x34, 0x12} gives 0x1234, and
// {0xFF, 0xFF} gives -1 after the cast. The caller must make sure at + 1 is inside the vector,
// because operator[] does not check.
std::int16_t ReadI16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

// Same byte order as ReadI16 but unsigned, so {0xFF, 0xFF} gives 65535 instead of -1.
std::uint16_t ReadU16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Text of a block up to its first zero byte.
std::string BlockText(const std::vector<std::uint8_t>& block) {
  // With no zero byte the whole block becomes the text. A leading zero gives an empty string,
  // which ReadCameraIdentity treats as a failed read.
  auto end = std::find(block.begin(), block.end(), std::uint8_t{0});
  return std::string(block.begin(), end);
}

// Byte sizes of the shared sections created in the constructor: the three preview sections use the
// first, the two full-frame sections the second, and the auto-crop section the third.
constexpr std::size_t kQsPreviewSize = 3145728;
constexpr std::size_t kQsFullSize = 50331648;
constexpr std::size_t kAutoCropSize = 65536;

// The preview as the detector sees it: portrait, after the quarter turn.
constexpr int kPreviewWidth = 687;
// The detector, the binarizer and the first preview bitmap are made at 687x916. Fast mode doubles
// both sides to 1374x1832, and landscape sensor models swap width and height.
constexpr int kPreviewHeight = 916;
// Passed unchanged as the model argument when each histogram object is created.
constexpr int kHistogramModel = 7750;

// Creates one imaging object at the preview size. On a nonzero result it logs the error with
// `what` and returns an empty handle, so callers must test the handle before use. On success the
// handle is paired with its release function, so the ImagingHandle frees it.
ImagingHandle MakeImagingObject(const core::DriverContext& context,
                                int (*create)(OVGHandle*, int, int), int (*release)(OVGHandle),
                                const char* what) {
  OVGHandle handle = 0;
  const int result = create(&handle, kPreviewWidth, kPreviewHeight);
  if (result != 0) {
    context.LogTextValue(result, std::string("CCam_7750 ctor: ") + what + " not created, error =");
    return {};
  }
  return {handle, release};
}

}  // namespace

CCam_7750::CCam_7750(core::DriverContext& context, std::unique_ptr<Device> device)
    : CCamBase(context), device_(std::move(device)) {
  // Uses device_, which the initializer list has already moved in. The image may be null;
  // GetPreviewImageFromCamera then treats the grab as failed.
  previewImage_ = device_->CreateImage();

  // The reporter is used elsewhere only under timingLock_; groups are registered before any event
  // can be started.
  timing_ = context_.MakeTimingReporter();
  timing_->RegisterGroups();
  context_.TraceLog("CCam_7750");

  // The claim token lets the destructor clear the process-wide white-balance history only if this
  // object still holds the claim.
  whiteBalanceClaim_ = WhiteBalanceHistory::Process().Claim();

  previewFactor_ = 1.0;
  snapshotFactor_ = 1.0;
  // Placeholder factors and serial text, kept until ReadCameraIdentity reads the real serial.
  SetWhiteBalanceFactors(1.21674, 1.36096, 1.0063);
  SetSerialText("OV_70X_0000_0000");
  SetCutOffRectangle(kDefaultCutOff);

  core::DriverContext& state = context_;
  // The setting must be exactly 1; the -1 default and any other value leave passholder recognition
  // off.
  state.PassholderActive = context_.GetSettingInt("PassholderRecognition", -1) == 1;
  state.NullObjectOverride = false;
  state.MultiDetectRequest = 0;
  // Clients read the counter as "device reads of this camera object": a new camera starts at 0.
  state.SnapshotCounter = 0;

  // The name the camera lock is known by in the logs; unique to this camera object.
  cameraLockName_ = "VidoraCam_7750_Mutex_" + LockGuidText(platform::NewGuid());

  // Driver logging is on only when WriteLog is exactly 1.
  context_.SetDriverLogging(context_.GetSettingInt("WriteLog", -1) == 1);
  context_.LogText("ctor 7750");

  // An explicit path is used exactly as given. An empty one falls back to the service data
  // directory, which is created first and given a trailing slash. The folder is later handed to
  // OVGraphicImageCreate for every bitmap.
  if (context_.GetSettingInt("WriteDebugImages", -1) == 1) {
    std::string folder = context_.GetSettingText("WriteDebugImagesPath");
    if (folder.empty()) {
      platform::EnsureDir(platform::ServiceDataDir());
      folder = platform::ServiceDataDir().string() + "/";
    }
    debugImageFolder_ = folder;
  }

  // If creation fails the section stays null, and AutoCropInfo then returns nullptr instead of a
  // mapping.
  autoCropSection_ =
      platform::SharedMemorySection::Create("VIDORASERVICE_AUTOCROPINFO", kAutoCropSize);
  if (!autoCropSection_) context_.LogText("CCam_7750 ctor: auto-crop section not created");

  // Either object may come back empty. Only the detector gets further configuration, and only when
  // it exists.
  detector_ = MakeImagingObject(context_, OVGraphicDetectObjectCreate, OVGraphicDetectObjectFree,
                                "detector");
  binarizer_ = MakeImagingObject(context_, OVGraphicFastBinarizeCreate, OVGraphicFastBinarizeFree,
                                 "binarizer");
  if (detector_) {
    // The default is 3, and values are clamped to 1..20, so 0 becomes 1 and 50 becomes 20.
    const int delay = std::clamp(context_.GetSettingInt("AutoDetectionDelay", 3), 1, 20);
    OVGraphicDetectObjectSetSameObjectCounterLimit(detector_.Get(), delay);
  }

  // Start-up state until _GetCamStatus finds the device. armStatus_ 1 is the value
  // UpdateStreamState treats as not live, and brightnessSent_ -1 makes the first CamSendBrightness
  // write the registers.
  camStatus_ = eCAM_UNPLUGGED;
  armStatus_ = 1;
  brightnessStep_ = 13;
  brightnessSent_ = -1;
  productId_ = kProductId7750;
  realCamera_ = true;
  previewGrabCounter_ = 0;

  // The result of device creation is only logged; construction goes on even when it reports an
  // error.
  context_.LogTextValue(device_->Create(), "CCam_7750 ctor DFDeviceCreate error =");

  // Defaults apply when a setting is absent. The uint8 cast wraps values outside 0..255, for
  // example 300 becomes 44.
  calibration_[0] =
      static_cast<std::uint8_t>(context_.GetSettingInt("7750_CalibrationSet4Preview_red", 167));
  calibration_[1] =
      static_cast<std::uint8_t>(context_.GetSettingInt("7750_CalibrationSet4Preview_green", 233));
  calibration_[2] =
      static_cast<std::uint8_t>(context_.GetSettingInt("7750_CalibrationSet4Preview_blue", 141));
  calibration_[3] =
      static_cast<std::uint8_t>(context_.GetSettingInt("7750_CalibrationSet4Preview_green2", 195));
  calibration_[4] =
      static_cast<std::uint8_t>(context_.GetSettingInt("7750_CalibrationSet4Preview_gray", 0));

  // Only 50 or 60 is accepted; any other value, for example 55, falls back to 50. The result feeds
  // the exposure computation in CamSendBrightness.
  const int frequency = context_.GetSettingInt("PowerFrequency", 50);
  powerFrequency_ = (frequency == 50 || frequency == 60) ? frequency : 50;

  // 255 is neither 0 nor 1, so the next CamSetLaser or CamSetLED differs from any wish and writes
  // its register.
  laserState_ = 255;
  ledState_ = 255;
  // Starts the auto-off timer that CheckAutoLaserOff measures against.
  lastLaserActivity_ = NowTicks();
  // Each histogram slot is created on its own. A failed slot stays empty and is logged, and the
  // rest are still tried.
  for (auto& histogram : histograms_) {
    OVGHandle handle = 0;
    const int result = OVGraphicHistogramCreate(&handle, kHistogramModel);
    if (result == 0) {
      histogram = ImagingHandle(handle, OVGraphicHistogramFree);
    } else {
      context_.LogTextValue(result, "CCam_7750 ctor: histogram not created, error =");
    }
  }

  // Only in quality-station mode. A section that fails to create is logged and skipped, so
  // qsSections_ can hold fewer than five entries.
  if (QualityStationMode()) {
    const std::pair<const char*, std::size_t> sections[] = {
        {"OVService_Preview_QS_uncut", kQsPreviewSize},
        {"OVService_Preview_QS_undistort", kQsPreviewSize},
        {"OVService_Preview_QS_final", kQsPreviewSize},
        {"OVService_Full_QS", kQsFullSize},
        {"OVService_Full_QS_AfterGeoCorr", kQsFullSize},
    };
    for (const auto& [name, size] : sections) {
      if (auto section = platform::SharedMemorySection::Create(name, size)) {
        qsSections_.push_back(std::move(section));
      } else {
        context_.LogText(std::string("CCam_7750 ctor: section not created: ") + name);
      }
    }
  }
}

// Resources are released in a fixed order, with log markers between the groups, so the log shows
// how far teardown got. The white-balance claim is dropped first.
CCam_7750::~CCam_7750() {
  context_.TraceLog("~CCam_7750");
  WhiteBalanceHistory::Process().ClearIfClaimedBy(whiteBalanceClaim_);
  qsSections_.clear();
  context_.LogText("~CCam_7750_01");
  autoCropSection_.reset();
  detector_.Reset();
  binarizer_.Reset();
  context_.LogText("~CCam_7750_02");
  ReleaseMemory();
  for (auto& histogram : histograms_) histogram.Reset();
  fastModeBitmap_.Reset();
  context_.LogText("~CCam_7750_03");
  previewImage_.reset();
  previewBitmap_.Reset();
  // The device handle stays with the library object, released as the last member.
}

// CheckAutoLaserOff compares these ticks against the AutoLaserOff seconds multiplied by
// 1,000,000,000.
std::int64_t CCam_7750::NowTicks() const { return platform::PerformanceCounter(); }

// ---- Detection, identity, status -------------------------------------------------------

bool CCam_7750::QueryDeviceConnected() {
  // Demo mode reports a camera without touching the device.
  if (context_.DemoMode()) return true;
  return device_->Present();
}

bool CCam_7750::QueryDeviceConnectedPreview() {
  // On absence it clears the camera type, status, arm state and the stored custom record. This
  // keeps a camera plugged in later from inheriting the previous camera's EPROM values.
  if (QueryDeviceConnected()) return true;
  camType_ = kCamTypeUnknown;
  camStatus_ = eCAM_UNPLUGGED;
  armStatus_ = 1;
  context_.LogText("7750::QueryDeviceConnected(GUID_7750) = false");
  SetCustomSettings(CustomSettings{});
  return false;
}

bool CCam_7750::ReadCameraIdentity() {
  // Demo mode gets a fixed identity and the default cut-off, without any device call.
  if (context_.DemoMode()) {
    SetSerialText("OV_73X_1408_0089");
    productId_ = kProductId7750;
    numericSerial_ = NumericSerial("OV_73X_1408_0089");
    SetCutOffRectangle(kDefaultCutOff);
    return true;
  }
  device_->Init();
  // Resetting to the placeholder first means a failed read leaves the placeholder rather than the
  // previous camera's serial.
  SetSerialText("OV_70X_0000_0000");

  std::vector<std::uint8_t> block;
  // Either a nonzero result or an empty block counts as no identity.
  if (device_->ReadSerialNumber(block) != 0 || block.empty()) return false;
  std::string text = BlockText(block);
  if (text.empty()) return false;
  context_.LogText(text);
  // Upper-casing happens before the prefix check, so "ov_71x_..." becomes "OV_71X_..." and passes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  SetSerialText(text);

  // substr on text shorter than five characters yields the whole text, which then matches none of
  // the four prefixes.
  const std::string_view prefix = std::string_view(text).substr(0, 5);
  if (prefix != "OV_70" && prefix != "OV_71" && prefix != "OV_72" && prefix != "OV_73") {
    return false;
  }
  productId_ = kProductId7750;
  numericSerial_ = NumericSerial(text);

  std::vector<std::uint8_t> user;
  // The user block is optional. If it is missing or shorter than 8 bytes, SetCutOffRectangle is
  // not called and the cut-off set earlier stays.
  if (device_->ReadUserSettings(user) == 0 && user.size() >= 8) {
    CutOffRectangle rect;
    // The four fields are left, top, width and height. For example left 100, top 50, width 2500,
    // height 3500 gives right 2600 and bottom 3550, which is kept. A width of 2700 would give
    // right 2800, above 2748, so the default is used.
    rect.left = ReadU16(user, 0);
    rect.top = ReadU16(user, 2);
    rect.right = rect.left + ReadU16(user, 4);
    rect.bottom = rect.top + ReadU16(user, 6);
    if (rect.left < 0 || rect.right > 2748 || rect.top < 0 || rect.bottom > 3664) {
      rect = kDefaultCutOff;
    }
    SetCutOffRectangle(rect);
    char line[128];
    std::snprintf(line, sizeof line, "CutOffRectangle: left=%i top=%i right=%i bottom=%i",
                  rect.left, rect.top, rect.right, rect.bottom);
    context_.LogText(line);
  }
  return true;
}

std::int32_t CCam_7750::_GetCamStatus() {
  // Fast path: a connected, streaming camera is reported without any device query.
  if (camStatus_ == eCAM_CONNECTED && streamActive_) return eCAM_CONNECTED;

  const bool present = QueryDeviceConnected();
  bool connected = false;
  // An already connected camera is only re-checked for presence. A disconnected one must also pass
  // ReadCameraIdentity before the connect setup below runs.
  if (camStatus_ == eCAM_CONNECTED) {
    connected = present;
  } else if (present && ReadCameraIdentity()) {
    InitMemory();
    lastConnectedSerial_ = numericSerial_.load();
    lastConnectedFirmware_ = GetFirmwareVersion();
    const std::string serial = SerialText();
    {
      // The text is read by GetLastConnectedSerialNumberString under the same lock.
      platform::MutexLocker lock(stateLock_);
      lastConnectedSerialText_ = serial;
    }
    const bool newer = IsNewerGenerationSerial(serial);
    LoadLensCorrection(numericSerial_);
    // camType_ changes only when the serial yields a type; otherwise the earlier type stays.
    if (auto type = CameraTypeFromSerial(serial, newer)) camType_ = *type;
    // The stream mode written follows the arm reading. streamActive_ is not touched here, so
    // ApplyStreamState still decides later writes.
    WriteStreamMode(UpdateArmStatus());
    // Fast mode from the setting is switched on only on this connect path, both in the context
    // flags and in the service command.
    if (context_.GetSettingInt("ServiceFastMode", -1) == 1) {
      context_.CommandFastMode = true;
      context_.StatusFastMode = true;
      context_.ServiceCommand.Update([](auto& command) { command.FastMode = 1; });
    }
    connected = true;
  }

  if (connected) {
    context_.LogText("7750::m_CamStatus = eCAM_CONNECTED");
    camStatus_ = eCAM_CONNECTED;
    // Forgetting what was last sent makes the next grab resend brightness, laser and LED to the
    // camera.
    brightnessSent_ = -1;
    laserState_ = 255;
    ledState_ = 255;
    UpdateArmStatus();
  } else {
    context_.LogText("7750::m_CamStatus = eCAM_UNPLUGGED");
    camStatus_ = eCAM_UNPLUGGED;
    platform::MutexLocker lock(stateLock_);
    // The flash board object is dropped, so FlashController builds a new one for whichever camera
    // connects next.
    flashController_.reset();
  }
  return camStatus_;
}

void CCam_7750::MarkConnected() {
  // A countdown of 5 makes the next EnsureDeviceReady run the full phase-shift check, starting
  // with one preview grab.
  phaseCheckCountdown_ = 5;
  laserState_ = 255;
  ledState_ = 255;
}

int CCam_7750::InitCamDevice() {
  // Builds the toolbox's tables once per process; later calls return at once.
  OVGTInit();
  // Snapshot bookkeeping and the demo snapshot list belong to the snapshot and preview code.
  demoPictureIndex_ = 1;
  // Returns 0 for success, -1 when Init returns 1, and -2 for no device or any other Init result.
  // Demo mode succeeds without device calls.
  if (context_.DemoMode()) return 0;

  std::uint32_t type = 0;
  const int typeResult = device_->GetType(type);
  // With no device, the cached brightness, laser, LED and stream state are reset, so everything is
  // sent again once a camera answers.
  if (typeResult == kResultNoDevice) {
    context_.LogText("7750::_GetCamStatus DeviceGetType = No device connected");
    brightnessStep_ = 13;
    brightnessSent_ = -1;
    laserState_ = 255;
    ledState_ = 255;
    streamActive_ = false;
    context_.LogText("7750::InitCamDevice -2");
    return -2;
  }
  // The block-size parameter is set only when the type query succeeded and matched.
  if (typeResult == 0 && type == kTypeNeedsBlockSize) {
    device_->SetParam(kParamTransferBlockSize, 1);
    context_.LogText("7750::InitCamDevice DFDeviceParamImageTransferBlocksize=1");
  }

  // The reset parameter is written before Init on this path and in PerformCameraReset.
  device_->SetParam(kParamReset, 0);
  context_.LogText("CCam_7750::InitCameraDevice preInit");
  const int init = device_->Init();
  context_.LogText("CCam_7750::InitCameraDevice postInit");
  if (init == 1) {
    context_.LogText("7750::InitCamDevice -1");
    return -1;
  }
  if (init != 0) {
    context_.LogText("7750::InitCamDevice -2");
    return -2;
  }
  context_.LogText("7750::InitCamDevice 0");
  // The light is set only when both light settings allow it; brightness above 255 is clamped to
  // 255 before the uint8 cast.
  const int light = LightBrightnessSetting();
  if (light >= 1) {
    // The controller reads the settings memory only after the connect, so on a first connect
    // (or after a camera swap) the record would still say "no board" or name the previous
    // camera's; read this camera's record now.
    ReadEpromSettings();
    auto board = i2c_led::MakeLedBoard(GetCustomSettings().EpromCamType,
                                       static_cast<std::uint8_t>(std::min(light, 255)));
    i2c_led::SetLightBrightness(*device_, board, static_cast<std::uint8_t>(std::min(light, 255)));
  }
  return 0;
}

// Returns the LightBrightness value only when LightSupport is exactly 1 and the brightness is at
// least 1, otherwise -1. For example support 1 with brightness 300 returns 300, which callers
// clamp.
int CCam_7750::LightBrightnessSetting() const {
  const int brightness = context_.GetSettingInt("LightBrightness", -1);
  if (context_.GetSettingInt("LightSupport", -1) == 1 && brightness >= 1) return brightness;
  return -1;
}

void CCam_7750::ReadEpromSettings() {
  CustomSettings record;
  // The demo record uses fixed corners and lens version 3; its camera type and prime light keep
  // their CustomSettings defaults.
  if (context_.DemoMode()) {
    record.corners = {149, 104, -178, 141, 153, -120, -182, -137};
    record.dataVersion = 1;
    record.LensVersion = 3;
  } else {
    std::vector<std::uint8_t> block;
    if (device_->ReadCustomSettings(block) == 0 && !block.empty()) {
      // Any non-empty block records its version byte, even when the rest is not parsed.
      record.dataVersion = block[0];
      // A block shorter than its format is not parsed beyond the version byte.
      if (record.dataVersion == 1 && block.size() >= 30) {
        // Layout: version at byte 0, lens version at 1, eight corners from 3 to 18, camera type at
        // 19, prime light at 21 and an 8-byte double at 22. That ends at byte 30, hence the size
        // check.
        record.LensVersion = ReadI16(block, 1);
        for (std::size_t i = 0; i < 8; ++i) record.corners[i] = ReadI16(block, 3 + 2 * i);
        record.EpromCamType = ReadI16(block, 19);
        record.PrimeLight = block[21];
        std::memcpy(&record.spare, block.data() + 22, sizeof(double));
        // A lens version below 2 is normalised to 1, and its corners are replaced by the defaults
        // even though they were just read.
        if (record.LensVersion < 2) {
          record.LensVersion = 1;
          record.corners = kDefaultCorners;
        }
      }
    }
  }
  // ForcePrimeLight overrides the record in every path, demo included.
  if (context_.GetSettingInt("ForcePrimeLight", 0) == 1) record.PrimeLight = 1;
  SetCustomSettings(record);
}

void CCam_7750::GetEpromSettings(std::int32_t& camType, std::int32_t& lensVersion,
                                 std::int32_t& primeLight) {
  // One locked copy keeps the three fields from the same record.
  const CustomSettings record = GetCustomSettings();
  camType = record.EpromCamType;
  lensVersion = record.LensVersion;
  primeLight = record.PrimeLight;
}

int CCam_7750::GetFirmwareVersion() {
  if (context_.DemoMode()) return 1500;
  int a = 0, b = 0, c = 0, d = 0;
  if (device_->GetVersion(a, b, c, d) != 0) return 0;
  // The four version parts are combined as digits, so 1,5,0,0 gives 1500. Results outside
  // 1000..9999, for example a leading part of 0, are reported as 0, the same value as a failed
  // query.
  const int value = a * 1000 + b * 100 + c * 10 + d;
  return (value >= 1000 && value <= 9999) ? value : 0;
}

// ---- Per-frame device check and reset --------------------------------------------------

bool CCam_7750::EnsureDeviceReady(int& result) {
  core::DriverContext& state = context_;
  result = 0;
  // SuspendRequested is checked between every step. A suspend returns false with result 0, so the
  // caller sees no error.
  if (state.SuspendRequested) return false;
  if (!QueryDeviceConnectedPreview()) {
    // While no camera is present it waits 200 ms, or 400 ms in quality-station mode, in 100 ms
    // slices that stop early on a suspend. It then reports -1.
    const int waits = QualityStationMode() ? 4 : 2;
    for (int i = 0; i < waits && !state.SuspendRequested; ++i) Sleep(100);
    result = -1;
    return false;
  }
  if (state.SuspendRequested) return false;
  // Any nonzero IsInitialized result marks the camera unplugged, so the next _GetCamStatus redoes
  // the connect.
  const int initialized = context_.DemoMode() ? 0 : device_->IsInitialized();
  if (initialized != 0) {
    context_.LogTextValue(initialized, "DFDeviceIsInitialized error=");
    armStatus_ = 1;
    camStatus_ = eCAM_UNPLUGGED;
    result = -1;
    return false;
  }
  if (state.SuspendRequested) return false;
  // The phase check may raise CameraResetRequest, which the reset just after it then acts on
  // within the same call.
  CheckPhaseShift();
  if (state.SuspendRequested) return false;
  if (!PerformCameraReset()) {
    result = -1;
    return false;
  }
  result = 0;
  return true;
}

// ---- Preview grab -----------------------------------------------------------------------

void CCam_7750::CreatePreviewBitmaps() {
  // Runs once until ReleaseMemory clears bitmapsCreated_.
  if (bitmapsCreated_) return;
  context_.LogText("7750::InitMemory create bitmap objects 1");
  const std::string folder = DebugImageFolder();
  auto create = [this, &folder](int width, int height) {
    OVGHandle handle = 0;
    const int result =
        OVGraphicImageCreate(&handle, width, height, 0, 24, kOVGLayoutBGR, nullptr, folder.c_str());
    if (result != 0) {
      context_.LogTextValue(result, "7750::InitMemory bitmap not created, error =");
      return ImagingHandle{};
    }
    return ImagingHandle(handle, OVGraphicImageFree);
  };
  previewBitmap_ = create(kPreviewWidth, kPreviewHeight);
  // The double-size fast-mode bitmap is made only if it does not exist yet, so it survives
  // ReleaseMemory.
  if (!fastModeBitmap_) fastModeBitmap_ = create(2 * kPreviewWidth, 2 * kPreviewHeight);
  bitmapsCreated_ = true;
}

// Returns 0 on a frame or on suspend, 1 when an idle call skips grabbing, and -1 when the device
// is not ready or the grab fails.
int CCam_7750::_DoGetRawFrame(int& frameStatus, core::Flag& resetRequested, core::Flag&) {
  core::DriverContext& state = context_;
  CreatePreviewBitmaps();
  if (state.SuspendRequested) return 0;

  if (QualityStationMode() && QueryDeviceConnectedPreview()) {
    // The quality-station tool reads where the camera cuts its picture.
    const CutOffRectangle rect = GetCutOffRectangle();
    // Publishes the cut-off as left, top, width and height by subtracting the corners, for example
    // left 100 and right 2600 give width 2500.
    context_.SetSettingText("CutOffRect_Cam_Left", std::to_string(rect.left));
    context_.SetSettingText("CutOffRect_Cam_Top", std::to_string(rect.top));
    context_.SetSettingText("CutOffRect_Cam_Width", std::to_string(rect.right - rect.left));
    context_.SetSettingText("CutOffRect_Cam_Height", std::to_string(rect.bottom - rect.top));
  }

  // The camera lock is held for all device work in this call; only the idle branch releases it
  // early, before its sleep.
  platform::MutexLocker lock(cameraLock_);
  int ready = 0;
  if (!EnsureDeviceReady(ready)) return -1;

  // With nobody watching, every second call grabs nothing.
  idleCounter_ = (idleCounter_ + 1) % 2;
  if (!state.KeepPreviewActive && state.PlayingClientCount == 0 && idleCounter_ == 0) {
    lock.unlock();
    frameStatus = 0;
    resetRequested = false;
    Sleep(200);
    return 1;
  }

  if (!GetPreviewImageFromCamera()) {
    frameStatus = 1;
    // A failed grab gives an audible beep and raises the bad-frame count, and frameStatus 1 tells
    // the caller.
    platform::Beep(1000, 100);
    ++badFrameCounter_;
    context_.LogText("7750::GetPreviewImageFromCamera failed");
    return -1;
  }
  context_.LogText("_DoGetRawFrame GetPreviewImageFromCamera success");
  ++frameCounter_;
  // The auto-off timer is checked after each successful grab, so the laser switches off only while
  // frames are being grabbed.
  CheckAutoLaserOff();

  if (state.CommandFastMode) {
    if (state.SuspendRequested) return 0;
    // Fast mode grabs into the double-size bitmap and scales it into the preview bitmap; landscape
    // models swap sides, for example 1832x1374.
    const bool landscape = IsLandscapeSensorModel(camType_) == 1;
    EnsureBitmap(fastModeBitmap_, landscape ? 2 * kPreviewHeight : 2 * kPreviewWidth,
                 landscape ? 2 * kPreviewWidth : 2 * kPreviewHeight);
    EnsureBitmap(previewBitmap_, landscape ? kPreviewHeight : kPreviewWidth,
                 landscape ? kPreviewWidth : kPreviewHeight);
    // ScaleFastModeBitmap runs only if GetPreviewImage reports success.
    if (GetPreviewImage(previewImage_.get(), fastModeBitmap_.Get())) ScaleFastModeBitmap();
  } else {
    const bool landscape = IsLandscapeSensorModel(camType_) == 1;
    EnsureBitmap(previewBitmap_, landscape ? kPreviewHeight : kPreviewWidth,
                 landscape ? kPreviewWidth : kPreviewHeight);
    context_.MarkTime("01.02 GetPreviewImage postprocess start");
    GetPreviewImage(previewImage_.get(), previewBitmap_.Get());
    context_.MarkTime("01.02 GetPreviewImage postprocess end");
  }
  frameStatus = 0;
  return 0;
}

void CCam_7750::EnsureBitmap(ImagingHandle& bitmap, int width, int height) {
  std::uint16_t w = 0, h = 0;
  // A bitmap of the requested size is kept. Anything else, including a failed size query, is freed
  // and made again.
  if (bitmap && OVGraphicImageGetWidth(bitmap.Get(), &w) == 0 &&
      OVGraphicImageGetHeight(bitmap.Get(), &h) == 0 && w == width && h == height) {
    return;
  }
  bitmap.Reset();
  OVGHandle handle = 0;
  const std::string folder = DebugImageFolder();
  const int result =
      OVGraphicImageCreate(&handle, width, height, 0, 24, kOVGLayoutBGR, nullptr, folder.c_str());
  if (result != 0) {
    context_.LogTextValue(result, "7750::_DoGetRawFrame bitmap not created, error =");
    // On failure the bitmap stays empty after the reset above; only the log records it.
    return;
  }
  bitmap = ImagingHandle(handle, OVGraphicImageFree);
}

bool CCam_7750::GetPreviewImageFromCamera() {
  context_.MarkTime("01.01 GetPreviewImageFromCamera start");
  // Demo mode reports success without touching the device or the image.
  if (context_.DemoMode()) return true;

  context_.LogText("GetPreviewImageFromCamera start");
  // Brightness, arm, laser and LED are brought up to date before every real grab, so wishes take
  // effect at the next frame.
  CamSendBrightness(false, false);
  UpdateArmStatus();
  CamSetLaser();
  CamSetLED();
  // Zoom mode in the quality station skips the grab and still reports success.
  if (QualityStationMode() && context_.GetSettingInt("ZoomModeEnabled", 0) == 1) return true;

  const bool fast = context_.CommandFastMode;
  // Fast mode uses subsampling 2 instead of 4, matching its double-size bitmap.
  device_->SetParam(kParamPreviewSubsampling, fast ? 2 : 4);
  device_->RegisterSet(kRegLensShading,
                       context_.GetSettingInt("LensCorrection", 1) == 1 ? 0x8000 : 0);
  ++previewGrabCounter_;

  context_.LogText("GetPreviewImageFromCamera 1");
  // A null preview image counts as the failure result -1.
  const int result = previewImage_ ? device_->GetPreview(*previewImage_) : -1;
  context_.LogText("GetPreviewImageFromCamera 2");

  const int testPattern = context_.GetSettingInt("TestPattern", 0);
  // Only a successful frame is overwritten with the test value, clamped to 255, so 300 fills with
  // 255.
  if (result == 0 && testPattern >= 1) {
    previewImage_->Fill(static_cast<std::uint8_t>(std::min(testPattern, 255)));
  }
  if (result == 6) {
    // A transfer error: the firmware version shows whether the device still answers.
    context_.LogTextValue(GetFirmwareVersion(),
                          "CCam_7750::_DoGetRawFrame GetVersion after error 6:");
  }
  context_.LogText("GetPreviewImageFromCamera end");
  context_.MarkTime("01.01 GetPreviewImageFromCamera end");
  return result == 0;
}

// The setting is read on each call, so a change applies without recreating the camera.
bool CCam_7750::QualityStationMode() const { return context_.GetSettingInt("VidoraQS", -1) == 1; }

void CCam_7750::CheckPhaseShift() {
  // Counts down from 5 only on the first pass, which grabs one preview, and then decrements each
  // pass. A pass ends the checks by setting 0; a failure asks for reset 1, which does not re-arm
  // the countdown, so at most five checks run.
  if (phaseCheckCountdown_ < 1) return;
  context_.LogText("check phase shift.");
  if (phaseCheckCountdown_ == 5) {
    context_.LogText("check phase shift - get one preview");
    if (auto image = device_->CreateImage()) device_->GetPreview(*image);
  }
  --phaseCheckCountdown_;
  if (Check4ValidTestPattern()) {
    phaseCheckCountdown_ = 0;
    context_.LogText("check phase shift - Testpattern ok");
  } else {
    context_.TraceLog("PerformCameraReset because of failed TestPattern");
    context_.CameraResetRequest = 1;
    context_.LogText("check phase shift - Testpattern failed");
  }
}

bool CCam_7750::Check4ValidTestPattern() {
  // The sensor's solid-colour test pattern with the first colour channel at full scale.
  device_->RegisterSet(12400, 1);
  device_->RegisterSet(12402, 4095);
  device_->RegisterSet(12404, 1);
  device_->RegisterSet(12406, 2);
  device_->RegisterSet(12408, 3);

  constexpr std::size_t kWidth = 3664;
  constexpr std::size_t kHeight = 2748;
  bool valid = true;
  auto image = device_->CreateImage();
  context_.LogTextValue(image ? 0 : -1, "Check4ValidTestPattern - DFImageCreate ");
  if (image) {
    const int got = device_->GetFullFrame(*image);
    context_.LogTextValue(got, "Check4ValidTestPattern - DFImageGet ");
    const std::uint8_t* data = image->Data();
    // A frame that could not be read, or is too short to check, does not fail the check.
    if (got == 0 && data != nullptr && image->Size() >= kWidth * kHeight) {
      for (std::size_t r = 4; r <= 2746 && valid; r += 2) {
        const std::uint8_t* row = data + r * kWidth;
        for (std::size_t c = 3; c <= 3663; c += 2) {
          if (row[c] != 255) {
            valid = false;
            break;
          }
        }
      }
    }
  }
  // Writes 0 to the register enabled above and grabs and discards one preview, whether or not the
  // check passed.
  device_->RegisterSet(12400, 0);
  image.reset();
  if (auto preview = device_->CreateImage()) device_->GetPreview(*preview);
  return valid;
}

bool CCam_7750::PerformCameraReset() {
  core::DriverContext& state = context_;
  const int request = state.CameraResetRequest;
  // Without a request there is nothing to do and the device counts as ready.
  if (request < 1) return true;
  // Request 2 also re-arms the five-pass phase check.
  if (request == 2) phaseCheckCountdown_ = 5;
  context_.LogText("CamReset");
  context_.LogText("PerformCameraReset ResetDevice");
  device_->SetParam(kParamReset, 0);
  // The request is cleared before Init, so a failed Init is not retried on the next frame; the
  // camera is marked unplugged instead.
  state.CameraResetRequest = 0;
  const int init = device_->Init();
  if (init != 0) {
    context_.LogTextValue(init, "Error during DFDeviceInit");
    camStatus_ = eCAM_UNPLUGGED;
    armStatus_ = 1;
    return false;
  }
  // After a reset the camera state is unknown, so laser and LED are forced to be written again.
  laserState_ = 255;
  ledState_ = 255;
  return true;
}

bool CCam_7750::ResetDevice() {
  context_.TraceLog("ResetDevice 1");
  // Switches laser and LED off and resets. The cached laserState_ and ledState_ are not changed,
  // and it always reports true.
  device_->RegisterSet(kRegLaser, 0);
  device_->RegisterSet(kRegLED, 0);
  device_->SetParam(kParamReset, 0);
  context_.TraceLog("ResetDevice 2");
  return true;
}

void CCam_7750::ReleaseMemory() {
  context_.LogText("7750::ReleaseMemory");
  // Acts only after InitMemory; a second call without a new InitMemory does nothing.
  if (memoryFlag_) {
    // The next frame creates the preview bitmap anew.
    bitmapsCreated_ = false;
    memoryFlag_ = false;
  }
}

void CCam_7750::InitMemory() {
  context_.LogText("7750 InitMemory");
  memoryFlag_ = true;
}

// ---- Stream state ----------------------------------------------------------------------

bool CCam_7750::UpdateStreamState(std::int32_t armStatus, core::Flag&, core::Flag&, core::Flag&,
                                  core::Flag& streamRunning) {
  // Live only when connected and the arm reading is 0. The function always returns false.
  const bool live = camStatus_ == eCAM_CONNECTED && armStatus == 0;
  streamRunning = live;
  ApplyStreamState(live);
  return false;
}

void CCam_7750::ApplyStreamState(bool live) {
  // Registers are written only when the state changes.
  if (streamActive_ == live) return;
  streamActive_ = live;
  WriteStreamMode(live);
}

void CCam_7750::WriteStreamMode(bool live) {
  // There is a 50 ms pause before each write. Going off writes two values with another 50 ms
  // between them.
  Sleep(50);
  if (live) {
    device_->RegisterSet(kRegStreamMode, 48);
  } else {
    device_->RegisterSet(kRegStreamMode, 50);
    Sleep(50);
    device_->RegisterSet(kRegStreamMode, 13873);
  }
}

// ---- Laser, LED, arm -------------------------------------------------------------------

void CCam_7750::CamSetLaser() {
  // The wish is read once so the comparison, the register value and the stored state agree.
  const std::int32_t wish = laserWish_;
  // While disconnected nothing is stored, so the wish is written at the next connected grab.
  if (laserState_ == wish || camStatus_ != eCAM_CONNECTED) return;
  // Switching the laser either way clears the auto-off flag and restarts its timer.
  laserAutoOff_ = false;
  lastLaserActivity_ = NowTicks();
  const int result = device_->RegisterSet(kRegLaser, wish == 1 ? 1 : 0);
  laserOn_ = wish == 1;
  context_.LogTextValue(result, wish == 1
                                    ? "7750::CamSetLaser on DFDeviceRegisterSetValue error = "
                                    : "7750::CamSetLaser off DFDeviceRegisterSetValue error = ");
  laserState_ = static_cast<std::uint8_t>(wish);
}

void CCam_7750::CamSetLED() {
  context_.TraceLog("CamSetLED start");
  const std::int32_t wish = ledWish_;
  const std::uint8_t state = ledState_;
  std::string line = wish == 1 ? "LEDWish = TRUE" : "LEDWish = FALSE";
  // A stored 255, the value after connect or reset, is shown as -1.
  line += state == 1 ? " LEDState = TRUE" : state == 0 ? " LEDState = FALSE" : " LEDState = -1";
  // Compares the stored uint8 against the wish, so 255 never matches and forces a write.
  if (state == wish) {
    line += ", nothing to do";
  } else if (camStatus_ == eCAM_CONNECTED) {
    const int result = device_->RegisterSet(kRegLED, wish == 1 ? 1 : 0);
    line += " cam connected, set value " + std::to_string(wish == 1 ? 1 : 0) +
            ", errorcode = " + std::to_string(result);
    ledState_ = static_cast<std::uint8_t>(wish);
  } else {
    line += " cam not connected";
  }
  context_.TraceLog(line);
}

void CCam_7750::RetriggerLaser() {
  std::string event;
  {
    // Timing event 940 spans the retrigger. timingLock_ is released around the register write and
    // taken again to end the event.
    platform::MutexLocker lock(timingLock_);
    event = timing_->BeginEvent(940);
  }
  laserAutoOff_ = false;
  lastLaserActivity_ = NowTicks();
  // Rewrites the laser only when it is wished on. laserState_ is not changed.
  if (laserWish_ == 1) device_->RegisterSet(kRegLaser, 1);
  platform::MutexLocker lock(timingLock_);
  timing_->EndEvent(event, 940);
}

void CCam_7750::CheckAutoLaserOff() {
  const std::int64_t limit =
      static_cast<std::int64_t>(context_.GetSettingInt("AutoLaserOff", 300)) * 1'000'000'000;
  // Fires once per timeout. laserState_ keeps the wish, so CamSetLaser does not switch the laser
  // back on; RetriggerLaser or a changed wish does.
  if (NowTicks() > lastLaserActivity_ + limit && !laserAutoOff_) {
    laserAutoOff_ = true;
    device_->RegisterSet(kRegLaser, 0);
  }
}

bool CCam_7750::UpdateArmStatus() {
  // Forced open by setting or demo mode, the arm status becomes 0 without a register read.
  if (context_.GetSettingInt("cam_arm_always_open", 0) == 1 || context_.DemoMode()) {
    armStatus_ = 0;
    return true;
  }
  std::uint32_t value = 0;
  device_->RegisterGet(kRegArm, value);
  // Only the low 16 bits count, so 0x10000 reads as 0. A failed read leaves value 0, which also
  // counts as 0.
  if ((value & 0xFFFF) != 0) {
    armStatus_ = 1;
    return false;
  }
  armStatus_ = 0;
  return true;
}

// Reports the wish, not what was last written.
int CCam_7750::GetLEDStatus() { return ledWish_ == 1 ? 1 : 0; }
int CCam_7750::IsArmClosed() { return armStatus_; }

// ---- LED board queries -----------------------------------------------------------------

int CCam_7750::IsSixthGeneration() { return GetCustomSettings().EpromCamType > 0 ? 1 : 0; }

i2c_led::LedBoard CCam_7750::BoardAfterPowerQueries() {
  const int light = LightBrightnessSetting();
  auto board =
      i2c_led::MakeLedBoard(GetCustomSettings().EpromCamType,
                            static_cast<std::uint8_t>(light >= 1 ? std::min(light, 255) : 125));
  i2c_led::ExternalPower(*device_, board);
  i2c_led::ExternalPower(*device_, board);
  return board;
}

int CCam_7750::GetExternalPowerStatus() {
  // Cameras whose EPROM type is not positive report 0 without any board traffic.
  if (!IsSixthGeneration()) return 0;
  auto board = BoardAfterPowerQueries();
  return i2c_led::ExternalPower(*device_, board);
}

int CCam_7750::GetFlashSupport() {
  if (!IsSixthGeneration()) return 0;
  auto board = BoardAfterPowerQueries();
  return i2c_led::FlashSupport(*device_, board);
}

std::string CCam_7750::GetTemperatureCase() {
  // Returns an empty string for non-sixth-generation cameras and "0.0" when the read fails. Both
  // temperatures are read each time.
  if (!IsSixthGeneration()) return {};
  int caseRaw = 0, heatRaw = 0;
  if (!i2c_led::ReadTemperatures(*device_, caseRaw, heatRaw)) return "0.0";
  return i2c_led::TemperatureText(caseRaw);
}

std::string CCam_7750::GetTemperatureHeatSink() {
  if (!IsSixthGeneration()) return {};
  int caseRaw = 0, heatRaw = 0;
  if (!i2c_led::ReadTemperatures(*device_, caseRaw, heatRaw)) return "0.0";
  return i2c_led::TemperatureText(heatRaw);
}

// ---- Simple queries --------------------------------------------------------------------

int CCam_7750::GetSerialNumber() { return numericSerial_; }
int CCam_7750::GetProductId() { return productId_; }

void CCam_7750::CameraCommand(int code, int) {
  // Only this command code has an effect; the second argument is never used.
  if (code == 0xC000) RetriggerLaser();
}

void CCam_7750::GetLastConnectedSerialNumber(std::int32_t& serial) {
  serial = lastConnectedSerial_;
}
void CCam_7750::GetLastConnectedSerialNumberString(std::string& serial) {
  platform::MutexLocker lock(stateLock_);
  serial = lastConnectedSerialText_;
}
void CCam_7750::GetLastConnectedFirmware(std::int32_t& firmware) {
  firmware = lastConnectedFirmware_;
}

int CCam_7750::GetSleepInterval() {
  const int interval = sleepInterval_;
  // Fast mode halves the interval with integer division, so 101 becomes 50.
  return context_.CommandFastMode ? interval / 2 : interval;
}

int CCam_7750::SetSleepInterval(int interval) {
  sleepInterval_ = interval;
  // Also stored as a setting; always returns 0.
  context_.SetSettingInt("SleepInterval", interval);
  return 0;
}

void CCam_7750::SetBarcodeConfiguration(const std::string& text) {
  platform::MutexLocker lock(stateLock_);
  barcodeConfiguration_ = text;
}

std::string CCam_7750::BarcodeConfiguration() {
  platform::MutexLocker lock(stateLock_);
  return barcodeConfiguration_;
}

void CCam_7750::GetBarcodeResult(std::string& text) {
  platform::MutexLocker lock(stateLock_);
  // Taking the result clears it, so each barcode is returned once and a second call yields an
  // empty string.
  text = std::move(lastBarcode_);
  lastBarcode_.clear();
}

void CCam_7750::StoreBarcodeResult(std::string text) {
  platform::MutexLocker lock(stateLock_);
  lastBarcode_ = std::move(text);
}

void CCam_7750::SetCurrentUserSID(const std::string& sid) {
  {
    // The two locks are taken one after the other, never nested.
    platform::MutexLocker lock(stateLock_);
    userSid_ = sid;
  }
  platform::MutexLocker lock(timingLock_);
  timing_->SetUserSid(sid);
}

CustomSettings CCam_7750::GetCustomSettings() const {
  platform::MutexLocker lock(stateLock_);
  return custom_;
}

void CCam_7750::SetCustomSettings(const CustomSettings& settings) {
  platform::MutexLocker lock(stateLock_);
  custom_ = settings;
}

std::array<std::uint8_t, 5> CCam_7750::CalibrationBytes() const {
  // Order is red, green, blue, green2, gray, as filled in the constructor.
  return {calibration_[0], calibration_[1], calibration_[2], calibration_[3], calibration_[4]};
}

// ---- Brightness ---------------------------------------------------------------------------

bool CCam_7750::NewBrightnessMode() const {
  // On by default; any nonzero value selects the new mode.
  return context_.GetSettingInt("NewBrightness", 1) != 0;
}

int CCam_7750::GetBrightness() {
  // New mode reports the shared target; old mode reports the local step.
  return NewBrightnessMode() ? context_.BrightnessTarget.load() : brightnessStep_.load();
}

void CCam_7750::SetBrightness(int step) {
  if (NewBrightnessMode()) {
    // The default step is written first and then replaced unless step is 65536, so 65536 selects
    // the default.
    context_.BrightnessTarget = brightness::kDefaultStep;
    if (step != 65536) context_.BrightnessTarget = step;
  } else {
    brightnessStep_ = step;
  }
}

void CCam_7750::CamSendBrightness(bool force, bool halveExposure) {
  const int step = brightnessStep_;
  // Skips the write when this step was already sent, unless forced.
  if (!force && brightnessSent_ == step) return;
  context_.LogText("7750::CamSendBrightness start");
  const auto start = std::chrono::steady_clock::now();
  const int primeLight = GetCustomSettings().PrimeLight;
  const bool newMode = NewBrightnessMode();
  // The gain and exposure writes are wrapped in begin and end registers.
  const int r1 = device_->RegisterSet(kRegUpdateBegin, 0);

  int gain = -1;
  if (newMode) {
    gain = brightness::NewModeGain(primeLight);
  } else if (OVGraphicGainGetValue(&gain, camType_, 0, step) != 0) {
    gain = -1;
  } else if (primeLight > 0) {
    gain += 0x1000;
  }
  context_.LogTextValue(step, "7750::CamSendBrightness CurrentBrightness:");
  context_.LogTextValue(gain, "7750::CamSendBrightness Gain:");
  const int r2 = device_->RegisterSet(kRegGain, gain);
  lastGain_ = gain;

  int exposure = -1;
  if (newMode) {
    exposure = brightness::NewModeExposure(powerFrequency_, step, primeLight);
    // Halving applies only in new mode, with integer division, so 3001 becomes 1500.
    if (halveExposure) exposure /= 2;
  } else if (OVGraphicBrightnessGetValue2(&exposure, camType_, powerFrequency_, 0, step) != 0) {
    exposure = -1;
  }
  lastExposure_ = exposure;
  lastStep_ = step;
  context_.LogTextValue(exposure, "7750::CamSendBrightness ExposureTime:");
  context_.LogText("7750::CamSendBrightness - RegisterSetValue_ExposureTime");
  const int r3 = device_->RegisterSet(kRegExposure, exposure);

  context_.LogText("7750::CamSendBrightness - before RegisterUpdateEnd");
  const int r4 = device_->RegisterSet(kRegUpdateEnd, 0);
  context_.LogText("7750::CamSendBrightness - after RegisterUpdateEnd");
  brightnessSent_ = step;
  // The four write results are logged only when the sequence took longer than one second.
  if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1000)) {
    context_.LogText("long time during CamSendBrightness");
    context_.LogTextValue(r1, "r1 =");
    context_.LogTextValue(r2, "r2 =");
    context_.LogTextValue(r3, "r3 =");
    context_.LogTextValue(r4, "r4 =");
  }
}

int CCam_7750::WhitePointLoopStep(int whitePoint) {
  // While holding off, each call only counts down and reports 0.
  if (holdOff_ > 0) {
    --holdOff_;
    return 0;
  }
  const brightness::StepChange change = brightness::WhitePointStep(whitePoint);
  brightnessStep_ = brightness::ApplyStepChange(brightnessStep_, change.change);
  return change.changing ? -1 : 0;
}

bool CCam_7750::AdaptBrightness(cv::Mat& raw, bool preview) {
  // Applies only in old brightness mode, to landscape sensor models with prime light.
  if (NewBrightnessMode() || !IsLandscapeSensorModel(camType_) ||
      GetCustomSettings().PrimeLight <= 0) {
    return false;
  }
  const auto values =
      brightness::ReadAdaptationFile(platform::ServiceDataDir() / "brightness_adaption.txt", {4});
  if (!values || (*values)[0] <= 0) return false;
  const double boost = preview ? (*values)[1] : (*values)[2];
  // The scale is (boost/100 + 1) times brightness/27: boost 20 at brightness 27 gives 1.2.
  // convertTo with -1 keeps the matrix type.
  raw.convertTo(raw, -1, (boost / 100.0 + 1.0) * GetBrightness() / 27.0);
  return true;
}

int CCam_7750::SetFlashBrightness(int index, int value) {
  platform::MutexLocker lock(stateLock_);
  // Indexes 0..26 are written into table pair 0 only. Other indexes are silently ignored, and the
  // value is cut to 16 bits.
  if (index >= 0 && index <= 26) flashTables_[0].exposure[index] = static_cast<std::int16_t>(value);
  return 0;
}

int CCam_7750::SetFlashGain(int index, int value) {
  platform::MutexLocker lock(stateLock_);
  if (index >= 0 && index <= 26) flashTables_[0].gain[index] = static_cast<std::int16_t>(value);
  return 0;
}

brightness::FlashTables CCam_7750::FlashTable(int pair) const {
  platform::MutexLocker lock(stateLock_);
  // Pair 0 selects table 0, and any other value selects table 1, returned as a copy.
  return flashTables_.at(pair == 0 ? 0 : 1);
}

void CCam_7750::GetBrightnessInformation(std::string& text) {
  config::JsonParameterSet information("{}");
  for (const char* name : {"Brightness_Preview_Factor", "Brightness_Snapshot_Factor"}) {
    // A missing setting is written as 0.
    information.SetInt(name, context_.GetSettingInt(name, 0));
  }
  information.Serialize(text);
}

void CCam_7750::LoadLensCorrection(std::int32_t numericSerial) {
  lens_.Load(numericSerial, platform::LensCorrectionDir());
}

bool CCam_7750::IsLensCorrectionImageSet() { return lens_.IsSet(); }

std::string CCam_7750::DebugImageFolder() const {
  platform::MutexLocker lock(stateLock_);
  return debugImageFolder_;
}

void* CCam_7750::AutoCropInfo() const {
  // Returns nullptr when the section could not be created.
  return autoCropSection_ ? autoCropSection_->Data() : nullptr;
}

std::string CCam_7750::BeginTimingEvent(int code) {
  platform::MutexLocker lock(timingLock_);
  return timing_->BeginEvent(code);
}

void CCam_7750::EndTimingEvent(const std::string& id, int code) {
  platform::MutexLocker lock(timingLock_);
  timing_->EndEvent(id, code);
}

i2c_led::LedBoard CCam_7750::FlashController(std::uint8_t standbyBrightness) {
  // The type is read before stateLock_ is taken, because GetCustomSettings takes that lock itself.
  const std::int16_t kind = GetCustomSettings().EpromCamType;
  platform::MutexLocker lock(stateLock_);
  // Created once. Later standby brightness values are ignored until an unplug in _GetCamStatus or
  // ResetConnectionState drops the board.
  if (!flashController_) flashController_ = i2c_led::MakeLedBoard(kind, standbyBrightness);
  return *flashController_;
}

void CCam_7750::ResetConnectionState() {
  camStatus_ = eCAM_UNPLUGGED;
  armStatus_ = 1;
  // Clearing streamActive_ makes the next ApplyStreamState write the stream mode again.
  streamActive_ = false;
  brightnessSent_ = -1;
  laserState_ = 255;
  ledState_ = 255;
  platform::MutexLocker lock(stateLock_);
  flashController_.reset();
}

bool CCam_7750::HasFlashController() const {
  platform::MutexLocker lock(stateLock_);
  return flashController_.has_value();
}

}  // namespace camera
