// The snapshot options as the tools read them, and pictures written by their file's extension.
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <tiffio.h>
#include <unistd.h>

#include "picture_files.h"
#include "snapshot_options.h"

namespace vidoractl {
namespace {

namespace fs = std::filesystem;

// Parses "snapshot OUT <options>" as vidoractl does; the error text, empty when accepted.
std::string Parse(const std::vector<std::string>& options, SnapshotOptions& out,
                  SnapshotOptionSet allowed = {true, false}) {
  std::vector<std::string> args{"snapshot", "out.png"};
  args.insert(args.end(), options.begin(), options.end());
  // i starts at OUT; success must leave i on the last argument, so with {"--json"} (three args) i
  // must end at 2, otherwise the first unread argument is reported.
  std::size_t i = 1;
  const auto error = ParseSnapshotOptions(args, i, allowed, out);
  if (!error && i + 1 != args.size()) return "stopped early at " + args[i + 1];
  // An empty text means the options were accepted.
  return error.value_or("");
}

TEST(SnapshotOptionsTest, ValuesMakeTheCommandRecord) {
  SnapshotOptions o;
  ASSERT_EQ(Parse({"--bw", "--dpi", "400", "--contrast", "50", "--filter", "3", "--select",
                   "10,20,990,980", "--compress", "--phases", "--json"},
                  o),
            "");
  // The second argument shows up as CaptureFullFrame.
  const core::VidoraServiceCommand c = SnapshotCommand(o, 3);
  EXPECT_EQ(c.CaptureFullFrame, 3);
  EXPECT_EQ(c.Colormode, 3);
  EXPECT_EQ(c.Resolution, 400);
  EXPECT_EQ(c.Contrast, 50);
  EXPECT_EQ(c.Filter, 3);
  // A manual selection leaves AutoCrop at 0.
  EXPECT_EQ(c.AutoCrop, 0);
  EXPECT_EQ(c.rectManualSelectionLeft, 10);
  EXPECT_EQ(c.rectManualSelectionTop, 20);
  EXPECT_EQ(c.rectManualSelectionRight, 990);
  EXPECT_EQ(c.rectManualSelectionBottom, 980);
  EXPECT_EQ(c.SharedMemCompressedBitmaps, 1);
  EXPECT_TRUE(o.phases && o.json);

  // Defaults: colour at 300 dpi, nothing else asked; the compressed-copy flag is left alone so
  // that another client's compressed previews go on.
  SnapshotOptions d;
  ASSERT_EQ(Parse({}, d), "");
  const core::VidoraServiceCommand plain = SnapshotCommand(d, 1);
  EXPECT_EQ(plain.Colormode, 1);
  EXPECT_EQ(plain.Resolution, 300);
  // -1 marks a value that was not asked for.
  EXPECT_EQ(plain.Contrast, -1);
  EXPECT_EQ(plain.Filter, -1);
  EXPECT_EQ(plain.rectManualSelectionLeft, -1);
  EXPECT_EQ(plain.SharedMemCompressedBitmaps, -1);
}

TEST(SnapshotOptionsTest, BadValuesAreRefusedWithTheReason) {
  struct Case {
    std::vector<std::string> options;
    const char* reason;
  };
  // The two --dpi cases show the range check comes first: 500 is out of range, while 150 lies in
  // range but is not one of the four steps. An unknown option is reported by name.
  const Case cases[] = {
      {{"--dpi", "150"}, "--dpi must be 100, 200, 300 or 400"},
      {{"--dpi", "500"}, "--dpi must lie in 100..400"},
      {{"--dpi"}, "--dpi needs a number"},
      {{"--contrast", "x"}, "--contrast needs a number"},
      {{"--contrast", "-1"}, "--contrast must lie in 0..100"},
      {{"--filter", "4"}, "--filter must lie in -1..3"},
      {{"--select", "1,2,3"}, "--select needs four values L,T,R,B"},
      {{"--select", "1,2,3,1001"},
       "--select takes four values 0..1000 (thousandths of the preview)"},
      {{"--select", "500,2,400,900"}, "--select needs left < right and top < bottom"},
      {{"--select", "1,2,3,4", "--autocrop"}, "--select and --autocrop exclude each other"},
      {{"--gray", "--bw"}, "choose one of --color, --gray and --bw"},
      {{"--finished"}, "unknown snapshot option --finished"},
      {{"--sharpen"}, "unknown snapshot option --sharpen"},
  };
  for (const Case& c : cases) {
    SnapshotOptions o;
    // Labels a failure with the first option of its case.
    EXPECT_EQ(Parse(c.options, o), c.reason) << c.options.front();
  }
  // vidora-process takes --finished and not --phases.
  SnapshotOptions o;
  // The first field of the allowed set admits --phases and the second --finished: the default
  // {true, false} accepts --phases, while this one accepts --finished and refuses --phases.
  EXPECT_EQ(Parse({"--finished"}, o, {false, true}), "");
  EXPECT_TRUE(o.finished);
  EXPECT_EQ(Parse({"--phases"}, o, {false, true}), "unknown snapshot option --phases");
}

class PictureFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the directory name keeps test processes running side by side from sharing files.
    dir_ = fs::temp_directory_path() / ("tool-pictures-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A picture with a padded stride: a dark bar on light paper, rows with a colour gradient.
  static Picture Page(int channels) {
    Picture p;
    p.width = 101;
    p.height = 60;
    p.channels = channels;
    // Rounds each row up to a multiple of four bytes: 101 × 3 = 303 becomes 304, and 101 × 1 = 101
    // becomes 104.
    p.stride = static_cast<std::size_t>(p.width * channels + 3) & ~std::size_t{3};
    // The padding keeps 0xEE, so output that took padding bytes for pixels would differ from the
    // expected values.
    p.pixels.assign(p.stride * p.height, 0xEE);  // the padding bytes too
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        std::uint8_t* px = p.pixels.data() + y * p.stride + x * channels;
        // Ink fills x 30..69, y 20..39 with 10; paper is 200, 220 and 240 by channel.
        const bool ink = y >= 20 && y < 40 && x >= 30 && x < 70;
        for (int c = 0; c < channels; ++c)
          px[c] = ink ? 10 : static_cast<std::uint8_t>(200 + c * 20);
      }
    }
    return p;
  }

  fs::path dir_;
};

TEST_F(PictureFilesTest, EachExtensionGivesItsFormatWithThePixels) {
  struct Case {
    const char* name;
    int channels;
    bool blackWhite;
    int readChannels;
    int tolerance;  // JPEG is lossy
  };
  const Case cases[] = {
      {"colour.png", 3, false, 3, 0},  {"grey.PNG", 1, false, 1, 0},
      {"colour.jpg", 3, false, 3, 12}, {"grey.jpeg", 1, false, 1, 12},
      {"colour.tif", 3, false, 3, 0},  {"grey.tiff", 1, false, 1, 0},
      {"bw.tif", 1, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture page = Page(c.channels);
    if (c.blackWhite) {
      // Paper (200 or more) becomes 255 and ink (10) becomes 0, so a one-bit file can keep every
      // value exactly.
      for (auto& v : page.pixels) v = v < 128 ? 0 : 255;
    }
    std::string error;
    const fs::path path = dir_ / c.name;
    ASSERT_TRUE(WritePicture(path, page, c.blackWhite, 95, error)) << error;
    // A successful write must leave no path.part file behind.
    EXPECT_FALSE(fs::exists(path.string() + ".part"));
    const cv::Mat read = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.cols, page.width);
    EXPECT_EQ(read.rows, page.height);
    ASSERT_EQ(read.channels(), c.readChannels);
    // Ink and paper where they were, in blue-green-red order.
    for (const auto& [x, y] : {std::pair{50, 30}, std::pair{5, 5}, std::pair{100, 59}}) {
      const std::uint8_t* expected = page.pixels.data() + y * page.stride + x * c.channels;
      for (int ch = 0; ch < c.readChannels; ++ch) {
        const int value =
            c.readChannels == 3 ? read.at<cv::Vec3b>(y, x)[ch] : read.at<std::uint8_t>(y, x);
        EXPECT_NEAR(value, expected[ch], c.tolerance) << x << "," << y << " channel " << ch;
      }
    }
  }
  // Black and white goes into TIFF as one bit a pixel in CCITT G4; grey stays 8 bits.
  for (const auto& [name, bits, compression] :
       {std::tuple{"bw.tif", 1, COMPRESSION_CCITTFAX4},
        std::tuple{"grey.tiff", 8, COMPRESSION_ADOBE_DEFLATE}}) {
    // Bit depth and compression are read through libtiff because imread does not report them.
    TIFF* tiff = TIFFOpen((dir_ / name).c_str(), "r");
    ASSERT_NE(tiff, nullptr) << name;
    // Both tags are 16-bit in libtiff; starting at 0, a missing tag fails the comparison.
    std::uint16_t b = 0, c = 0;
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &b);
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &c);
    TIFFClose(tiff);
    EXPECT_EQ(b, bits) << name;
    EXPECT_EQ(c, compression) << name;
  }
}

TEST_F(PictureFilesTest, RefusalsLeaveNoFileBehind) {
  std::string error;
  const Picture page = Page(3);
  EXPECT_FALSE(WritePicture((dir_ / "page.bmp").string(), page, false, 90, error));
  EXPECT_NE(error.find("unknown picture format"), std::string::npos) << error;
  EXPECT_FALSE(FormatForPath("noextension").has_value());
  // Only the final path component's extension counts, so a directory named like a picture does
  // not.
  EXPECT_FALSE(FormatForPath("dir.png/file").has_value());

  Picture shortPicture = page;
  // Ten rows of data against a height of 60.
  shortPicture.pixels.resize(page.stride * 10);  // fewer rows than it claims
  EXPECT_FALSE(WritePicture((dir_ / "short.png").string(), shortPicture, false, 90, error));
  EXPECT_FALSE(WritePicture((dir_ / "missing/dir/page.png").string(), page, false, 90, error));
  // Only the last refusal's text is checked.
  EXPECT_NE(error.find("cannot"), std::string::npos) << error;
  // Any entry left in the directory fails the test, including a .part file from a refused write.
  for (const auto& entry : fs::directory_iterator(dir_)) ADD_FAILURE() << entry.path();
}

}  // namespace
}  // namespace vidoractl
