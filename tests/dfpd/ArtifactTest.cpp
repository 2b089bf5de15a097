// A rendered desk through the device library, written out for people to look at, and read back
// the way the service reads it: codes decode after correction.
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
// Defined ahead of the ZXing include because a macro only affects headers read after it.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "SimTestSupport.h"
#include "dfpd/GroundTruth.h"
#include "dfpd/dfpd.h"

namespace dfpd {
namespace {

// Adds nothing to test::TempRoot; it exists so the test below can use TEST_F with that base's
// setup and teardown.
class ArtifactTest : public test::TempRoot {};

// Uses EXPECT rather than ASSERT throughout because ASSERT can only be used in functions returning
// void, and this helper returns the frame. A failed call is reported, but the helper still runs to
// the end.
cv::Mat GrabThroughDevice(bool full) {
  DFDeviceHandle dev = nullptr;
  DFImageHandle image = nullptr;
  EXPECT_EQ(DFDeviceCreate(&dev), DF_OK);
  EXPECT_EQ(DFImageCreate(&image), DF_OK);
  EXPECT_EQ(DFDeviceSetParam(dev, DF_PARAM_INIT_MODE, 0), DF_OK);
  EXPECT_EQ(DFDeviceInit(dev), DF_OK);
  // These are the same writes as DeviceTest's SetBrightness(1300, 0x1040), in the same order, plus
  // the 65442 and 14208 values that DeviceTest pairs with its lit, shading-corrected frames.
  for (auto [reg, value] : {std::pair<uint16_t, uint32_t>{65249, 0},
                            {65333, 0x1040},
                            {65024, 1300},
                            {65250, 0},
                            {65442, 1},
                            {14208, 0x8000}}) {
    EXPECT_EQ(DFDeviceRegisterSetValue(dev, reg, value), DF_OK);
  }
  // A preview is taken and thrown away first, as PreviewLevel does in DeviceTest, so that the kept
  // grab comes after the register writes.
  EXPECT_EQ(DFDeviceImageGetPreview(dev, image), DF_OK);
  EXPECT_EQ(full ? DFDeviceImageGet(dev, image) : DFDeviceImageGetPreview(dev, image), DF_OK);
  uint8_t* data = nullptr;
  uint32_t w = 0, h = 0;
  DFImageGetBuffer(image, &data, nullptr);
  DFImageGetWidth(image, &w);
  DFImageGetHeight(image, &h);
  // clone copies the pixels out, because this Mat only wraps the image object's buffer and
  // DFImageFree follows on the next line.
  cv::Mat out = cv::Mat(static_cast<int>(h), static_cast<int>(w), CV_8UC1, data).clone();
  DFImageFree(image);
  DFDeviceFree(dev);
  return out;
}

// The service balances the green-heavy raw picture; a plain grey-world balance does here.
cv::Mat Balanced(const cv::Mat& bgr) {
  cv::Scalar m = cv::mean(bgr);
  std::vector<cv::Mat> ch;
  cv::split(bgr, ch);
  // Each channel is scaled by greenMean / channelMean * 1.6. For example, means of (40, 100, 50)
  // give factors 4.0, 1.6 and 3.2, so every channel mean lands near 160 before CV_8U saturation.
  // std::max(1.0, ...) keeps a black channel from dividing by zero.
  for (int c = 0; c < 3; ++c) ch[c].convertTo(ch[c], CV_8U, m[1] / std::max(1.0, m[c]) * 1.6);
  cv::Mat out;
  cv::merge(ch, out);
  return out;
}

// Save must run before GrabThroughDevice creates its device, so both grabs see this four-document
// scene. The ground truth is computed from the same state, so its quads match the saved desk.
TEST_F(ArtifactTest, RenderedDeskIsWrittenAndItsCodesRead) {
  SimState state;
  Document page, qr, code, card;
  page.kind = DocumentKind::kText;
  page.xMm = -10, page.yMm = 5, page.angleDeg = 3;
  qr.kind = DocumentKind::kQrCode;
  qr.payload = "VIDORA-SIM-QR";
  qr.xMm = 60, qr.yMm = -100, qr.angleDeg = -6, qr.widthMm = 60;
  code.kind = DocumentKind::kCode128;
  code.payload = "DFPD-7750";
  code.xMm = -40, code.yMm = 120, code.angleDeg = 2;
  card.kind = DocumentKind::kNullObject;
  card.xMm = 70, card.yMm = 60, card.angleDeg = 30;
  card.paper = {250, 250, 250};
  state.scene.documents = {page, qr, code, card};
  state.scene.desk = {50, 60, 70};
  Save(state);

  const cv::Mat preview = GrabThroughDevice(false);
  const cv::Mat full = GrabThroughDevice(true);
  // The full frame is four times the preview in each direction: 916 × 4 = 3664 and 687 × 4 = 2748.
  ASSERT_EQ(preview.size(), cv::Size(916, 687));
  ASSERT_EQ(full.size(), cv::Size(3664, 2748));
  const CameraSetup setup = SetupFromState(state);
  const GroundTruth truth = ComputeGroundTruth(state.scene, setup);
  cv::Mat previewColour, fullColour;
  cv::cvtColor(preview, previewColour, cv::COLOR_BayerGB2BGR);
  cv::cvtColor(full, fullColour, cv::COLOR_BayerGB2BGR);
  // Only the full frame is corrected, balanced and decoded. The raw and demosaiced pictures are
  // written out for viewing alone.
  const cv::Mat corrected = Balanced(test::CorrectFullFrame(full, setup, truth.fullImageSize));

  const auto dir = test::ArtifactDir();
  ASSERT_TRUE(cv::imwrite((dir / "dfpd_preview_raw.png").string(), preview));
  ASSERT_TRUE(cv::imwrite((dir / "dfpd_preview_colour.png").string(), previewColour));
  ASSERT_TRUE(cv::imwrite((dir / "dfpd_full_raw.png").string(), full));
  ASSERT_TRUE(cv::imwrite((dir / "dfpd_full_colour.png").string(), fullColour));
  ASSERT_TRUE(cv::imwrite((dir / "dfpd_full_corrected.png").string(), corrected));
  std::printf("artifacts in %s\n", dir.c_str());

  // Both codes, cut out around their ground-truth position in the corrected picture, with a
  // barcode reader.
  struct Expected {
    int index;
    ZXing::BarcodeFormat format;
    const char* text;
  };
  // Indices 1 and 2 follow the order {page, qr, code, card} given to scene.documents above, and
  // the expected texts are the payloads set there.
  for (const Expected& e : {Expected{1, ZXing::BarcodeFormat::QRCode, "VIDORA-SIM-QR"},
                            Expected{2, ZXing::BarcodeFormat::Code128, "DFPD-7750"}}) {
    const Quad& q = truth.documents[e.index].fullImage;
    // The box around the four corners is intersected with the picture bounds, so a code partly off
    // the frame is still cropped. It comes out empty only if the quad lies entirely outside.
    cv::Rect box = cv::boundingRect(std::vector<cv::Point>{q[0], q[1], q[2], q[3]});
    box &= cv::Rect(0, 0, corrected.cols, corrected.rows);
    ASSERT_FALSE(box.empty());
    cv::Mat grey;
    cv::cvtColor(corrected(box), grey, cv::COLOR_BGR2GRAY);
    // The row step is passed explicitly, so the view reads rows correctly even if the buffer has
    // padding between them.
    ZXing::ImageView view(grey.data, grey.cols, grey.rows, ZXing::ImageFormat::Lum,
                          static_cast<int>(grey.step));
    const ZXing::Result result = ZXing::ReadBarcode(view);
    ASSERT_TRUE(result.isValid()) << e.text;
    EXPECT_EQ(result.format(), e.format);
    EXPECT_EQ(result.text(), e.text);
  }
}

}  // namespace
}  // namespace dfpd
