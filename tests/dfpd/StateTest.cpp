// The state file and its JSON form, and the camera identities the state can describe.
#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "SimTestSupport.h"
#include "dfpd/GroundTruth.h"
#include "dfpd/SimRenderer.h"
#include "dfpd/SimState.h"
#include "dfpd/dfpd.h"

namespace dfpd {
namespace {

// Each test runs on its own root, so a state file saved by one test never reaches another.
class StateTest : public test::TempRoot {};

// Every field is set away from its default, so a field that saving or loading drops shows up as an
// inequality in the final comparison.
TEST_F(StateTest, RoundTripKeepsEveryField) {
  SimState s;
  s.plugged = false;
  s.plugCount = 7;
  s.armClosed = true;
  s.serial = "OV_71M_1475_0001";
  s.deviceType = 0xF1020102u;
  s.firmware = {2, 0, 1, 3};
  s.user = {1, 2, 3, 4};
  s.custom = {1, 2, {1, -2, 3, -4, 5, -6, 7, -8}, 5, -1, 0.25};
  s.board.value19 = 3;
  s.board.caseRaw = 300;
  s.faults = {true, true, 5, true, true, 40};
  Document d;
  d.kind = DocumentKind::kCode128;
  d.payload = "X";
  d.xMm = 1.5;
  d.paper = {1, 2, 3};
  s.scene.documents = {d};
  s.scene.desk = {9, 8, 7};
  s.scene.noise = 0.5;
  Prop hand;
  hand.kind = PropKind::kHand;
  hand.xMm = -40;
  hand.angleDeg = 90;
  hand.colour = {120, 150, 205};
  Prop lamp;
  lamp.yMm = -170;
  lamp.widthMm = 120;
  s.scene.props = {hand, lamp};
  s.scene.shadow = {0.4, 10, -5, 30, 12};
  ASSERT_NO_FATAL_FAILURE(Save(s));
  SimState back;
  std::string error;
  ASSERT_TRUE(LoadSimState(SimStatePath(), &back, &error)) << error;
  EXPECT_TRUE(back == s);
}

// Each text is valid JSON that breaks one rule (wrong type, out-of-range number, wrong array
// length, unknown kind, non-object root), so parse succeeds and only FromJson refuses; a refusal
// must also leave a reason.
TEST_F(StateTest, BadMembersAreRefusedWithAReason) {
  const char* cases[] = {
      R"({"plugged": "yes"})",
      R"({"custom_settings": {"lens_version": 70000}})",
      R"({"custom_settings": {"corners": [1, 2, 3]}})",
      R"({"firmware": [1, 2, 3, 10]})",
      R"({"scene": {"documents": [{"kind": "poster"}]}})",
      R"({"scene": {"documents": [{"kind": "text", "paper": "red"}]}})",
      R"({"faults": {"slow_ms": -5}})",
      R"({"scene": {"props": [{"kind": "cat"}]}})",
      R"({"scene": {"props": [{"kind": "bright", "width_mm": 0}]}})",
      R"({"scene": {"shadow": {"strength": 1.5}}})",
      R"({"scene": {"shadow": 3}})",
      R"([1, 2])",
  };
  for (const char* text : cases) {
    SimState s;
    std::string error;
    EXPECT_FALSE(FromJson(nlohmann::json::parse(text), &s, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// The order matters: with no file the default camera is present; a saved unplugged state makes it
// absent; a truncated file must leave that last good state, not the default.
TEST_F(StateTest, MissingFileIsTheDefaultCameraAndABrokenFileKeepsTheLastGoodOne) {
  EXPECT_EQ(DFDeviceIsPresent(), 1);  // no file: the built-in camera is plugged in
  SimState s;
  s.plugged = false;
  Save(s);
  EXPECT_EQ(DFDeviceIsPresent(), 0);
  {
    // The inner scope closes the stream, so the broken text is on disk before the next query.
    std::ofstream out(SimStatePath(), std::ios::trunc);
    out << "{\"plugged\": tr";
  }
  EXPECT_EQ(DFDeviceIsPresent(), 0);
}

TEST(CameraIdentityTest, SerialsAndTypes) {
  struct Case {
    const char* serial;
    int type;
  };
  const Case cases[] = {
      {"OV_73X_1408_0089", 7750},
      {"OV_73X_1478_0089", 7756},
      {"OV_70Q_9999_0000", 7750},
      {"OV_72G_1509_0123", 7752},
      {"OV_72G_1575_0123", 7758},
      {"OV_71S_1580_0001", 7751},
      {"OV_71R_1500_0001", 7753},
      {"OV_71R_1570_0001", 7755},
      {"OV_73M_1490_0001", 7757},
      {"OV_61X_1408_0089", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(CameraTypeFromSerial(c.serial), c.type) << c.serial;
  // Every type survives the round trip from a template serial, and the last five characters of the
  // template are kept.
  for (int type = 7750; type <= 7758; ++type) {
    const std::string serial = SerialForCameraType(type, "OV_73X_1408_0089");
    EXPECT_EQ(CameraTypeFromSerial(serial), type) << serial;
    EXPECT_EQ(serial.substr(11), "_0089");
  }
  EXPECT_TRUE(IsLandscapeSensor(7756));
  EXPECT_FALSE(IsLandscapeSensor(7754));
}

TEST(CameraIdentityTest, GainRegisterFormat) {
  EXPECT_DOUBLE_EQ(GainFactor(0x1040), 1.0);
  EXPECT_DOUBLE_EQ(GainFactor(0x1070), 1.75);
  EXPECT_DOUBLE_EQ(GainFactor(0x1840), 2.0);
  EXPECT_DOUBLE_EQ(GainFactor(0x1C48), 4.5);
  EXPECT_DOUBLE_EQ(GainFactor(0x2040), 2.0);  // digital doubling (prime light adds 0x1000)
}

TEST_F(StateTest, SetupFollowsTheCustomSettings) {
  SimState s;
  s.serial = "OV_73X_1478_0089";
  s.custom.lensVersion = 2;
  EXPECT_EQ(SetupFromState(s).type, 7756);
  EXPECT_EQ(SetupFromState(s).lensVersion, 2);
  // The corners are set to ones to show that they are ignored together with the lens version.
  s.custom.dataVersion = 0;  // not parsed: lens 1 with the default corners
  s.custom.corners = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(SetupFromState(s).lensVersion, 1);
  EXPECT_EQ(SetupFromState(s).corners, kDefaultCorners);
}

TEST_F(StateTest, PictureFilesLieOnTheDeskAtTheirSize) {
  const auto file = root_ / "photo.png";
  cv::Mat picture(300, 600, CV_8UC3, cv::Scalar(20, 200, 240));
  ASSERT_TRUE(cv::imwrite(file.string(), picture));
  Document doc;
  doc.kind = DocumentKind::kFile;
  doc.file = file.string();
  cv::Size2d size;
  ASSERT_TRUE(DocumentSizeMm(doc, &size));
  // The height follows from the file's aspect: a 100 mm width times 300/600 gives 50 mm.
  EXPECT_NEAR(size.width, 50.8, 1e-9);  // 600 pixels at 300 dpi
  EXPECT_NEAR(size.height, 25.4, 1e-9);
  doc.widthMm = 100;
  ASSERT_TRUE(DocumentSizeMm(doc, &size));
  EXPECT_NEAR(size.height, 50, 1e-9);

  Scene scene;
  // With noise off, the only difference between the two previews inside the 16-pixel square around
  // the sheet's centre (the midpoint of corners 0 and 2) is the picture.
  scene.noise = 0;
  scene.documents.clear();
  SimRenderer renderer;
  cv::Mat empty, withPicture;
  renderer.RenderPreview(scene, CameraSetup{}, SensorSettings{}, 4, empty);
  scene.documents = {doc};
  renderer.RenderPreview(scene, CameraSetup{}, SensorSettings{}, 4, withPicture);
  const Quad q = ComputeGroundTruth(scene, CameraSetup{}).documents.at(0).preview;
  const cv::Point centre((q[0] + q[2]) * 0.5);
  const cv::Rect around(centre.x - 8, centre.y - 8, 16, 16);
  EXPECT_GT(cv::mean(withPicture(around))[0], cv::mean(empty(around))[0] + 20);

  // A missing file gives no size, and the ground truth leaves the document out rather than
  // failing.
  doc.file = (root_ / "missing.png").string();
  EXPECT_FALSE(DocumentSizeMm(doc, &size));
  scene.documents = {doc};
  EXPECT_TRUE(ComputeGroundTruth(scene, CameraSetup{}).documents.empty());
}

}  // namespace
}  // namespace dfpd
