// vidora-sim from the command line: state edits, ground truth, grabs and refused arguments.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/wait.h>

#include "SimTestSupport.h"
#include "dfpd/SimState.h"

namespace dfpd {
namespace {

class ToolTest : public test::TempRoot {
 protected:
  // Runs vidora-sim; returns its exit code and its standard output in *out.
  int Sim(const std::string& args, std::string* out = nullptr) {
    // Standard error is thrown away by the shell redirect, so only standard output reaches *out.
    // The arguments are pasted in unquoted, so the shell interprets any quoting inside them, as
    // with '#c8cdd2' below.
    const std::string cmd =
        (test::ExecutableDir() / "vidora-sim").string() + " " + args + " 2>/dev/null";
    // popen runs the command through the shell. A null return means no child was started and is
    // reported as -1, a value none of the tests expects.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = ::pclose(p);
    if (out) *out = text;
    // A child ended by a signal also yields -1, which keeps it apart from the exit codes 0, 1 and
    // 2 that the tests compare against.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // A failed load adds a non-fatal failure with the error text and still returns a
  // default-constructed state, so the calling test goes on.
  SimState Load() {
    SimState s;
    std::string error;
    EXPECT_TRUE(LoadSimState(SimStatePath(), &s, &error)) << error;
    return s;
  }
};

TEST_F(ToolTest, BadArgumentsExitWithTwo) {
  const char* cases[] = {
      "",
      "frobnicate",
      "plug now",
      "arm half",
      "camera",
      "camera --type 7760",
      "camera --lens 4",
      "camera --firmware 1.5.0",
      "camera --corners 1,2,3",
      "scene add --generate poster --x 0 --y 0 --angle 0",
      "scene add --generate text --x 0 --y 0",
      "scene add --generate text --x zero --y 0 --angle 0",
      "scene add /nonexistent.png --x 0 --y 0 --angle 0",
      "scene wipe",
      "light --ambient -1",
      "fault bogus on",
      "fault i2c-fails maybe",
      "fault slow-ms -4",
      "prop add poster --x 0 --y 0",
      "prop add hand --x 0",
      "prop add bright --x 0 --y 0 --width 0",
      "prop add --x 0 --y 0",
      "prop remove",
      "shadow --strength 0.4 --x 0 --y 0",
      "shadow --strength 1.5 --x 0 --y 0 --angle 0",
      "shadow --strength 0.4 --x 0 --y 0 --angle 0 --softness -1",
      "grab out.png",
      "grab --preview --full out.png",
  };
  // Every refused argument list must exit with 2. The streamed message names the case that failed.
  for (const char* args : cases) EXPECT_EQ(Sim(args), 2) << "vidora-sim " << args;
  // Checked once after all cases: none of the refused commands may have created the state file.
  EXPECT_FALSE(std::filesystem::exists(SimStatePath()));  // nothing half-done was written
}

TEST_F(ToolTest, EditsReachTheStateFile) {
  ASSERT_EQ(Sim("unplug"), 0);
  EXPECT_FALSE(Load().plugged);
  ASSERT_EQ(Sim("plug"), 0);
  EXPECT_TRUE(Load().plugged);
  // After one unplug followed by one plug, the stored count is 1.
  EXPECT_EQ(Load().plugCount, 1u);
  ASSERT_EQ(Sim("arm closed"), 0);
  EXPECT_TRUE(Load().armClosed);
  // The camera type is not kept as a field of its own; it is read back from the serial through
  // CameraTypeFromSerial. "--board yes" shows up as custom.cameraType 1.
  ASSERT_EQ(Sim("camera --type 7756 --lens 2 --prime-light 1 --firmware 1.6.0.2 --board yes"), 0);
  SimState s = Load();
  EXPECT_EQ(CameraTypeFromSerial(s.serial), 7756);
  EXPECT_EQ(s.custom.lensVersion, 2);
  EXPECT_EQ(s.custom.primeLight, 1);
  EXPECT_EQ(s.custom.cameraType, 1);
  EXPECT_EQ(s.firmware, (std::array<int, 4>{1, 6, 0, 2}));
  ASSERT_EQ(Sim("fault init-fails on --result 5"), 0);
  ASSERT_EQ(Sim("fault slow-ms 30"), 0);
  EXPECT_TRUE(Load().faults.initFails);
  EXPECT_EQ(Load().faults.initResult, 5);
  EXPECT_EQ(Load().faults.slowMs, 30);
  ASSERT_EQ(Sim("scene clear"), 0);
  // The negative y offset is accepted and stored as given.
  ASSERT_EQ(Sim("scene add --generate nullobject --x 10 --y -20 --angle 15"), 0);
  ASSERT_EQ(Sim("scene add --generate qr --x 0 --y 0 --angle 0 --width 50 --payload hi"), 0);
  s = Load();
  ASSERT_EQ(s.scene.documents.size(), 2u);
  EXPECT_EQ(s.scene.documents[0].kind, DocumentKind::kNullObject);
  EXPECT_EQ(s.scene.documents[0].yMm, -20);
  EXPECT_EQ(s.scene.documents[1].widthMm, 50);
  std::string out;
  // "truth" prints JSON on standard output, which is parsed here.
  ASSERT_EQ(Sim("truth", &out), 0);
  const auto truth = nlohmann::json::parse(out);
  EXPECT_EQ(truth["camera_type"], 7756);
  EXPECT_EQ(truth["documents"].size(), 2u);
  ASSERT_EQ(Sim("status", &out), 0);
  EXPECT_EQ(nlohmann::json::parse(out)["state"]["arm_closed"], true);
}

// The conditions that make detection hard: a light desk, bright objects, a hand, a shadow.
TEST_F(ToolTest, HardConditionsReachTheScene) {
  // The single quotes keep the shell from taking # as the start of a comment.
  ASSERT_EQ(Sim("light --desk '#c8cdd2'"), 0);
  ASSERT_EQ(Sim("prop add bright --x 0 --y -140 --width 120 --height 60"), 0);
  ASSERT_EQ(Sim("prop add hand --x 115 --y 5 --angle 180 --height 70 --width 77"), 0);
  ASSERT_EQ(Sim("shadow --strength 0.45 --x 1 --y 2 --angle 30 --softness 12"), 0);
  SimState s = Load();
  // Bgr holds blue, green, red in that order, so '#c8cdd2' becomes {0xd2, 0xcd, 0xc8}.
  EXPECT_EQ(s.scene.desk, (Bgr{0xd2, 0xcd, 0xc8}));
  ASSERT_EQ(s.scene.props.size(), 2u);
  EXPECT_EQ(s.scene.props[0].kind, PropKind::kBrightObject);
  EXPECT_EQ(s.scene.props[0].yMm, -140);
  EXPECT_EQ(s.scene.props[0].widthMm, 120);
  EXPECT_EQ(s.scene.props[1].kind, PropKind::kHand);
  EXPECT_EQ(s.scene.props[1].angleDeg, 180);
  EXPECT_NE(s.scene.props[1].colour, s.scene.props[0].colour);  // skin, not white
  EXPECT_EQ(s.scene.shadow.strength, 0.45);
  EXPECT_EQ(s.scene.shadow.angleDeg, 30);
  EXPECT_EQ(s.scene.shadow.softnessMm, 12);
  // Clearing the documents keeps the props; each has its own way out.
  ASSERT_EQ(Sim("scene clear"), 0);
  EXPECT_EQ(Load().scene.props.size(), 2u);
  ASSERT_EQ(Sim("prop clear"), 0);
  ASSERT_EQ(Sim("shadow off"), 0);
  s = Load();
  EXPECT_TRUE(s.scene.props.empty());
  EXPECT_EQ(s.scene.shadow.strength, 0);
}

TEST_F(ToolTest, GrabWritesAPicture) {
  const auto file = root_ / "preview.png";
  // A preview grab must produce a 916 by 687 picture with one channel. cv::Size is (width,
  // height).
  ASSERT_EQ(Sim("grab --preview " + file.string()), 0);
  cv::Mat p = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(p.size(), cv::Size(916, 687));
  EXPECT_EQ(p.channels(), 1);
  ASSERT_EQ(Sim("unplug"), 0);
  // Grabbing with the camera unplugged exits with 1, not the 2 used for refused arguments.
  EXPECT_EQ(Sim("grab --preview " + file.string()), 1);  // a failure, not a usage error
}

}  // namespace
}  // namespace dfpd
