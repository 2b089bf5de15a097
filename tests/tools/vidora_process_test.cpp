// vidora-process as a user runs it: a recorded raw frame of a simulated page, and a finished
// picture, each turned into the delivered picture; wrong inputs refused with the reason; a code
// the processing washes out still read, at its place in the delivered picture.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/wait.h>
#include <unistd.h>

#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include "analysis/BarcodeWorker.h"
#include "analysis/clsBarcodeEngine.h"
#include "dfpd/GroundTruth.h"
#include "dfpd/SimRenderer.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

ToolRun Process(const std::vector<std::string>& args) {
  std::string command = (fs::path(VIDORA_TEST_BINARY_DIR) / "bin" / "vidora-process").string();
  for (const std::string& a : args) command += " '" + a + "'";
  command += " 2>&1";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = ::pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class VidoraProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vidora-process-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(VidoraProcessTest, RawFrameOfAPageBecomesTheDeliveredPicture) {
  // A grid page at 7 degrees, as the demo recording keeps a raw frame: 8-bit grey Bayer.
  dfpd::Scene scene;
  dfpd::Document page;
  page.kind = dfpd::DocumentKind::kGrid;
  page.angleDeg = 7;
  page.widthMm = 176;
  page.heightMm = 250;
  scene.documents = {page};
  cv::Mat raw;
  dfpd::SimRenderer().RenderFull(scene, dfpd::CameraSetup{}, dfpd::SensorSettings{}, raw);
  const fs::path rawFile = dir_ / "S0000001.png";
  ASSERT_TRUE(cv::imwrite(rawFile.string(), raw));
  const dfpd::GroundTruth truth = dfpd::ComputeGroundTruth(scene, dfpd::CameraSetup{});

  // The whole area at the size table's 300 dpi row.
  const fs::path whole = dir_ / "whole.png";
  ToolRun run = Process({rawFile.string(), whole.string(), "--dpi", "300"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  cv::Mat picture = cv::imread(whole.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(picture.size(), truth.deliveredSizes.at(300));
  ASSERT_EQ(picture.channels(), 3);
  // The page lies where the truth says: light paper at its centre, dark desk outside it.
  const dfpd::Quad& q = truth.documents[0].delivered.at(300);
  const cv::Point2d centre = (q[0] + q[1] + q[2] + q[3]) / 4.0;
  cv::Mat grey;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  EXPECT_GT(cv::mean(grey(cv::Rect(centre.x - 40, centre.y - 40, 80, 80)))[0], 150);
  EXPECT_LT(cv::mean(grey(cv::Rect(5, 5, 60, 60)))[0], 120) << "the desk's corner";

  // Cut to the page it finds itself: about the page's size at 300 dpi.
  const fs::path cut = dir_ / "cut.png";
  run = Process({rawFile.string(), cut.string(), "--autocrop", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("\"ResultKind\":8"), std::string::npos) << run.output;
  picture = cv::imread(cut.string(), cv::IMREAD_UNCHANGED);
  const double width = cv::norm(q[1] - q[0]), height = cv::norm(q[3] - q[0]);
  EXPECT_NEAR(picture.cols, width, width * 0.03);
  EXPECT_NEAR(picture.rows, height, height * 0.03);
}

TEST_F(VidoraProcessTest, FinishedPictureGoesThroughPhaseThreeOnly) {
  cv::Mat page(916 * 2, 687 * 2, CV_8UC3, cv::Scalar(60, 60, 60));
  page(cv::Rect(200, 200, 900, 1300)).setTo(cv::Scalar(235, 235, 235));
  cv::putText(page, "VIDORA", {300, 800}, cv::FONT_HERSHEY_SIMPLEX, 6, cv::Scalar(20, 20, 20), 12);
  const fs::path in = dir_ / "page.jpg";
  ASSERT_TRUE(cv::imwrite(in.string(), page));
  const fs::path out = dir_ / "page.tif";
  const ToolRun run = Process({in.string(), out.string(), "--finished", "--bw", "--dpi", "100"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output.find("phase 2"), std::string::npos)
      << "no geometric chain on a finished picture";
  const cv::Mat bw = cv::imread(out.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(bw.size(), cv::Size(904, 1272));
  ASSERT_EQ(bw.channels(), 1);
  EXPECT_EQ(cv::countNonZero((bw > 0) & (bw < 255)), 0);
  // Paper white, letters black.
  EXPECT_EQ(bw.at<std::uint8_t>(1272 * 300 / 1832, 904 * 1000 / 1374), 255);
}

TEST_F(VidoraProcessTest, FinishedPictureOfOtherProportionsKeepsItsShape) {
  // A square on a square picture: framed on white margins, it must come out square, not
  // stretched to the delivered picture's proportions.
  cv::Mat picture(600, 600, CV_8UC3, cv::Scalar::all(255));
  picture(cv::Rect(100, 100, 400, 400)).setTo(cv::Scalar::all(0));
  const fs::path in = dir_ / "square.png";
  ASSERT_TRUE(cv::imwrite(in.string(), picture));
  const fs::path out = dir_ / "square.png.out.png";
  const ToolRun run = Process({in.string(), out.string(), "--finished", "--gray", "--dpi", "100"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const cv::Mat grey = cv::imread(out.string(), cv::IMREAD_GRAYSCALE);
  ASSERT_EQ(grey.size(), cv::Size(904, 1272));
  const cv::Rect square = cv::boundingRect(grey < 128);
  ASSERT_GT(square.width, 400) << run.output;
  EXPECT_NEAR(static_cast<double>(square.height) / square.width, 1.0, 0.015)
      << square.width << " x " << square.height;
}

TEST_F(VidoraProcessTest, WrongInputsAreRefusedWithTheReason) {
  const fs::path colour = dir_ / "colour.png";
  ASSERT_TRUE(cv::imwrite(colour.string(), cv::Mat(300, 200, CV_8UC3, cv::Scalar(1, 2, 3))));
  const fs::path smallRaw = dir_ / "small.png";
  ASSERT_TRUE(cv::imwrite(smallRaw.string(), cv::Mat(300, 200, CV_8UC1, cv::Scalar(90))));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* reason;
  };
  const std::string out = (dir_ / "out.png").string();
  const Case cases[] = {
      {{colour.string(), out}, 1, "use --finished for an ordinary picture"},
      {{smallRaw.string(), out}, 1, "a full frame has at least 1,000,000"},
      {{(dir_ / "missing.png").string(), out}, 1, "cannot read"},
      {{colour.string(), (dir_ / "out.gif").string()}, 2, "unknown picture format"},
      {{colour.string(), out, "--finished", "--dpi", "250"}, 2, "--dpi must be"},
      {{colour.string(), out, "--phases"}, 2, "unknown snapshot option --phases"},
      {{colour.string(), out, "--model", "7760"}, 2, "--model must lie in 7750..7758"},
      {{colour.string()}, 2, "needs IN and OUT"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Process(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
  }
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace

// A page with a pale QR code (grey 185 on white paper) in a black frame, on a dark desk, turned
// by `degrees` about the picture's centre; the page fills the picture when `onDesk` is false.
// The lightness boost at the start of the processing lifts both greys to white: the code is
// gone from the delivered picture while the frame around it stays black.
struct FramedCode {
  cv::Mat picture;
  int module = 6;
  int quiet = 4;  // modules of paper between the code and the frame
  int frameWidth = 6;
  int symbolModules = 0;
};

FramedCode PaleCodeFixture(double degrees, bool onDesk) {
  FramedCode f;
  const ZXing::BitMatrix m = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                                 .setMargin(0)
                                 .encode("PALE-QR-0815", 0, 0);
  f.symbolModules = m.width();
  const int side = m.width() * f.module;
  const int outer = side + 2 * (f.quiet * f.module + f.frameWidth);
  cv::Mat page(916, 687, CV_8UC3, cv::Scalar::all(255));
  // Off the middle, where leaving out a turn or a cut would move the code most.
  const cv::Point at(100, 130);
  page(cv::Rect(at.x, at.y, outer, outer)).setTo(cv::Scalar::all(20));
  page(cv::Rect(at.x + f.frameWidth, at.y + f.frameWidth, outer - 2 * f.frameWidth,
                outer - 2 * f.frameWidth))
      .setTo(cv::Scalar::all(255));
  const cv::Point code = at + cv::Point(1, 1) * (f.frameWidth + f.quiet * f.module);
  for (int y = 0; y < m.height(); ++y) {
    for (int x = 0; x < m.width(); ++x) {
      if (m.get(x, y)) {
        page(cv::Rect(code.x + x * f.module, code.y + y * f.module, f.module, f.module))
            .setTo(cv::Scalar::all(185));
      }
    }
  }
  if (!onDesk) {
    f.picture = page;
    return f;
  }
  // The page at 80 % on the desk, turned.
  cv::Mat desk(916, 687, CV_8UC3, cv::Scalar::all(55));
  const cv::Point2f centre(desk.cols / 2.0F, desk.rows / 2.0F);
  cv::Mat turn = cv::getRotationMatrix2D(centre, degrees, 0.8);
  cv::warpAffine(page, desk, turn, desk.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
  f.picture = desk;
  return f;
}

// The black frame's outer box in a picture: the largest dark region that does not touch the
// picture's edge.
cv::Rect DarkFrame(const cv::Mat& picture) {
  cv::Mat grey, dark, labels, stats, centroids;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  dark = grey < 90;
  const int n = cv::connectedComponentsWithStats(dark, labels, stats, centroids, 8);
  cv::Rect best;
  for (int i = 1; i < n; ++i) {
    const cv::Rect r(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                     stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
    const bool edge = r.x == 0 || r.y == 0 || r.br().x >= picture.cols || r.br().y >= picture.rows;
    if (!edge && r.area() > best.area()) best = r;
  }
  return best;
}

TEST_F(VidoraProcessTest, ACodeTheProcessingWashesOutIsReadInThePictureFromBeforeIt) {
  struct Case {
    const char* name;
    double degrees;
    bool onDesk;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"whole picture, enlarged", 0, false, {"--dpi", "200"}},
      {"a selection cut out", 0, false, {"--dpi", "200", "--select", "80,60,700,600"}},
      {"a turned page cut out and straightened", 4, true, {"--dpi", "200", "--autocrop"}},
  };
  auto worker = std::make_shared<analysis::BarcodeWorker>(fs::path(VIDORA_TEST_BINARY_DIR) / "bin" /
                                                          "vidora-barcode-worker");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FramedCode fixture = PaleCodeFixture(c.degrees, c.onDesk);
    const fs::path in = dir_ / "pale.png";
    const fs::path out = dir_ / "pale.out.png";
    ASSERT_TRUE(cv::imwrite(in.string(), fixture.picture));
    std::vector<std::string> args = {in.string(),       out.string(), "--finished", "--barcodes",
                                     "--barcode-types", "QRCode",     "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun run = Process(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const cv::Mat delivered = cv::imread(out.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(delivered.empty());

    // The delivered picture alone does not give the code: the reader's own passes (contrast
    // stretch, other sizes) included.
    analysis::clsBarcodeEngine engine(worker, R"({"BarcodeTypes":["QRCode"]})", delivered.cols,
                                      delivered.rows);
    std::vector<analysis::BarcodeReading> direct;
    ASSERT_EQ(engine.ReadBarcodes(delivered, direct), 0) << "the fixture must defeat the reader";

    // The record has it, where the code lies in the delivered picture: inside the frame, which
    // survives the processing, at the fixture's proportions.
    const auto record = nlohmann::json::parse(run.output.substr(run.output.rfind("\n{") + 1));
    const auto& codes = record["BarcodeResult"];
    ASSERT_TRUE(codes.is_object()) << run.output;
    ASSERT_EQ(codes["BarcodeCount"], "1") << run.output;
    const auto& code = codes["Barcode01"];
    EXPECT_EQ(code[0], "PALE-QR-0815");
    EXPECT_EQ(code[1], "QRCode");
    const cv::Rect frame = DarkFrame(delivered);
    ASSERT_GT(frame.width, 100) << "the frame is in the delivered picture";
    const double outer = 2 * (fixture.frameWidth + fixture.quiet * fixture.module) +
                         fixture.symbolModules * fixture.module;
    const double inset = (fixture.frameWidth + fixture.quiet * fixture.module) / outer;
    const double box[4] = {
        std::stod(code[2].get<std::string>()), std::stod(code[3].get<std::string>()),
        std::stod(code[4].get<std::string>()), std::stod(code[5].get<std::string>())};
    const cv::Point2d centre((frame.x + frame.br().x) / 2.0, (frame.y + frame.br().y) / 2.0);
    const double tolerance = 4 + 0.01 * frame.width;
    EXPECT_NEAR((box[0] + box[2]) / 2, centre.x, tolerance) << "frame " << frame;
    EXPECT_NEAR((box[1] + box[3]) / 2, centre.y, tolerance) << "frame " << frame;
    // A turned code's box is the box around it: larger than the code by the turn.
    const double side = (1 - 2 * inset) * frame.width;
    const double grown = c.degrees > 0 ? 0.14 : 0.0;
    EXPECT_NEAR(box[2] - box[0], side * (1 + grown / 2), tolerance + side * grown / 2);
    EXPECT_NEAR(box[3] - box[1], side * (1 + grown / 2), tolerance + side * grown / 2);
  }
}
