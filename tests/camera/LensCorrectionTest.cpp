// Lens-correction pictures: which file serves, the three maps, and the debug-image folder.
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "CameraFixture.h"
#include "camera/CCam_7750.h"
#include "camera/LensCorrection.h"
#include "platform/paths.h"

namespace camera {
namespace {

namespace fs = std::filesystem;

// Pictures told apart by their colour: the camera's own file is 200, the shared one 60.
void WriteMap(const fs::path& file, int value, int channels = 3, cv::Size size = {64, 48}) {
  // Parent folders are created first so the write succeeds under a freshly removed folder. An
  // ASSERT in a void helper only leaves the helper, and the calling test goes on after recording
  // the failure.
  fs::create_directories(file.parent_path());
  // Every channel holds the same value, so any channel of any pixel read back equals it.
  const cv::Mat picture(size, CV_8UC(channels), cv::Scalar::all(value));
  ASSERT_TRUE(cv::imwrite(file.string(), picture)) << file;
}

// The file exists under an image name but cannot be decoded, which drives the unreadable-file
// path.
void WriteGarbage(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "not a picture";
}

class LensCorrectionTest : public testsupport::CameraFixture {
 protected:
  fs::path Folder() const { return root_ / "lens"; }
};

// The camera's own file is named after serial 73141, which is the serial loaded below. It wins
// whenever it decodes at a usable size. An unreadable or 3x3 own file falls back to default.png,
// and when neither serves, no map is set.
TEST_F(LensCorrectionTest, CameraFileBeforeSharedFileBeforeNone) {
  enum class File { kNone, kGood, kGarbage, kTiny };
  struct Case {
    const char* name;
    File own;
    File shared;
    std::optional<int> value;  // the map's colour, nothing for no map
  };
  const Case cases[] = {
      {"neither", File::kNone, File::kNone, std::nullopt},
      {"shared only", File::kNone, File::kGood, 60},
      {"own only", File::kGood, File::kNone, 200},
      {"own wins", File::kGood, File::kGood, 200},
      {"unreadable own, shared serves", File::kGarbage, File::kGood, 60},
      {"unreadable both", File::kGarbage, File::kGarbage, std::nullopt},
      {"too small own, shared serves", File::kTiny, File::kGood, 60},
  };
  for (const Case& c : cases) {
    // Clearing the folder keeps files from the previous case out of this one.
    fs::remove_all(Folder());
    const auto make = [](File kind, const fs::path& file, int value) {
      if (kind == File::kGood) WriteMap(file, value);
      if (kind == File::kGarbage) WriteGarbage(file);
      if (kind == File::kTiny) WriteMap(file, value, 3, {3, 3});
    };
    make(c.own, Folder() / "73141.png", 200);
    make(c.shared, Folder() / "default.png", 60);

    LensCorrection lens;
    // A map from an earlier camera must not survive a load that finds nothing.
    WriteMap(root_ / "earlier" / "1.png", 99);
    // Loading serial 1 from another folder first leaves a map in place, so the checks below prove
    // that a load finding nothing clears it.
    lens.Load(1, root_ / "earlier");
    ASSERT_TRUE(lens.IsSet());

    // Load returns the path of the file it used, or an empty path when none served.
    const fs::path used = lens.Load(73141, Folder());
    EXPECT_EQ(lens.IsSet(), c.value.has_value()) << c.name;
    const auto maps = lens.Lock();
    if (!c.value) {
      EXPECT_TRUE(used.empty()) << c.name;
      EXPECT_TRUE(maps.Full().empty() && maps.Quarter().empty() && maps.Half().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(used.filename(), *c.value == 200 ? "73141.png" : "default.png") << c.name;
    // The quarter and half maps are each side divided by 4 and by 2, so 64x48 gives 16x12 and
    // 32x24.
    ASSERT_EQ(maps.Full().size(), cv::Size(64, 48)) << c.name;
    EXPECT_EQ(maps.Quarter().size(), cv::Size(16, 12)) << c.name;
    EXPECT_EQ(maps.Half().size(), cv::Size(32, 24)) << c.name;
    // Index 1 is the green channel; WriteMap filled all channels alike, so it carries the case's
    // value.
    EXPECT_EQ(maps.Full().at<cv::Vec3b>(10, 10)[1], *c.value) << c.name;
    EXPECT_EQ(maps.Quarter().at<cv::Vec3b>(5, 5)[1], *c.value) << c.name;
    EXPECT_EQ(maps.Half().at<cv::Vec3b>(5, 5)[1], *c.value) << c.name;
  }
}

// The full map keeps the file's channels; the preview's maps are always blue-green-red.
TEST_F(LensCorrectionTest, FullMapKeepsItsChannelsPreviewMapsAreColour) {
  // With a 3664x2748 source, the quarter map is 916x687 and the half map 1832x1374. This holds for
  // grey, colour and four-channel files alike.
  for (const int channels : {1, 3, 4}) {
    fs::remove_all(Folder());
    WriteMap(Folder() / "default.png", 128, channels, {3664, 2748});
    LensCorrection lens;
    ASSERT_FALSE(lens.Load(5, Folder()).empty());
    const auto maps = lens.Lock();
    EXPECT_EQ(maps.Full().channels(), channels);
    EXPECT_EQ(maps.Quarter().type(), CV_8UC3);
    EXPECT_EQ(maps.Half().type(), CV_8UC3);
    EXPECT_EQ(maps.Quarter().size(), cv::Size(916, 687));
    EXPECT_EQ(maps.Half().size(), cv::Size(1832, 1374));
  }
}

// The shared map is written before the camera connects. It is expected to be unset until
// InitCamDevice brings the status to connected, and set afterwards.
TEST_F(LensCorrectionTest, CameraLoadsItsMapOnConnectAndOnRequest) {
  WriteMap(platform::LensCorrectionDir() / "default.png", 60);
  auto device = ConnectedDevice();
  CCam_7750 cam(State(), MakeDevice(device));
  EXPECT_FALSE(cam.IsLensCorrectionImageSet());
  ASSERT_TRUE(cam.QueryDeviceConnected());
  ASSERT_EQ(cam.InitCamDevice(), 0);
  ASSERT_EQ(cam._GetCamStatus(), eCAM_CONNECTED);
  EXPECT_TRUE(cam.IsLensCorrectionImageSet());

  // After the shared file is removed, an explicit reload must clear the map. Writing a file named
  // after the camera's serial then makes the reload pick up value 200.
  fs::remove(platform::LensCorrectionDir() / "default.png");
  cam.LoadLensCorrection(cam.GetSerialNumber());
  EXPECT_FALSE(cam.IsLensCorrectionImageSet());
  WriteMap(platform::LensCorrectionDir() / (std::to_string(cam.GetSerialNumber()) + ".png"), 200);
  cam.LoadLensCorrection(cam.GetSerialNumber());
  ASSERT_TRUE(cam.IsLensCorrectionImageSet());
  // Index 0 is the blue channel of the quarter map, holding the 200 written into the camera's own
  // file.
  EXPECT_EQ(cam.Lens().Lock().Quarter().at<cv::Vec3b>(2, 2)[0], 200);
}

// With writing set to 1 and an empty path, the folder is ServiceDataDir with a trailing slash. A
// given path is used as written. A setting of 0 or -1 gives an empty folder even when a path is
// set.
TEST_F(LensCorrectionTest, DebugImageFolderFollowsTheSettings) {
  struct Case {
    int write;
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {1, "", platform::ServiceDataDir().string() + "/"},
      {1, "/srv/debug/", "/srv/debug/"},
      {0, "/srv/debug/", ""},
      {-1, "", ""},
  };
  for (const Case& c : cases) {
    // Both settings are stored before each camera is built, so every case's camera sees only its
    // own values.
    backend_->Set("WriteDebugImages", c.write);
    backend_->SetText("WriteDebugImagesPath", c.path);
    CCam_7750 cam(State(), MakeDevice(ConnectedDevice()));
    EXPECT_EQ(cam.DebugImageFolder(), c.expected) << c.write << " '" << c.path << "'";
  }
}

}  // namespace
}  // namespace camera
