// Several documents at once, end to end: the real service on the simulated camera, documents
// placed with vidora-sim, the quadrilaterals read as clients read them (vidoractl, busctl, a
// snapshot result) and checked against the simulator's ground truth.
#include <array>
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/service_records.h"
#include "service_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Quad = std::array<cv::Point2d, 4>;

// Preview pixels between a reported corner and the simulator's.
constexpr double kTolerance = 3.0;

class MultiDetectionE2ETest : public ServiceTest {
 protected:
  void Ctl(const std::vector<std::string>& args) {
    const CommandResult r = Tool("vidoractl", args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // Starts the service with the camera's arm open and multi-document detection on.
  Child StartDetecting() {
    Sim({"reset"});
    Sim({"arm", "open"});
    Sim({"scene", "clear"});
    Child service = StartService();
    EXPECT_TRUE(WaitForDriver(true, 10s));
    Ctl({"register", "play", "command", "MultiSelection=1"});
    return service;
  }

  // The preview-bitmap corners of every document the simulator shows.
  std::vector<Quad> Truth() {
    const CommandResult r = Tool("vidora-sim", {"truth"});
    const auto truth = nlohmann::json::parse(r.out);
    std::vector<Quad> quads;
    for (const auto& doc : truth["documents"]) {
      Quad q;
      for (int i = 0; i < 4; ++i) {
        q[i] = {doc["preview_bitmap"][i][0].get<double>(),
                doc["preview_bitmap"][i][1].get<double>()};
      }
      quads.push_back(q);
    }
    return quads;
  }

  static std::vector<Quad> Quads(const nlohmann::json& documents) {
    std::vector<Quad> quads;
    for (const auto& d : documents) {
      Quad q;
      for (int i = 0; i < 4; ++i) q[i] = {d[i][0].get<double>(), d[i][1].get<double>()};
      quads.push_back(q);
    }
    return quads;
  }

  std::vector<Quad> StatusDocuments() {
    const CommandResult r = Tool("vidoractl", {"status", "--json"});
    if (r.exitCode != 0) return {};
    const auto status = nlohmann::json::parse(r.out, nullptr, false);
    if (!status.is_object()) return {};
    return Quads(status["documents"]);
  }

  // Worst corner distance of `found` to `expected`, whatever corner each starts with.
  static double Worst(const Quad& found, const Quad& expected) {
    double worst = 0;
    for (const cv::Point2d& e : expected) {
      double best = 1e9;
      for (const cv::Point2d& f : found) best = std::min(best, cv::norm(f - e));
      worst = std::max(worst, best);
    }
    return worst;
  }

  // Every expected document reported once, on its corners; nothing else reported.
  static ::testing::AssertionResult Matches(const std::vector<Quad>& found,
                                            const std::vector<Quad>& expected) {
    if (found.size() != expected.size()) {
      return ::testing::AssertionFailure()
             << found.size() << " documents reported, " << expected.size() << " expected";
    }
    std::vector<bool> used(found.size(), false);
    for (std::size_t e = 0; e < expected.size(); ++e) {
      double best = 1e9;
      std::size_t bestIndex = 0;
      for (std::size_t f = 0; f < found.size(); ++f) {
        const double worst = Worst(found[f], expected[e]);
        if (!used[f] && worst < best) best = worst, bestIndex = f;
      }
      if (best > kTolerance) {
        std::ostringstream text;
        text << "document " << e << " off by " << best << " preview pixels: expected";
        for (const auto& p : expected[e]) text << " " << p;
        text << ", nearest reported";
        for (const auto& p : found[bestIndex]) text << " " << p;
        return ::testing::AssertionFailure() << text.str();
      }
      used[bestIndex] = true;
    }
    return ::testing::AssertionSuccess();
  }

  // Polls the status until the reported documents match, up to a limit; the last match result.
  ::testing::AssertionResult WaitForDocuments(const std::vector<Quad>& expected,
                                              std::chrono::seconds limit = 45s) {
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "no status";
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      last = Matches(StatusDocuments(), expected);
      if (last) return last;
      std::this_thread::sleep_for(300ms);
    }
    return last;
  }

  // The documents of a preview result asked for by a plain D-Bus client.
  std::vector<Quad> BusctlDocuments() {
    core::VidoraServiceCommand ask;
    ask.CapturePreview = 1;
    const std::vector<std::uint8_t> bytes = core::Pack(ask);
    std::vector<std::string> argv{"call",
                                  kName,
                                  kPath,
                                  kInterface,
                                  "SetVidoraServiceCommand",
                                  "ay",
                                  std::to_string(bytes.size())};
    for (std::uint8_t b : bytes) argv.push_back(std::to_string(b));
    const CommandResult r = Busctl(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream fields(r.out);
    std::string signature;
    int hr = -1, count = 0;
    unsigned written = 0;
    fields >> signature >> hr >> written >> count;
    EXPECT_EQ(signature, "iuay");
    std::vector<std::uint8_t> result;
    for (int i = 0, value = 0; i < count && fields >> value; ++i) {
      result.push_back(static_cast<std::uint8_t>(value));
    }
    const auto record = core::UnpackResult(result);
    if (!record) {
      ADD_FAILURE() << "no result record in: " << r.out.substr(0, 80);
      return {};
    }
    std::vector<Quad> quads;
    for (std::size_t slot = 0; slot < 30; ++slot) {
      Quad q;
      bool empty = true;
      for (std::size_t i = 0; i < 4; ++i) {
        const auto& p = record->Points[slot * 4 + i];
        q[i] = {static_cast<double>(p.x), static_cast<double>(p.y)};
        empty = empty && p.x == -1 && p.y == -1;
      }
      // Empty slots read (-1, -1) four times.
      if (!empty) quads.push_back(q);
    }
    return quads;
  }
};

TEST_F(MultiDetectionE2ETest, ThreeDocumentsInStatusBusctlAndSnapshot) {
  WriteServiceConfiguration(R"({"SleepInterval":"0"})");
  Child service = StartDetecting();
  Sim({"scene", "add", "--generate", "text", "--x", "-55", "--y", "-85", "--angle", "4", "--width",
       "90", "--height", "120"});
  Sim({"scene", "add", "--generate", "text", "--x", "57", "--y", "-80", "--angle", "-6", "--width",
       "85", "--height", "110"});
  Sim({"scene", "add", "--generate", "blank", "--x", "0", "--y", "88", "--angle", "2", "--width",
       "150", "--height", "100"});
  const std::vector<Quad> truth = Truth();
  ASSERT_EQ(truth.size(), 3u);
  EXPECT_TRUE(WaitForDocuments(truth));
  EXPECT_TRUE(Matches(BusctlDocuments(), truth));

  const fs::path picture = dir_ / "snapshot.png";
  const CommandResult snapshot = Tool("vidoractl", {"snapshot", picture.string(), "--json"}, 120s);
  ASSERT_EQ(snapshot.exitCode, 0) << snapshot.err;
  const auto result =
      nlohmann::json::parse(snapshot.out.substr(snapshot.out.find('{')), nullptr, false);
  ASSERT_TRUE(result.is_object()) << snapshot.out;
  EXPECT_TRUE(Matches(Quads(result["documents"]), truth));

  // Switched off: the quadrilaterals are gone from the status.
  Ctl({"command", "MultiSelection=0"});
  EXPECT_TRUE(WaitForDocuments({}, 15s));
  EXPECT_TRUE(BusctlDocuments().empty());
}

TEST_F(MultiDetectionE2ETest, NestedPageCentreMarkAndEmptyDesk) {
  // A lower minimum area lets a card of about 150 x 150 preview pixels count as a document,
  // so that only its place decides whether it is the centre mark.
  WriteServiceConfiguration(R"({"SleepInterval":"0","FindSquaresMinSize":"10000"})");
  Child service = StartDetecting();

  {
    SCOPED_TRACE("a smaller page lying on a larger one");
    Sim({"scene", "clear"});
    Sim({"scene", "add", "--generate", "text", "--x", "0", "--y", "0", "--angle", "3", "--width",
         "170", "--height", "230"});
    Sim({"scene", "add", "--generate", "blank", "--x", "20", "--y", "30", "--angle", "-4",
         "--width", "70", "--height", "90", "--paper", "#c8b070"});
    const std::vector<Quad> truth = Truth();
    ASSERT_EQ(truth.size(), 2u);
    EXPECT_TRUE(WaitForDocuments({truth[0]}));
  }
  {
    SCOPED_TRACE("a small card in the middle of the field");
    Sim({"scene", "clear"});
    Sim({"scene", "add", "--generate", "blank", "--x", "0", "--y", "0", "--angle", "0", "--width",
         "50", "--height", "52"});
    EXPECT_TRUE(WaitForDocuments({}));
    // Checked twice, a detection pass apart: nothing was merely missing yet.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(Matches(StatusDocuments(), {}));
  }
  {
    SCOPED_TRACE("the same card away from the middle");
    Sim({"scene", "clear"});
    Sim({"scene", "add", "--generate", "blank", "--x", "30", "--y", "0", "--angle", "0", "--width",
         "50", "--height", "52"});
    EXPECT_TRUE(WaitForDocuments(Truth()));
  }
  {
    SCOPED_TRACE("an empty desk");
    Sim({"scene", "clear"});
    EXPECT_TRUE(WaitForDocuments({}));
    EXPECT_TRUE(BusctlDocuments().empty());
  }
}

}  // namespace
}  // namespace e2e
