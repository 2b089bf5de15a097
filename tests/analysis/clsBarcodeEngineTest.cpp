// The barcode engine: configuration, the result text, and readings through the real worker
// and through a stand-in that misbehaves on purpose.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/clsBarcodeEngine.h"
#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include "analysis/BarcodeWorker.h"
#include "analysis/barcode_reading.h"
#include "barcode/worker_protocol.h"

namespace analysis {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

const std::string kWorker = std::string(VIDORA_TEST_BINARY_DIR) + "/bin/vidora-barcode-worker";

struct Lines {
  std::vector<std::string> lines;
  BarcodeDebugSink Sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  bool Has(const std::string& text) const {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Draws a code of `format` with `text` at (x, y), `module` pixels a module.
void Draw(cv::Mat& picture, ZXing::BarcodeFormat format, const std::string& text, int x, int y,
          int module, int barHeight = 0) {
  const ZXing::BitMatrix m = ZXing::MultiFormatWriter(format).setMargin(0).encode(text, 0, 0);
  const int rows = m.height() == 1 ? barHeight : m.height() * module;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < m.width(); ++c) {
      if (m.get(c, m.height() == 1 ? 0 : r / module)) {
        picture(cv::Rect(x + c * module, y + r, module, 1)).setTo(cv::Scalar::all(0));
      }
    }
  }
}

// A 1600 x 1200 grey page: a QR code top left, Code 128 top right, EAN-13 bottom right.
cv::Mat Page() {
  cv::Mat page(1200, 1600, CV_8UC3, cv::Scalar::all(255));
  Draw(page, ZXing::BarcodeFormat::QRCode, "ENGINE-QR", 100, 100, 8);
  Draw(page, ZXing::BarcodeFormat::Code128, "ENGINE-128", 900, 100, 4, 150);
  Draw(page, ZXing::BarcodeFormat::EAN13, "4006381333931", 1000, 800, 4, 200);
  return page;
}

TEST(BarcodeConfigurationTest, TypesAndRegionFromTheCommandText) {
  struct Case {
    const char* text;
    std::int32_t types;  // 0: the reader's own
    std::optional<barcode::PixelRect> region;
    const char* line;  // a debug line expected
  };
  const Case cases[] = {
      {R"({"cmd":"barcodeconfiguration","BarcodeTypes":["QRCode","EAN13"]})",
       33280,
       {},
       "BarcodeTypes: 33280"},
      {R"({"BarcodeTypes":["QRCode","NoSuchType"]})", 32768, {}, "not found: NoSuchType"},
      {R"({"cmd":"barcodeconfiguration"})", 0, {}, "clsBarcodeEngine 2"},
      {R"({"Region":["0","50","100","100"]})", 0, barcode::PixelRect{0, 1500, 4000, 3000},
       "clsBarcodeEngine 2"},
      {R"({"Region":["0","50","100"]})", 0, {}, "Region has 3 values instead of 4"},
      {R"({"Region":["0","x","100","100"]})", 0, {}, "is no integer"},
      {R"({"Region":["50","0","50","100"]})", 0, {}, "Region leaves no area"},
      {"not json", 0, {}, "clsBarcodeEngine 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Lines debug;
    clsBarcodeEngine engine(nullptr, c.text, 4000, 3000, debug.Sink());
    EXPECT_EQ(engine.Types(), c.types);
    EXPECT_EQ(engine.Region(), c.region);
    EXPECT_TRUE(debug.Has(c.line)) << ::testing::PrintToString(debug.lines);
    EXPECT_EQ(debug.lines.front(), c.text);
  }
  Lines debug;
  clsBarcodeEngine engine(nullptr, R"({"BarcodeTypes":["QRCode","EAN13"]})", 10, 10, debug.Sink());
  EXPECT_THAT(debug.lines, Contains("Type: 32768"));
  EXPECT_THAT(debug.lines, Contains("Type: 512"));
}

TEST(BarcodeResultTextTest, MembersInKeyOrderWithTheirElements) {
  std::vector<BarcodeReading> readings(3);
  readings[0] = {10, 20, 110, 120, u"QR \"one\"\n", 32768, 90.0F, "UVI="};
  readings[1] = {1, 2, 3, 4, u"\u00e4\u4e2d", 512, 0.5F, ""};
  readings[2] = {5,     6, 7, 8, u"other", barcode::kAztec, std::numeric_limits<float>::quiet_NaN(),
                 "AA=="};
  const std::string text = BarcodeResultText(readings);
  EXPECT_EQ(text,
            "{\"Barcode01\":[\"QR \\\"one\\\"\\n\",\"QRCode\",\"10\",\"20\",\"110\",\"120\",90,"
            "\"UVI=\"],"
            "\"Barcode02\":[\"\xe4?\",\"EAN13\",\"1\",\"2\",\"3\",\"4\",0.5,\"\"],"
            "\"Barcode03\":[\"other\",\"5\",\"6\",\"7\",\"8\",0,\"AA==\"],"
            "\"BarcodeCount\":\"3\"}");
  EXPECT_EQ(BarcodeResultText({}), "");
}

TEST(BarcodeResultTextTest, MoreThanNinetyNineCodesStayInOrder) {
  BarcodeReading one;
  one.text = u"c";
  const std::vector<BarcodeReading> readings(120, one);
  const std::string text = BarcodeResultText(readings);
  const nlohmann::json parsed = nlohmann::json::parse(text);
  ASSERT_EQ(parsed.size(), 121u);
  auto it = parsed.begin();
  EXPECT_EQ(it.key(), "Barcode001");
  std::advance(it, 119);
  EXPECT_EQ(it.key(), "Barcode120");
  EXPECT_EQ(parsed["BarcodeCount"], "120");
}

TEST(BarcodeTextCodingTest, Base64AndUtf8) {
  const std::pair<const char*, const char*> base64[] = {{"", ""},
                                                        {"f", "Zg=="},
                                                        {"fo", "Zm8="},
                                                        {"foo", "Zm9v"},
                                                        {"foob", "Zm9vYg=="},
                                                        {"fooba", "Zm9vYmE="},
                                                        {"foobar", "Zm9vYmFy"},
                                                        {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : base64) {
    const std::string bytes(in);
    EXPECT_EQ(
        EncodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
        out);
  }
  EXPECT_EQ(DecodeUtf8("a\xc3\xa4\xe4\xb8\xad\xf0\x9f\x98\x80"), u"a\u00e4\u4e2d\U0001F600");
  // Malformed: a stray continuation, a cut sequence, an overlong form, a surrogate.
  EXPECT_EQ(DecodeUtf8("\x80x\xe4\xb8"), u"\ufffdx\ufffd\ufffd");
  EXPECT_EQ(DecodeUtf8("\xc0\xaf\xed\xa0\x80"), u"\ufffd\ufffd\ufffd\ufffd\ufffd");
}

TEST(BarcodeEngineTest, ReadsCodesThroughTheWorkerWithTypesAndPositions) {
  auto worker = std::make_shared<BarcodeWorker>(kWorker);
  const cv::Mat page = Page();
  Lines debug;
  clsBarcodeEngine engine(worker, R"({"BarcodeTypes":["QRCode","Code128","EAN13","Postnet"]})",
                          page.cols, page.rows, debug.Sink());
  std::vector<BarcodeReading> readings;
  ASSERT_EQ(engine.ReadBarcodes(page, readings), 3) << ::testing::PrintToString(debug.lines);
  std::map<std::u16string, BarcodeReading> byText;
  for (const auto& r : readings) byText[r.text] = r;
  ASSERT_EQ(byText.count(u"ENGINE-QR"), 1u);
  EXPECT_EQ(byText[u"ENGINE-QR"].type, 32768);
  EXPECT_NEAR(byText[u"ENGINE-QR"].left, 100, 4);
  EXPECT_NEAR(byText[u"ENGINE-QR"].top, 100, 4);
  EXPECT_EQ(byText[u"ENGINE-QR"].rawBase64.empty(), false);
  EXPECT_EQ(byText[u"ENGINE-128"].type, 8);
  EXPECT_NEAR(byText[u"ENGINE-128"].left, 900, 8);
  EXPECT_EQ(byText[u"4006381333931"].type, 512);
  EXPECT_NEAR(byText[u"4006381333931"].top, 800, 8);
  EXPECT_TRUE(debug.Has("HRESULT=3"));
  EXPECT_TRUE(debug.Has("read image loop barcodes ENGINE-QR"));
  EXPECT_TRUE(debug.Has("unsupported: Postnet"));
  EXPECT_FALSE(debug.Has("unsupported: QRCode"));

  // The lower half: only the EAN-13 code, still in the page's coordinates.
  clsBarcodeEngine lower(worker, R"({"Region":["0","50","100","100"]})", page.cols, page.rows,
                         debug.Sink());
  ASSERT_EQ(lower.ReadBarcodes(page, readings), 1);
  EXPECT_EQ(readings[0].text, u"4006381333931");
  EXPECT_NEAR(readings[0].top, 800, 8);
  EXPECT_NEAR(readings[0].left, 1000, 8);
  EXPECT_EQ(worker->Starts(), 1) << "one worker for every reading";

  // A configuration naming only unknown types reads nothing, not everything.
  clsBarcodeEngine none(worker, R"({"BarcodeTypes":["Nope"]})", page.cols, page.rows, debug.Sink());
  EXPECT_EQ(none.ReadBarcodes(page, readings), 0);
}

TEST(BarcodeEngineTest, AReaderThatAbortsCostsItsPassAndTheOtherPassesStillRead) {
  auto worker = std::make_shared<BarcodeWorker>(kWorker);
  const cv::Mat page = Page();
  Lines debug;
  std::vector<BarcodeReading> readings;
  // The worker dies in the pass that finds the QR code; the linear codes come from later passes
  // of a fresh worker.
  ::setenv("VIDORA_BARCODE_WORKER_ABORT_TEXT", "ENGINE-QR", 1);
  clsBarcodeEngine first(worker, "{}", page.cols, page.rows, debug.Sink());
  EXPECT_EQ(first.ReadBarcodes(page, readings), 2) << ::testing::PrintToString(debug.lines);
  ::unsetenv("VIDORA_BARCODE_WORKER_ABORT_TEXT");
  EXPECT_TRUE(debug.Has("partial reading: the barcode worker ended by signal 6"))
      << ::testing::PrintToString(debug.lines);
  std::set<std::u16string> texts;
  for (const auto& r : readings) texts.insert(r.text);
  EXPECT_EQ(texts, (std::set<std::u16string>{u"ENGINE-128", u"4006381333931"}));
  // Replaced within the reading after each pass that died: the first, and the one reading
  // in-between sizes, which looks again for the kind the first lost.
  EXPECT_EQ(worker->Starts(), 3) << "replaced within the reading";

  // A picture whose only code kills the reader: no result, not "no codes".
  const cv::Mat qrOnly = page(cv::Rect(0, 0, 800, 600)).clone();
  ::setenv("VIDORA_BARCODE_WORKER_ABORT_TEXT", "ENGINE-QR", 1);
  clsBarcodeEngine fatal(worker, "{}", qrOnly.cols, qrOnly.rows, debug.Sink());
  EXPECT_EQ(fatal.ReadBarcodes(qrOnly, readings), -1);
  ::unsetenv("VIDORA_BARCODE_WORKER_ABORT_TEXT");
  EXPECT_TRUE(readings.empty());
}

// What ZXing finds in `picture` called once the plain way, for showing that a fixture needs
// more than that.
std::size_t PlainZXingReads(const cv::Mat& grey, ZXing::BarcodeFormats formats, bool downscale) {
  ZXing::DecodeHints hints;
  hints.setTryHarder(true).setTryRotate(true).setTryDownscale(downscale).setFormats(formats);
  hints.setDownscaleFactor(2).setDownscaleThreshold(300);
  const ZXing::ImageView view(grey.data, grey.cols, grey.rows, ZXing::ImageFormat::Lum,
                              static_cast<int>(grey.step));
  return ZXing::ReadBarcodes(view, hints).size();
}

// A code drawn small on a `small` picture, then blown up `scale` times with soft edges onto a
// white page, as a small label comes out when the picture is scaled to the delivered size.
cv::Mat BlownUp(const cv::Mat& small, double scale) {
  cv::Mat big;
  cv::resize(small, big, {}, scale, scale, cv::INTER_LINEAR);
  cv::Mat page(std::max(1200, big.rows + 200), std::max(1600, big.cols + 200), CV_8UC1,
               cv::Scalar(255));
  big.copyTo(page(cv::Rect(100, 100, big.cols, big.rows)));
  return page;
}

TEST(BarcodeEngineTest, AFaintCodeReadsInAContrastStretchedCopy) {
  // A pale QR code (grey 200 on white), two pixels a module, eight times enlarged.
  const ZXing::BitMatrix m =
      ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(0).encode("FAINT-QR", 0, 0);
  cv::Mat small(m.height() * 2 + 20, m.width() * 2 + 20, CV_8UC1, cv::Scalar(255));
  for (int y = 0; y < m.height(); ++y) {
    for (int x = 0; x < m.width(); ++x) {
      if (m.get(x, y)) small(cv::Rect(10 + 2 * x, 10 + 2 * y, 2, 2)).setTo(200);
    }
  }
  const cv::Mat page = BlownUp(small, 8);
  ASSERT_EQ(PlainZXingReads(page, ZXing::BarcodeFormat::QRCode, true), 0u)
      << "the fixture must be too faint for one plain reading";

  auto worker = std::make_shared<BarcodeWorker>(kWorker);
  Lines debug;
  clsBarcodeEngine engine(worker, R"({"BarcodeTypes":["QRCode"]})", page.cols, page.rows,
                          debug.Sink());
  std::vector<BarcodeReading> readings;
  ASSERT_EQ(engine.ReadBarcodes(page, readings), 1) << ::testing::PrintToString(debug.lines);
  EXPECT_EQ(readings[0].text, u"FAINT-QR");
  EXPECT_NEAR(readings[0].left, 100 + 10 * 8, 16);
  EXPECT_NEAR(readings[0].right, 100 + (10 + 2 * m.width()) * 8, 16);
}

TEST(BarcodeEngineTest, ANoisyLinearCodeReadsInASmallerCopy) {
  // An EAN-13 code one pixel a module, slightly blurred and noisy, sixteen times enlarged: at
  // full size the noise breaks the bars apart, at half size it averages out.
  const ZXing::BitMatrix m = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::EAN13)
                                 .setMargin(0)
                                 .encode("4006381333931", 0, 0);
  cv::Mat small(60, m.width() + 40, CV_8UC1, cv::Scalar(255));
  for (int x = 0; x < m.width(); ++x) {
    if (m.get(x, 0)) small(cv::Rect(20 + x, 5, 1, 50)).setTo(0);
  }
  cv::GaussianBlur(small, small, {0, 0}, 0.5);
  cv::Mat noise(small.size(), CV_32F);
  cv::RNG(7).fill(noise, cv::RNG::NORMAL, 0, 20);
  cv::Mat samples;
  small.convertTo(samples, CV_32F);
  samples += noise;
  samples.convertTo(small, CV_8U);
  const cv::Mat page = BlownUp(small, 16);
  ASSERT_EQ(PlainZXingReads(page, ZXing::BarcodeFormat::EAN13, false), 0u)
      << "the fixture must not read at full size";

  auto worker = std::make_shared<BarcodeWorker>(kWorker);
  Lines debug;
  clsBarcodeEngine engine(worker, R"({"BarcodeTypes":["EAN13"]})", page.cols, page.rows,
                          debug.Sink());
  std::vector<BarcodeReading> readings;
  ASSERT_EQ(engine.ReadBarcodes(page, readings), 1) << ::testing::PrintToString(debug.lines);
  EXPECT_EQ(readings[0].text, u"4006381333931");
  EXPECT_EQ(readings[0].type, 512);
  // Positions come back in the page's pixels, not the smaller copy's.
  EXPECT_NEAR(readings[0].left, 100 + 20 * 16, 48);
  EXPECT_NEAR(readings[0].right, 100 + (20 + m.width()) * 16, 48);
}

TEST(BarcodeEngineTest, AnAztecCodeReadsInACopyBetweenTheHalvings) {
  // ZXing reads this Aztec code, blown up 8.96 times with soft edges, neither at full size,
  // nor halved, nor in the windows around it; a copy a fraction of an octave smaller reads.
  // Aztec codes are found outward from the middle, so it lies there.
  const ZXing::BitMatrix m = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::Aztec)
                                 .setMargin(0)
                                 .encode("AZTEC-FIXTURE-0123456789", 0, 0);
  cv::Mat small(m.height() + 8, m.width() + 8, CV_8UC1, cv::Scalar(255));
  for (int y = 0; y < m.height(); ++y) {
    for (int x = 0; x < m.width(); ++x) {
      if (m.get(x, y)) small.at<std::uint8_t>(y + 4, x + 4) = 0;
    }
  }
  cv::Mat big;
  cv::resize(small, big, {}, 8.96, 8.96, cv::INTER_LINEAR);
  cv::Mat page(1200, 1600, CV_8UC1, cv::Scalar(255));
  const cv::Rect at((page.cols - big.cols) / 2, (page.rows - big.rows) / 2, big.cols, big.rows);
  big.copyTo(page(at));
  ASSERT_EQ(PlainZXingReads(page, ZXing::BarcodeFormat::Aztec, true), 0u)
      << "the fixture must not read at full size nor halved";

  auto worker = std::make_shared<BarcodeWorker>(kWorker);
  Lines debug;
  // Aztec has no name in the configuration: it is read with every type.
  clsBarcodeEngine engine(worker, "{}", page.cols, page.rows, debug.Sink());
  std::vector<BarcodeReading> readings;
  ASSERT_EQ(engine.ReadBarcodes(page, readings), 1) << ::testing::PrintToString(debug.lines);
  EXPECT_EQ(readings[0].text, u"AZTEC-FIXTURE-0123456789");
  EXPECT_EQ(readings[0].type, barcode::kAztec);
  // The box comes back in the page's pixels, not the smaller copy's.
  const int margin = static_cast<int>(4 * 8.96);
  EXPECT_NEAR(readings[0].left, at.x + margin, 16);
  EXPECT_NEAR(readings[0].top, at.y + margin, 16);
  EXPECT_NEAR(readings[0].right, at.x + at.width - margin, 16);
  EXPECT_NEAR(readings[0].bottom, at.y + at.height - margin, 16);
}

TEST(BarcodeEngineTest, TheEarlierPictureGivesTheMissingKindsAtTheirPlaceInThePicture) {
  // The earlier picture, mapped into the picture at twice its size less (100, 50): a QR code
  // top left, Code 128 lower middle, a DataMatrix code that the cut leaves half.
  cv::Mat earlier(600, 800, CV_8UC1, cv::Scalar(255));
  Draw(earlier, ZXing::BarcodeFormat::QRCode, "EARLY-QR", 100, 100, 6);
  Draw(earlier, ZXing::BarcodeFormat::Code128, "EARLY-128", 300, 350, 2, 80);
  Draw(earlier, ZXing::BarcodeFormat::DataMatrix, "EARLY-DM", 640, 40, 6);
  const auto toPicture = [](cv::Point2d p) { return cv::Point2d(2 * p.x - 100, 2 * p.y - 50); };
  const cv::Size picture(1300, 1100);
  const std::int32_t qr = *barcode::TypeValue("QRCode");
  struct Case {
    const char* name;
    const char* configuration;
    std::int32_t found;
    std::vector<std::u16string> texts;
  };
  const Case cases[] = {
      {"every kind", "{}", 0, {u"EARLY-QR", u"EARLY-128"}},
      {"QR codes found already", "{}", qr, {u"EARLY-128"}},
      {"named kinds only", R"({"BarcodeTypes":["QRCode","DataMatrix"]})", 0, {u"EARLY-QR"}},
      {"the lower half", R"({"Region":["0","50","100","100"]})", 0, {u"EARLY-128"}},
  };
  auto worker = std::make_shared<BarcodeWorker>(kWorker);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines debug;
    clsBarcodeEngine engine(worker, c.configuration, picture.width, picture.height, debug.Sink());
    std::vector<BarcodeReading> readings;
    ASSERT_EQ(engine.ReadEarlierPicture(earlier, c.found, toPicture, picture, readings),
              static_cast<int>(c.texts.size()))
        << ::testing::PrintToString(debug.lines);
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      const auto it = std::find_if(readings.begin(), readings.end(),
                                   [&](const BarcodeReading& r) { return r.text == c.texts[i]; });
      ASSERT_NE(it, readings.end());
      if (it->text == u"EARLY-QR") {
        // 21 modules of 6 pixels from (100, 100), doubled.
        EXPECT_NEAR(it->left, 100, 4);
        EXPECT_NEAR(it->top, 150, 4);
        EXPECT_NEAR(it->right, 100 + 2 * 126, 4);
        EXPECT_NEAR(it->bottom, 150 + 2 * 126, 4);
        EXPECT_EQ(it->type, qr);
      }
    }
  }
  std::vector<BarcodeReading> readings;
  clsBarcodeEngine engine(worker, "{}", picture.width, picture.height);
  EXPECT_EQ(engine.ReadEarlierPicture(cv::Mat(), 0, toPicture, picture, readings), -1);
  EXPECT_EQ(engine.ReadEarlierPicture(earlier, 0, {}, picture, readings), -1);
}

class FakeWorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("FAKE_BARCODE_WORKER");
    ::unsetenv("FAKE_BARCODE_WORKER_LOG");
  }
  std::shared_ptr<BarcodeWorker> Worker(const char* mode) {
    ::setenv("FAKE_BARCODE_WORKER", mode, 1);
    return std::make_shared<BarcodeWorker>(FAKE_BARCODE_WORKER);
  }
};

TEST_F(FakeWorkerTest, ATimeLimitOrAnUnreadableAnswerEndsTheWorker) {
  const cv::Mat grey(100, 100, CV_8UC1, cv::Scalar(255));
  std::string error;
  for (const char* mode : {"sleep", "garbage", "exit"}) {
    SCOPED_TRACE(mode);
    auto worker = Worker(mode);
    // Only the sleeping worker is to run out of time; the others get enough for a slow start
    // on a loaded machine, so that their own way of failing is what ends them.
    const std::chrono::milliseconds limit(std::string_view(mode) == "sleep" ? 300 : 15000);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(worker->Read(grey, 0, limit, error));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(worker->Pid(), -1) << error;
    EXPECT_FALSE(worker->Read(grey, 0, limit, error));
    EXPECT_EQ(worker->Starts(), 2);
  }
  EXPECT_THAT(error, HasSubstr("exited with 3"));
  BarcodeWorker missing("/nonexistent/vidora-barcode-worker");
  EXPECT_FALSE(missing.Read(grey, 0, std::chrono::milliseconds(300), error));
  EXPECT_THAT(error, HasSubstr("cannot start"));
}

TEST_F(FakeWorkerTest, TheRegionAloneIsSentAndPositionsComeBackInThePicture) {
  const std::string log = ::testing::TempDir() + "fake_worker_request.txt";
  ::setenv("FAKE_BARCODE_WORKER_LOG", log.c_str(), 1);
  auto worker = Worker("5,6,25,26,32768,found");
  // Colour noise: the worker gets the region in grey, converted as it is sent.
  cv::Mat picture(400, 1000, CV_8UC3);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
  clsBarcodeEngine engine(worker, R"({"BarcodeTypes":["QRCode"],"Region":["50","25","100","75"]})",
                          picture.cols, picture.rows, [](std::string_view) {});
  std::vector<BarcodeReading> readings;
  ASSERT_EQ(engine.ReadBarcodes(picture, readings), 1);
  EXPECT_EQ(readings[0], (BarcodeReading{505, 106, 525, 126, u"found", 32768, 0.0F, "Zm91bmQ="}));
  std::ifstream in(log);
  int width = 0, height = 0, types = 0;
  unsigned long long sum = 0;
  in >> width >> height >> types >> sum;
  EXPECT_EQ(width, 500);
  EXPECT_EQ(height, 200);
  EXPECT_EQ(types, 32768);
  cv::Mat grey;
  cv::cvtColor(picture(cv::Rect(500, 100, 500, 200)), grey, cv::COLOR_BGR2GRAY);
  unsigned long long expected = 0;
  for (int i = 0; i < grey.rows * grey.cols; ++i) {
    const std::size_t at = barcode::kRequestHeaderBytes + static_cast<std::size_t>(i);
    expected += grey.at<std::uint8_t>(i / grey.cols, i % grey.cols) *
                static_cast<unsigned long long>(at % 9973 + 1);
  }
  EXPECT_EQ(sum, expected) << "the region's grey pixels, row by row";
  std::remove(log.c_str());
}

TEST_F(FakeWorkerTest, SnapshotReadingWithoutConfigurationStartsNoWorker) {
  auto worker = Worker("1,1,2,2,8,x");
  const cv::Mat picture(100, 100, CV_8UC3, cv::Scalar::all(255));
  EXPECT_EQ(ReadSnapshotBarcodes(worker, "", picture, std::chrono::seconds(5)), "");
  EXPECT_EQ(worker->Starts(), 0);
  EXPECT_EQ(
      ReadSnapshotBarcodes(worker, "{}", picture, std::chrono::seconds(5), [](std::string_view) {}),
      R"({"Barcode01":["x","Code128","1","1","2","2",0,"eA=="],"BarcodeCount":"1"})");
}

TEST_F(FakeWorkerTest, MarkerFrame) {
  const std::string params = ::testing::TempDir() + "pass.txt";
  std::ofstream(params) << "640 400 1 2\n7";
  EXPECT_EQ(ReadPassholderParameters(params), (std::array<int, 6>{640, 400, 1, 2, 7, 0}));
  std::ofstream(params) << "1 2 3";
  EXPECT_EQ(ReadPassholderParameters(params), (std::array<int, 6>{}));
  EXPECT_EQ(ReadPassholderParameters(params + ".missing"), (std::array<int, 6>{}));
  std::remove(params.c_str());

  const cv::Mat blank(2000, 3000, CV_8UC3, cv::Scalar::all(200));
  {
    // Three markers: a green frame around each, nothing else changed.
    auto worker = Worker(
        "100,100,200,200,4194304,a;2700,100,2800,200,4194304,b;"
        "100,1700,200,1800,4194304,c");
    cv::Mat picture = blank.clone();
    const MarkerFrameResult r =
        PassholderMarkerFrame(worker, picture, params, std::chrono::seconds(5));
    EXPECT_EQ(r.markersFound, 3);
    EXPECT_FALSE(r.straightened);
    EXPECT_EQ(picture.at<cv::Vec3b>(100, 150), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(picture.at<cv::Vec3b>(1800, 150), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(picture.at<cv::Vec3b>(150, 150), cv::Vec3b(200, 200, 200)) << "inside a frame";
    EXPECT_EQ(picture.at<cv::Vec3b>(1000, 1500), cv::Vec3b(200, 200, 200));
    EXPECT_EQ(r.width, 3000);
    EXPECT_EQ(r.height, 2000);
  }
  {
    // Four upright markers, one a quadrant: the centres turned by no angle and shifted.
    auto worker = Worker(
        "400,300,500,400,4194304,a;2500,300,2600,400,4194304,b;"
        "400,1600,500,1700,4194304,c;2500,1600,2600,1700,4194304,d");
    cv::Mat picture = blank.clone();
    const MarkerFrameResult r =
        PassholderMarkerFrame(worker, picture, params, std::chrono::seconds(5));
    EXPECT_EQ(r.markersFound, 4);
    EXPECT_TRUE(r.straightened);
    EXPECT_NEAR(r.centres[0].x, 450 - 200, 0.5);
    EXPECT_NEAR(r.centres[0].y, 350, 0.5);
    EXPECT_NEAR(r.centres[1].x, 2550 + 300, 0.5);
    EXPECT_NEAR(r.centres[2].x, 450 - 50, 0.5);
    EXPECT_NEAR(r.centres[3].x, 2550 + 150, 0.5);
    EXPECT_NEAR(r.centres[3].y, 1650, 0.5);
  }
  {
    // Four codes in one row span no quadrants: framed like any other count.
    auto worker = Worker(
        "100,100,200,200,4194304,a;400,100,500,200,4194304,b;"
        "700,100,800,200,4194304,c;1000,100,1100,200,4194304,d");
    cv::Mat picture = blank.clone();
    const MarkerFrameResult r =
        PassholderMarkerFrame(worker, picture, params, std::chrono::seconds(5));
    EXPECT_FALSE(r.straightened);
    EXPECT_EQ(picture.at<cv::Vec3b>(100, 1050), cv::Vec3b(0, 255, 0));
  }
}

}  // namespace
}  // namespace analysis
