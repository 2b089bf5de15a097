// The device library's calls, results, blocks, faults and register effects.
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "SimTestSupport.h"
#include "dfpd/dfpd.h"

namespace dfpd {
namespace {

// A default-constructed Document supplies the paper colour when none is given.
Document Sheet(double w, double h, Bgr paper = Document{}.paper) {
  Document d;
  d.kind = DocumentKind::kBlank;
  d.widthMm = w;
  d.heightMm = h;
  d.paper = paper;
  return d;
}

// Tests change state_ and call Update to save it again. The open handles pick up the change on
// their next call, as the unplug and plugCount checks show. Open is kept out of SetUp so that
// calls made before initialisation can be tested.
class DeviceTest : public test::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    // Scene noise is off from the first Save onward, so level and difference thresholds are not
    // blurred by noise.
    state_.scene.noise = 0;
    Save(state_);
    ASSERT_EQ(DFDeviceCreate(&dev_), DF_OK);
    ASSERT_EQ(DFImageCreate(&image_), DF_OK);
  }
  // The image handle is freed before the device handle, and both are freed before the base class
  // tears down.
  void TearDown() override {
    DFImageFree(image_);
    DFDeviceFree(dev_);
    TempRoot::TearDown();
  }
  void Update() { Save(state_); }
  // ASSERT inside a void helper returns only from the helper, not from the test, so a failed Open
  // lets the test go on.
  void Open() {
    ASSERT_EQ(DFDeviceSetParam(dev_, DF_PARAM_INIT_MODE, 0), DF_OK);
    ASSERT_EQ(DFDeviceInit(dev_), DF_OK);
  }
  // A grab copied out of the image object; empty on failure.
  cv::Mat Grab(bool full, int* result = nullptr) {
    // The result is stored before the early return, so callers can check error codes even though
    // they receive an empty Mat.
    const int r = full ? DFDeviceImageGet(dev_, image_) : DFDeviceImageGetPreview(dev_, image_);
    if (result != nullptr) *result = r;
    if (r != DF_OK) return {};
    uint8_t* data = nullptr;
    uint32_t size = 0, w = 0, h = 0;
    EXPECT_EQ(DFImageGetBuffer(image_, &data, &size), DF_OK);
    EXPECT_EQ(DFImageGetWidth(image_, &w), DF_OK);
    EXPECT_EQ(DFImageGetHeight(image_, &h), DF_OK);
    // One byte per pixel: the raw frame is a single-channel mosaic, which is why other tests
    // demosaic it with BayerGB2BGR.
    EXPECT_EQ(size, w * h);
    return cv::Mat(static_cast<int>(h), static_cast<int>(w), CV_8UC1, data).clone();
  }
  void Write(uint16_t reg, uint32_t value) {
    ASSERT_EQ(DFDeviceRegisterSetValue(dev_, reg, value), DF_OK);
  }
  // Exposure and gain the way the service writes them.
  void SetBrightness(uint32_t exposure, uint32_t gain) {
    // Gain and exposure are written between writes of 0 to 65249 and 65250. ArtifactTest and the
    // readout-window test use the same bracket.
    Write(65249, 0);
    Write(65333, gain);
    Write(65024, exposure);
    Write(65250, 0);
  }
  // Mean of the green sites in the middle of the preview, on a frame that shows the settings.
  double PreviewLevel() {
    // The window steps by 2 from even rows and columns: 44 rows by 58 columns, so 2552 samples
    // centred near (458, 344), the middle of a 916x687 preview.
    Grab(false);
    cv::Mat p = Grab(false);
    double sum = 0;
    int n = 0;
    for (int y = 300; y < 388; y += 2) {
      for (int x = 400; x < 516; x += 2) sum += p.at<uint8_t>(y, x), ++n;
    }
    return sum / n;
  }
  SimState state_;
  DFDeviceHandle dev_ = nullptr;
  DFImageHandle image_ = nullptr;
};

TEST_F(DeviceTest, LifecycleCallsAndHandles) {
  uint32_t type = 0;
  EXPECT_EQ(DFDeviceGetType(dev_, &type), DF_OK);
  EXPECT_EQ(type, 0xF1020101u);
  EXPECT_EQ(DFDeviceIsInitialized(dev_), DF_ERR_NOT_INITIALIZED);
  Open();
  EXPECT_EQ(DFDeviceIsInitialized(dev_), DF_OK);
  int32_t a = -1, b = -1, c = -1, d = -1;
  EXPECT_EQ(DFDeviceGetVersion(dev_, &a, &b, &c, &d), DF_OK);
  // The four version parts are checked only through this weighted sum.
  EXPECT_EQ(a * 1000 + b * 100 + c * 10 + d, 1500);

  // Stale and null handles are refused, never dereferenced.
  DFDeviceHandle other = nullptr;
  ASSERT_EQ(DFDeviceCreate(&other), DF_OK);
  EXPECT_EQ(DFDeviceFree(other), DF_OK);
  // A second free of the same handle is refused, and so is any later call on it.
  EXPECT_EQ(DFDeviceFree(other), DF_ERR_INVALID_HANDLE);
  EXPECT_EQ(DFDeviceInit(other), DF_ERR_INVALID_HANDLE);
  EXPECT_EQ(DFDeviceGetType(nullptr, &type), DF_ERR_INVALID_HANDLE);
  EXPECT_EQ(DFDeviceCreate(nullptr), DF_ERR_INVALID_ARGUMENT);
  DFImageHandle img = nullptr;
  ASSERT_EQ(DFImageCreate(&img), DF_OK);
  // data and size are preset to non-empty values, so the test proves the call overwrites them with
  // nullptr and 0 when no frame exists yet.
  uint8_t* data = reinterpret_cast<uint8_t*>(1);
  uint32_t size = 7;
  EXPECT_EQ(DFImageGetBuffer(img, &data, &size), DF_OK);  // no frame yet
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(DFImageFree(img), DF_OK);
  EXPECT_EQ(DFImageGetBuffer(img, &data, &size), DF_ERR_INVALID_HANDLE);
  // A freed image handle is refused even when the device handle is valid.
  EXPECT_EQ(DFDeviceImageGetPreview(dev_, img), DF_ERR_INVALID_HANDLE);
}

TEST_F(DeviceTest, UnpluggedAndReplugged) {
  Open();
  EXPECT_EQ(DFDeviceIsPresent(), 1);
  state_.plugged = false;
  Update();
  uint32_t type = 0;
  EXPECT_EQ(DFDeviceIsPresent(), 0);
  EXPECT_EQ(DFDeviceGetType(dev_, &type), DF_ERR_NO_DEVICE);
  EXPECT_EQ(DFDeviceInit(dev_), DF_ERR_NO_DEVICE);
  EXPECT_NE(DFDeviceIsInitialized(dev_), DF_OK);
  int r = 0;
  Grab(false, &r);
  EXPECT_EQ(r, DF_ERR_NO_DEVICE);

  state_.plugged = true;
  // plugCount changes on every replug. At the end, the count alone changes while plugged stays
  // true, and that is enough to drop initialisation.
  state_.plugCount++;
  Update();
  EXPECT_EQ(DFDeviceIsPresent(), 1);
  EXPECT_EQ(DFDeviceIsInitialized(dev_), DF_ERR_NOT_INITIALIZED);  // needs a new init
  Open();
  EXPECT_EQ(DFDeviceIsInitialized(dev_), DF_OK);

  // Unplugged and plugged again between two calls is still noticed.
  state_.plugCount++;
  Update();
  EXPECT_EQ(DFDeviceIsInitialized(dev_), DF_ERR_NOT_INITIALIZED);
}

TEST_F(DeviceTest, SmallBlockDeviceTypeNeedsTheTransferParameter) {
  // This device type reports 0xF1020102 instead of 0xF1020101. Its previews fail with
  // DF_ERR_TRANSFER until DF_PARAM_TRANSFER_BLOCKSIZE is set.
  state_.deviceType = DF_DEVICE_TYPE_SMALL_BLOCKS;
  Update();
  uint32_t type = 0;
  ASSERT_EQ(DFDeviceGetType(dev_, &type), DF_OK);
  EXPECT_EQ(type, 0xF1020102u);
  Open();
  int r = 0;
  Grab(false, &r);
  EXPECT_EQ(r, DF_ERR_TRANSFER);
  ASSERT_EQ(DFDeviceSetParam(dev_, DF_PARAM_TRANSFER_BLOCKSIZE, 1), DF_OK);
  EXPECT_EQ(Grab(false).size(), cv::Size(916, 687));
}

TEST_F(DeviceTest, ImageSizesAndSubsampling) {
  Open();
  EXPECT_EQ(Grab(false).size(), cv::Size(916, 687));
  EXPECT_EQ(Grab(true).size(), cv::Size(3664, 2748));
  // Preview size is the full frame divided by the subsampling factor: 3664/2 by 2748/2 gives
  // 1832x1374, and 3664/4 by 2748/4 gives the default 916x687. A factor of 3 and the unknown
  // parameter 77 are refused.
  ASSERT_EQ(DFDeviceSetParam(dev_, DF_PARAM_SUBSAMPLING, 2), DF_OK);
  EXPECT_EQ(Grab(false).size(), cv::Size(1832, 1374));
  EXPECT_EQ(DFDeviceSetParam(dev_, DF_PARAM_SUBSAMPLING, 3), DF_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(DFDeviceSetParam(dev_, 77, 0), DF_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(DFDeviceSetParam(dev_, DF_PARAM_SUBSAMPLING, 4), DF_OK);
  EXPECT_EQ(Grab(false).size(), cv::Size(916, 687));
}

TEST_F(DeviceTest, InjectedFaults) {
  struct Case {
    const char* name;
    void (*set)(SimFaults&);
    int init, preview, full, i2c;
  };
  // The first case shows the injected initResult comes back from DFDeviceInit unchanged.
  const Case cases[] = {
      {"init fails with 1", [](SimFaults& f) { f.initFails = true, f.initResult = 1; }, 1, 0, 0, 0},
      {"init fails", [](SimFaults& f) { f.initFails = true; }, DF_ERR_INIT_FAILED, 0, 0, 0},
      {"preview error 6", [](SimFaults& f) { f.previewError6 = true; }, 0, DF_ERR_TRANSFER, 0, 0},
      {"full frame fails", [](SimFaults& f) { f.getImageFails = true; }, 0, 0, DF_ERR_IO, 0},
      {"i2c fails", [](SimFaults& f) { f.i2cFails = true; }, 0, 0, 0, DF_ERR_IO},
  };
  // Camera type 1 has the I2C board at 0x50, so a read with no injected error returns DF_OK. The
  // default type answers a board write with a positive code.
  state_.custom.cameraType = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from cleared faults and a fresh Open. The fault is then saved afterwards,
    // so it acts only on the calls that follow.
    state_.faults = SimFaults{};
    Update();
    Open();
    c.set(state_.faults);
    Update();
    EXPECT_EQ(DFDeviceInit(dev_), c.init);
    if (c.init != 0) {
      EXPECT_NE(DFDeviceIsInitialized(dev_), DF_OK);
      continue;
    }
    int r = -1;
    Grab(false, &r);
    EXPECT_EQ(r, c.preview);
    Grab(true, &r);
    EXPECT_EQ(r, c.full);
    uint8_t status[64];
    const int i2c = DFDeviceReadFromI2C(dev_, 0x50, 0, status, 64);
    EXPECT_EQ(i2c, c.i2c);
  }
}

TEST_F(DeviceTest, SlowFaultDelaysGrabs) {
  state_.faults.slowMs = 200;
  Update();
  Open();
  const auto start = std::chrono::steady_clock::now();
  Grab(false);
  // The check allows a 5 ms margin under the 200 ms delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(195));
}

// Each block read is called first with a null buffer and capacity 0 to learn the length. A buffer
// smaller than that length gets DF_ERR_BUFFER_TOO_SMALL. Before Open, the call is refused
// outright.
TEST_F(DeviceTest, BlocksFollowTheTwoCallPattern) {
  state_.serial = "OV_72G_1509_0123";
  state_.user = {100, 120, 2500, 3400};
  state_.custom.lensVersion = 2;
  state_.custom.corners = {149, 104, -178, 141, 153, -120, -182, -137};
  state_.custom.cameraType = 3;
  state_.custom.primeLight = 1;
  state_.custom.spare = 2.5;
  Update();
  uint32_t length = 0;
  EXPECT_EQ(DFDeviceSerialNumberRead(dev_, nullptr, &length, 0), DF_ERR_NOT_INITIALIZED);
  Open();

  ASSERT_EQ(DFDeviceSerialNumberRead(dev_, nullptr, &length, 0), DF_OK);
  ASSERT_EQ(length, 16u);
  std::vector<uint8_t> small(8);
  EXPECT_EQ(DFDeviceSerialNumberRead(dev_, small.data(), &length, 8), DF_ERR_BUFFER_TOO_SMALL);
  std::vector<uint8_t> serial(length);
  ASSERT_EQ(DFDeviceSerialNumberRead(dev_, serial.data(), &length, length), DF_OK);
  EXPECT_EQ(std::string(serial.begin(), serial.end()), "OV_72G_1509_0123");

  ASSERT_EQ(DFDeviceUserSettingsRead(dev_, nullptr, &length, 0), DF_OK);
  ASSERT_GE(length, 8u);
  std::vector<uint8_t> user(length);
  ASSERT_EQ(DFDeviceUserSettingsRead(dev_, user.data(), &length, length), DF_OK);
  // Little-endian: the bytes {0xC4, 0x09} give 0x09C4 = 2500.
  auto le16 = [](const uint8_t* p) { return static_cast<int>(p[0] | (p[1] << 8)); };
  EXPECT_EQ(le16(&user[0]), 100);
  EXPECT_EQ(le16(&user[2]), 120);
  EXPECT_EQ(le16(&user[4]), 2500);
  EXPECT_EQ(le16(&user[6]), 3400);

  ASSERT_EQ(DFDeviceCustomSettingsRead(dev_, nullptr, &length, 0), DF_OK);
  // The 30 bytes are laid out as: 1 byte, lensVersion (2), eight corners (16), cameraType (2),
  // primeLight (1) and spare as a double (8).
  ASSERT_EQ(length, 30u);
  std::vector<uint8_t> custom(length);
  ASSERT_EQ(DFDeviceCustomSettingsRead(dev_, custom.data(), &length, length), DF_OK);
  EXPECT_EQ(custom[0], 1);
  EXPECT_EQ(le16(&custom[1]), 2);
  const int corners[8] = {149, 104, -178, 141, 153, -120, -182, -137};
  // The cast restores the sign: 0xFF4E reads as 65358 and becomes -178.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<int16_t>(le16(&custom[3 + 2 * i])), corners[i]);
  EXPECT_EQ(le16(&custom[19]), 3);
  EXPECT_EQ(custom[21], 1);
  double spare = 0;
  // The 8 bytes are copied in host order. An exact comparison is fine because 2.5 is exactly
  // representable as a double.
  std::memcpy(&spare, &custom[22], 8);
  EXPECT_EQ(spare, 2.5);
}

TEST_F(DeviceTest, RegistersAndArm) {
  uint32_t value = 0;
  EXPECT_EQ(DFDeviceRegisterGetValue(dev_, 65024, &value), DF_ERR_NOT_INITIALIZED);
  Open();
  Write(12345, 0x1ABCD);
  ASSERT_EQ(DFDeviceRegisterGetValue(dev_, 12345, &value), DF_OK);
  // Only the low 16 bits of the write are kept.
  EXPECT_EQ(value, 0xABCDu);  // 16-bit registers
  ASSERT_EQ(DFDeviceRegisterGetValue(dev_, 65440, &value), DF_OK);
  EXPECT_EQ(value & 0xFFFF, 0u);  // open
  state_.armClosed = true;
  Update();
  ASSERT_EQ(DFDeviceRegisterGetValue(dev_, 65440, &value), DF_OK);
  EXPECT_NE(value & 0xFFFF, 0u);
  // With the arm folded the lens sees nothing.
  EXPECT_LT(PreviewLevel(), 5.0);
}

// Each step up in exposure or gain must raise the level by more than 3. The 14208 and 65442 values
// match the lit, corrected setup used in LightsAndShading.
TEST_F(DeviceTest, BrightnessRisesWithExposureAndGainAndSaturates) {
  state_.scene.documents = {Sheet(300, 400)};
  Update();
  Open();
  Write(14208, 0x8000);
  Write(65442, 1);
  double last = -1;
  for (uint32_t exposure : {100u, 400u, 800u, 1300u, 2000u}) {
    SetBrightness(exposure, 0x1040);
    const double level = PreviewLevel();
    EXPECT_GT(level, last + 3) << "exposure " << exposure;
    last = level;
  }
  last = -1;
  for (uint32_t gain : {0x1020u, 0x1040u, 0x1060u, 0x1840u, 0x2840u}) {
    SetBrightness(800, gain);
    const double level = PreviewLevel();
    EXPECT_GT(level, last + 3) << "gain " << std::hex << gain;
    last = level;
  }
  // At step 13 a white page sits in the brightness loop's comfortable range.
  SetBrightness(1300, 0x1040);
  const double normal = PreviewLevel();
  EXPECT_GT(normal, 70);
  EXPECT_LT(normal, 130);
  // At exposure 6000 and gain 0x2860, every sampled site must read exactly 255.
  SetBrightness(6000, 0x2860);
  EXPECT_EQ(PreviewLevel(), 255.0);
}

TEST_F(DeviceTest, LightsAndShading) {
  state_.scene.documents = {Sheet(600, 600)};
  // With gradient 0 the sheet is lit evenly, so any corner-to-centre difference comes from the
  // sensor.
  state_.scene.gradient = 0;
  Update();
  Open();
  SetBrightness(1300, 0x1040);
  Write(14208, 0x8000);
  Write(65442, 0);
  const double dark = PreviewLevel();
  Write(65442, 1);
  const double lit = PreviewLevel();
  EXPECT_GT(lit, dark * 1.5);

  // Corner against centre: the sensor's shading correction evens the light out.
  auto ratio = [&] {
    cv::Mat p = Grab(false);
    // Both 40x40 boxes are compared: one at the corner (4, 4), and one at (438, 323), which covers
    // the preview centre at (458, 343).
    return cv::mean(p(cv::Rect(4, 4, 40, 40)))[0] / cv::mean(p(cv::Rect(438, 323, 40, 40)))[0];
  };
  Write(14208, 0);
  const double vignetted = ratio();
  Write(14208, 0x8000);
  const double corrected = ratio();
  EXPECT_LT(vignetted, corrected - 0.15);
}

TEST_F(DeviceTest, TestPatternReadsAsTheServiceChecksIt) {
  Open();
  Write(12400, 1);
  Write(12402, 4095);
  Write(12404, 1);
  Write(12406, 2);
  Write(12408, 3);
  cv::Mat full = Grab(true);
  ASSERT_EQ(full.size(), cv::Size(3664, 2748));
  bool valid = true;
  // Every odd column of every even row from 4 to 2746 must read 255, while (4, 4) and (5, 3) must
  // read 0.
  for (int r = 4; r <= 2746 && valid; r += 2) {
    for (int c = 3; c <= 3663; c += 2) valid = valid && full.at<uint8_t>(r, c) == 255;
  }
  EXPECT_TRUE(valid);
  EXPECT_EQ(full.at<uint8_t>(4, 4), 0);  // green in the red row
  EXPECT_EQ(full.at<uint8_t>(5, 3), 0);  // green in the blue row
  Write(12400, 0);
  full = Grab(true);
  // (100, 101) is an even row and odd column, a site the pattern sets to 255, so any other value
  // shows the pattern is off.
  EXPECT_NE(full.at<uint8_t>(100, 101), 255);  // the scene again
}

TEST_F(DeviceTest, PagesKeepTheirColours) {
  Open();
  SetBrightness(1300, 0x1040);
  Write(65442, 1);
  const Bgr red{40, 40, 210}, blue{210, 60, 40}, green{50, 200, 60};
  for (const Bgr& paper : {red, blue, green}) {
    state_.scene.documents = {Sheet(200, 250, paper)};
    Update();
    cv::Mat bgr;
    // The first grab is thrown away so that the measured frame shows the newly saved sheet.
    Grab(false);
    cv::cvtColor(Grab(false), bgr, cv::COLOR_BayerGB2BGR);
    const cv::Scalar m = cv::mean(bgr(cv::Rect(400, 300, 116, 88)));
    // This picks the index of the largest paper channel. For red {40, 40, 210}, 40 > 40 fails and
    // 40 > 210 fails, so the result is 2.
    const int strongest =
        paper[0] > paper[1] ? (paper[0] > paper[2] ? 0 : 2) : (paper[1] > paper[2] ? 1 : 2);
    for (int c = 0; c < 3; ++c) {
      if (c != strongest) {
        EXPECT_GT(m[strongest], m[c] * 1.5) << "channel " << c;
      }
    }
  }
}

TEST_F(DeviceTest, LaserMarkAppears) {
  Open();
  SetBrightness(1300, 0x1040);
  auto redPixels = [&] {
    cv::Mat bgr;
    cv::cvtColor(Grab(false), bgr, cv::COLOR_BayerGB2BGR);
    int n = 0;
    for (int y = 0; y < bgr.rows; ++y) {
      for (int x = 0; x < bgr.cols; ++x) {
        const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
        // A pixel counts when its red is over twice both green and blue and above 60.
        n += p[2] > 2 * p[1] && p[2] > 2 * p[0] && p[2] > 60;
      }
    }
    return n;
  };
  Write(65441, 0);
  EXPECT_LT(redPixels(), 20);
  Write(65441, 1);
  EXPECT_GT(redPixels(), 200);
}

TEST_F(DeviceTest, LedBoardStatusTemperaturesAndFlash) {
  Open();
  uint8_t cmd[2] = {0x39, 125};
  // A positive return, not DF_OK, is expected because the default camera type has no board.
  EXPECT_GT(DFDeviceWriteI2C(dev_, 0x50, 0, cmd, 2), 0);  // no board on this camera

  state_.custom.cameraType = 1;
  state_.board.value18 = 7;
  state_.board.value82 = 9;
  state_.board.caseRaw = 233;
  state_.board.heatSinkRaw = 0x0123;
  state_.scene.documents = {Sheet(300, 400)};
  Update();
  uint8_t status[64] = {};
  ASSERT_EQ(DFDeviceReadFromI2C(dev_, 0x50, 0, status, 64), DF_OK);
  EXPECT_EQ(status[5], 1);   // 16: flash ready
  EXPECT_EQ(status[6], 7);   // 18
  EXPECT_EQ(status[9], 1);   // 81: flash supported
  EXPECT_EQ(status[14], 9);  // 82
  EXPECT_EQ(status[15], 1);  // 114: external power
  uint8_t temps[20] = {};
  ASSERT_EQ(DFDeviceReadFromI2C(dev_, 0x50, 0, temps, 20), DF_OK);
  // The temperature bytes are big-endian, unlike the little-endian settings blocks.
  const int caseRaw = (temps[10] << 8) | temps[11];
  EXPECT_EQ(caseRaw, 233);
  EXPECT_NEAR((caseRaw - 233) * 0.28470589132869945 + 26.8, 26.8, 1e-9);
  EXPECT_EQ((temps[12] << 8) | temps[13], 0x0123);
  // Another address gets a positive code, while a nonzero register is refused as an invalid
  // argument.
  EXPECT_GT(DFDeviceReadFromI2C(dev_, 0x51, 0, temps, 20), 0);
  EXPECT_EQ(DFDeviceReadFromI2C(dev_, 0x50, 1, temps, 20), DF_ERR_INVALID_ARGUMENT);

  // Light levels add light.
  SetBrightness(1300, 0x1040);
  Write(14208, 0x8000);
  const double before = PreviewLevel();
  // Both writes carry 200, and together they must lift the preview level by more than 10.
  cmd[0] = 0x39, cmd[1] = 200;
  ASSERT_EQ(DFDeviceWriteI2C(dev_, 0x50, 0, cmd, 2), DF_OK);
  cmd[0] = 0x40;
  ASSERT_EQ(DFDeviceWriteI2C(dev_, 0x50, 0, cmd, 2), DF_OK);
  EXPECT_GT(PreviewLevel(), before + 10);

  // The flash lights the next full frame only.
  auto centre = [](const cv::Mat& f) { return cv::mean(f(cv::Rect(1700, 1300, 200, 150)))[0]; };
  const double plain = centre(Grab(true));
  const uint8_t flash[2] = {0x31, 0x3E};
  ASSERT_EQ(DFDeviceWriteI2C(dev_, 0x50, 0, flash, 2), DF_OK);
  // The flash is consumed by the full frame alone. The next full frame is back within 5% of the
  // unlit one.
  Grab(false);  // a preview in between does not use it up
  const double lit = centre(Grab(true));
  EXPECT_GT(lit, plain * 1.5);
  EXPECT_NEAR(centre(Grab(true)), plain, plain * 0.05);
}

TEST_F(DeviceTest, ReadoutWindowMovesAndSizesTheFrame) {
  Open();
  cv::Mat standard = Grab(true);
  Write(65249, 0);
  Write(65251, 312);
  Write(65253, 2000);
  Write(65250, 0);
  // The discarded preview comes after the window writes, so the full grab follows a grab with them
  // in effect.
  Grab(false);
  cv::Mat moved = Grab(true);
  ASSERT_EQ(moved.size(), cv::Size(2000, 2748));
  // The same desk, 200 columns further right on the sensor.
  const double diff = cv::norm(moved(cv::Rect(0, 500, 1500, 800)),
                               standard(cv::Rect(200, 500, 1500, 800)), cv::NORM_L1) /
                      (1500.0 * 800.0);
  EXPECT_LT(diff, 1.0);
  const double unshifted = cv::norm(moved(cv::Rect(0, 500, 1500, 800)),
                                    standard(cv::Rect(0, 500, 1500, 800)), cv::NORM_L1) /
                           (1500.0 * 800.0);
  EXPECT_GT(unshifted, diff + 1.0);
}

TEST_F(DeviceTest, IndicatorIsRecordedAndTheStateFileIsReread) {
  Open();
  Write(65457, 50);
  Write(65457, 13873);
  std::ifstream in(SimDevicePath());
  // With exceptions off, a parse failure yields a discarded value instead of throwing.
  const nlohmann::json status = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(status.is_discarded());
  EXPECT_EQ(status["indicator"], 13873);
  // Each indicator write is recorded in order, and the last one is also kept as the current value.
  EXPECT_EQ(status["indicator_history"], nlohmann::json::array({50, 13873}));

  const cv::Mat before = Grab(false);
  state_.scene.documents.clear();
  Update();
  const cv::Mat after = Grab(false);
  // Clearing the documents must change the preview by more than 5 grey levels per pixel on
  // average, which shows the state file is read again.
  EXPECT_GT(cv::norm(before, after, cv::NORM_L1) / before.total(), 5.0);
}

TEST_F(DeviceTest, PresenceQueryRunsBesideGrabs) {
  Open();
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::thread controller([&] {
    while (!stop) answers += DFDeviceIsPresent();
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Grab(false).size(), cv::Size(916, 687));
  stop = true;
  controller.join();
  EXPECT_GT(answers.load(), 0);
}

}  // namespace
}  // namespace dfpd
