// Document detection and the live preview end to end: the real service on the simulated camera,
// documents placed with vidora-sim, read back as a client reads them (vidoractl status, preview
// pictures) and checked against the simulator's ground truth.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "service/VidoraClient.h"
#include "service_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Corners = std::array<cv::Point2d, 4>;

class DetectionE2ETest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ReadSectionsHere();
    WriteServiceConfiguration(R"({"SleepInterval":"0"})");
  }

  nlohmann::json Status() {
    const CommandResult r = Tool("vidoractl", {"status", "--json"});
    if (r.exitCode != 0) return {};
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  // The truth's preview-bitmap corners of the first document, in the detector's order (P1
  // top-right, P2 top-left, P3 bottom-left, P4 bottom-right).
  Corners Truth() {
    const CommandResult r = Tool("vidora-sim", {"truth"});
    const auto truth = nlohmann::json::parse(r.out);
    const auto& q = truth["documents"].at(0)["preview_bitmap"];  // tl, tr, br, bl
    auto p = [&](int i) { return cv::Point2d(q[i][0].get<double>(), q[i][1].get<double>()); };
    return {p(1), p(0), p(3), p(2)};
  }

  static Corners Reported(const nlohmann::json& status) {
    Corners c;
    for (int i = 0; i < 4; ++i) {
      c[i] = {status["corners"][i][0].get<double>(), status["corners"][i][1].get<double>()};
    }
    return c;
  }
  static double WorstError(const Corners& a, const Corners& b) {
    double worst = 0;
    for (int i = 0; i < 4; ++i) worst = std::max(worst, cv::norm(a[i] - b[i]));
    return worst;
  }

  // Polls the status until `done` holds or the limit passes; the last status.
  template <class Condition>
  nlohmann::json WaitStatus(Condition done, std::chrono::seconds limit = 40s) {
    nlohmann::json status;
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      status = Status();
      if (status.is_object() && done(status)) break;
      std::this_thread::sleep_for(300ms);
    }
    return status;
  }
};

TEST_F(DetectionE2ETest, DocumentsCardAndEmptyDeskAgainstTheTruth) {
  for (const char* type : {"7750", "7756"}) {
    SCOPED_TRACE(type);
    Sim({"reset"});
    Sim({"camera", "--type", type});
    Sim({"arm", "open"});
    Sim({"scene", "clear"});
    Child service = StartService();
    auto player = Player();

    for (const char* angle : {"0", "7", "-15"}) {
      SCOPED_TRACE(std::string("angle ") + angle);
      Sim({"scene", "clear"});
      Sim({"scene", "add", "--generate", "text", "--x", "0", "--y", "0", "--angle", angle,
           "--width", "150", "--height", "200"});
      const Corners truth = Truth();
      double error = 1e9;
      const nlohmann::json status = WaitStatus([&](const nlohmann::json& s) {
        error = WorstError(Reported(s), truth);
        return (s["DetectionState"] == 1 || s["DetectionState"] == 2) && error <= 3.0;
      });
      EXPECT_LE(error, 3.0) << status.dump();
      std::printf("model %s at %s deg: worst corner %.2f preview pixels from the truth\n", type,
                  angle, error);
      EXPECT_TRUE(status["DetectionState"] == 1 || status["DetectionState"] == 2) << status.dump();
      EXPECT_EQ(status["ValidFrame"], 1);
      EXPECT_NEAR(status["ObjectAngle"].get<int>() / 1000.0, -std::stod(angle), 1.5)
          << "the skew of the top edge as the picture shows it";
    }

    // The reference card alone: the null-object state, and the resolution it gives.
    Sim({"scene", "clear"});
    Sim({"scene", "add", "--generate", "nullobject", "--x", "20", "--y", "-30", "--angle", "5"});
    const nlohmann::json card =
        WaitStatus([](const nlohmann::json& s) { return s["DetectionState"] == -1; });
    ASSERT_EQ(card["DetectionState"], -1) << card.dump();
    EXPECT_EQ(card["DetectionFlag"], 1);
    auto resolution = [](const Corners& c) {
      return std::max(cv::norm(c[0] - c[1]), cv::norm(c[0] - c[3])) / 8.9 * 2.54 * 4;
    };
    const double truthDpi = resolution(Truth());
    EXPECT_NEAR(resolution(Reported(card)), truthDpi, truthDpi * 0.02);
    std::printf("model %s reference card: %.1f dpi measured, %.1f dpi true\n", type,
                resolution(Reported(card)), truthDpi);

    // An empty desk: no document.
    Sim({"scene", "clear"});
    const nlohmann::json empty = WaitStatus([](const nlohmann::json& s) {
      return s["DetectedObjectCount"] == 0 && s["ValidFrame"] == 0;
    });
    EXPECT_EQ(empty["DetectedObjectCount"], 0) << empty.dump();
    EXPECT_EQ(empty["DetectionState"], 0);
    EXPECT_EQ(empty["ValidFrame"], 0);
    EXPECT_EQ(empty["DetectionFlag"], 0);

    service.Signal(SIGTERM);
    ASSERT_TRUE(service.WaitFor(10s).has_value());
  }
}

TEST_F(DetectionE2ETest, LaserAutoOffDimsThePreviewAndShowsTheStandbyPicture) {
  WriteServiceConfiguration(R"({"SleepInterval":"0","AutoLaserOff":"8"})");
  Sim({"arm", "open"});
  Child service = StartService();
  auto player = Player();
  ASSERT_TRUE(WaitForFrame(*player));
  const fs::path picture = dir_ / "preview.png";
  auto centreAndTop = [&](cv::Scalar* centre, cv::Scalar* top) {
    const CommandResult r = Tool("vidoractl", {"preview", picture.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const cv::Mat colour = cv::imread(picture.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(colour.empty());
    *centre = cv::mean(colour(cv::Rect(colour.cols / 2 - 150, colour.rows / 2 - 40, 300, 80)));
    *top = cv::mean(colour(cv::Rect(100, 100, colour.cols - 200, 100)));
  };
  // Shortly after the start the page is bright.
  cv::Scalar centre, top;
  centreAndTop(&centre, &top);
  ASSERT_GT(top[1], 150) << "the laser went off before the first look";

  std::this_thread::sleep_for(9s);
  centreAndTop(&centre, &top);
  EXPECT_LT(top[1], 110) << "dimmed";
  // The standby panel is a dark slate blue: blue above red, unlike the white page.
  EXPECT_LT(centre[1], 90);
  EXPECT_GT(centre[0], centre[2] + 10) << centre;

  ASSERT_EQ(Tool("vidoractl", {"laser", "retrigger"}).exitCode, 0);
  std::this_thread::sleep_for(1s);
  centreAndTop(&centre, &top);
  EXPECT_GT(top[1], 150) << "bright again after the retrigger";
}

}  // namespace
}  // namespace e2e
