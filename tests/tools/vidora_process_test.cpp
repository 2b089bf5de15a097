// vidora-process as a user runs it: a recorded raw frame of a simulated page, and a finished
// picture, each turned into the delivered picture; wrong inputs refused with the reason.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/wait.h>
#include <unistd.h>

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
