// The publishers: section names, sizes and modes, the preview layout, buffer alternation,
// compressed copies, the full image re-created at the snapshot's size, missing sections.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/PublisherSet.h"
#include "platform/shared_memory.h"

namespace core {
namespace {

// Each test builds a prefix from the process id and exports it through VIDORA_SHM_PREFIX before
// any PublisherSet is made, so separate runs of the binary do not share sections.
class PublishersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = "vidora_core_test_" + std::to_string(::getpid()) + "_";
    ::setenv("VIDORA_SHM_PREFIX", prefix_.c_str(), 1);
    // Every call appends its size, channels, kind and quality to calls_, so tests can check how
    // many calls were made and in what order.
    encoder_ = [this](const PictureView& picture, int kind, int quality) {
      calls_.push_back({picture.width, picture.height, picture.channels, kind, quality});
      // A stand-in encoding whose content depends on the picture: its first bytes and the kind.
      std::vector<std::uint8_t> out{static_cast<std::uint8_t>(kind), picture.data[0],
                                    picture.data[picture.stride]};
      return out;
    };
  }
  // Only the environment variable is restored; sections created under the prefix are left in
  // place.
  void TearDown() override { ::unsetenv("VIDORA_SHM_PREFIX"); }

  // Opens a section read-only by its unprefixed name and copies the whole mapping. An empty vector
  // means the section could not be opened.
  std::vector<std::uint8_t> Read(const std::string& name) {
    auto section =
        platform::SharedMemorySection::Open(name, platform::SharedMemorySection::Mode::kReadOnly);
    if (!section) return {};
    const auto* data = static_cast<const std::uint8_t*>(section->Data());
    return std::vector<std::uint8_t>(data, data + section->Size());
  }
  // Builds the system name with SharedMemoryName and stats it under /dev/shm, where Linux keeps
  // POSIX shared memory. Returns only the permission bits, or 0 when the section does not exist.
  mode_t Mode(const std::string& name) {
    struct stat info {};
    if (::stat(("/dev/shm" + platform::SharedMemoryName(name)).c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
  }

  struct Call {
    int width, height, channels, kind, quality;
  };
  std::string prefix_;
  std::vector<Call> calls_;
  PictureEncoder encoder_;
  // Each PublisherSet is given this flag, and tests flip it between publishes, so each publish
  // must see its current value.
  std::atomic<bool> compressed_{false};
};

// Fills one pixel buffer with fill, used for all three pictures, and fills the crop block with
// fill+1, so section bytes show which frame and which part they came from. The frame holds only
// pointers, so pixels and block must outlive the publish.
PreviewFrameSet Frame(std::vector<std::uint8_t>& pixels, std::vector<std::uint8_t>& block,
                      std::uint8_t fill, bool landscape) {
  const int width = landscape ? 916 : 687;
  const int height = landscape ? 687 : 916;
  const std::size_t size = PaddedStride(width, 3) * height;
  pixels.assign(size, fill);
  block.assign(kAutoCropBlockSize, static_cast<std::uint8_t>(fill + 1));
  PreviewFrameSet frame;
  frame.colour = frame.gray = frame.blackWhite = pixels.data();
  frame.pictureSize = size;
  frame.width = width;
  frame.height = height;
  frame.landscape = landscape;
  frame.quality = 33;
  frame.autoCrop = block.data();
  frame.frameId = fill;
  frame.brightness = 12;
  frame.brightnessStatus = -1;
  return frame;
}

TEST_F(PublishersTest, CreatesEverySectionWithItsSizeAndMode) {
  PublisherSet set(compressed_, encoder_);
  // Every preview section has a Compressed_ twin of the same size, and each preview is created
  // with mode 0640.
  const char* previews[] = {"vidora_PreviewColor1", "vidora_PreviewColor2", "vidora_PreviewGray1",
                            "vidora_PreviewGray2",  "vidora_PreviewBW1",    "vidora_PreviewBW2"};
  for (const char* name : previews) {
    EXPECT_EQ(Read(name).size(), kPreviewSectionSize) << name;
    EXPECT_EQ(Read(std::string("Compressed_") + name).size(), kPreviewSectionSize) << name;
    EXPECT_EQ(Mode(name), 0640u) << name;
  }
  for (const char* kind : {"Color", "Gray", "BW"}) {
    for (int b = 1; b <= 2; ++b) {
      const std::string name = std::string("vidora_LargePreview") + kind + std::to_string(b);
      EXPECT_EQ(Read(name).size(), kLargePreviewSectionSize) << name;
    }
  }
  EXPECT_EQ(set.FullImageSectionSize(), kFullImageInitialSectionSize);
  EXPECT_EQ(Mode("vidora_FullImage"), 0640u);
  // Before any frame, colour buffer 1 is the front and buffer 2 is the black-and-white back.
  EXPECT_EQ(set.Front(kKindColour).BufferNumber, 1);
  EXPECT_EQ(set.Back(kKindBlackWhite).BufferNumber, 2);
}

TEST_F(PublishersTest, FramesAlternateBuffersWithTheLayoutClientsRead) {
  PublisherSet set(compressed_, encoder_);
  std::vector<std::uint8_t> pixels, block;
  for (int n = 1; n <= 4; ++n) {
    const bool landscape = n % 2 == 0;
    set.PublishFrame(Frame(pixels, block, static_cast<std::uint8_t>(10 * n), landscape));
    const FrontPreviewValues front = set.FrontColour();
    // Each frame goes to the back buffer, which then becomes the front. Frame 1 lands in buffer 2,
    // frame 2 in buffer 1, and so on.
    EXPECT_EQ(front.bufferNumber, n % 2 == 1 ? 2 : 1) << n;
    EXPECT_EQ(front.frameId, 10 * n);
    EXPECT_EQ(front.frameStatus, 1);
    EXPECT_EQ(front.brightness, 12);
    EXPECT_EQ(front.brightnessStatus, -1);
    EXPECT_EQ(front.width, landscape ? 916 : 687);

    // All three kinds share the frame's pixels, so the grey section holds the same picture bytes
    // colour would.
    const auto section = Read("vidora_PreviewGray" + std::to_string(front.bufferNumber));
    ASSERT_EQ(section.size(), kPreviewSectionSize);
    // Rows are padded to 4 bytes. 916×3 = 2748 needs nothing, giving 2748×687 = 1,887,876 bytes.
    // 687×3 = 2061 becomes 2064, giving 2064×916 = 1,890,624.
    const std::size_t picture = landscape ? 1'887'876 : 1'890'624;
    EXPECT_EQ(section[0], 10 * n);
    EXPECT_EQ(section[picture - 1], 10 * n);
    // Zero between picture and block, then the block, then one zero byte.
    for (std::size_t i = picture; i < kAutoCropOffset; i += 997) EXPECT_EQ(section[i], 0) << i;
    EXPECT_EQ(section[kAutoCropOffset - 1], 0);
    EXPECT_EQ(section[kAutoCropOffset], 10 * n + 1);
    EXPECT_EQ(section[kAutoCropOffset + kAutoCropBlockSize - 1], 10 * n + 1);
    // The last byte of the section, after the block, must be zero.
    EXPECT_EQ(section[kPreviewSectionSize - 1], 0);
  }
  EXPECT_TRUE(calls_.empty());  // compression off
}

TEST_F(PublishersTest, CompressedCopiesOnlyWhileTheFlagIsSet) {
  PublisherSet set(compressed_, encoder_);
  std::vector<std::uint8_t> pixels, block;
  compressed_ = true;
  set.PublishFrame(Frame(pixels, block, 50, true));  // into buffer 2
  // There is one call per kind, in the order 1, 2, 3. Each gets the whole 3-channel 916×687
  // picture and the frame's quality of 33.
  ASSERT_EQ(calls_.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(calls_[k].kind, k + 1);
    EXPECT_EQ(calls_[k].width, 916);
    EXPECT_EQ(calls_[k].height, 687);
    EXPECT_EQ(calls_[k].channels, 3);
    EXPECT_EQ(calls_[k].quality, 33);
  }
  auto bw = Read("Compressed_vidora_PreviewBW2");
  ASSERT_GE(bw.size(), 7u);
  // The first four bytes are 3, the length of the copy, low byte first. The three encoder bytes
  // follow: kind 3, then the fill value 50 from rows 0 and 1.
  EXPECT_EQ(std::vector<std::uint8_t>(bw.begin(), bw.begin() + 7),
            (std::vector<std::uint8_t>{3, 0, 0, 0, 3, 50, 50}));

  // Off again: the next frame into buffer 2 leaves the compressed copy as it was.
  compressed_ = false;
  set.PublishFrame(Frame(pixels, block, 60, false));  // buffer 1
  set.PublishFrame(Frame(pixels, block, 70, false));  // buffer 2
  // No new calls: frames published while the flag is off are never encoded.
  EXPECT_EQ(calls_.size(), 3u);
  bw = Read("Compressed_vidora_PreviewBW2");
  EXPECT_EQ(bw[5], 50);
  EXPECT_EQ(Read("vidora_PreviewBW2")[0], 70);
}

TEST_F(PublishersTest, SnapshotSectionHasExactlyTheSnapshotsSize) {
  PublisherSet set(compressed_, encoder_);
  // A client that mapped the first section keeps a valid mapping of the old size.
  auto early = platform::SharedMemorySection::Open("vidora_FullImage",
                                                   platform::SharedMemorySection::Mode::kReadOnly);
  ASSERT_TRUE(early);
  const int width = 2500, height = 1000;  // one channel, rows of 2500 bytes
  // 10,000,000 bytes is already a multiple of 4. The assertion ties it to PaddedStride(2500, 4) ×
  // 1000, which means rows of 10,000 bytes.
  std::vector<std::uint8_t> picture(10'000'000 / 4 * 4, 0);
  ASSERT_EQ(picture.size(), static_cast<std::size_t>(PaddedStride(width, 4) * height));
  // 251 does not divide the 10,000-byte row, so rows differ from each other and a shifted or
  // truncated copy would not compare equal.
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i % 251);

  compressed_ = true;
  ASSERT_TRUE(set.PublishSnapshot(picture.data(), picture.size(), 10'000, height, kKindGray, 40));
  EXPECT_EQ(set.FullImageSectionSize(), 10'000'000u);
  const auto full = Read("vidora_FullImage");
  EXPECT_EQ(full, picture);
  // The section was re-created at 10,000,000 bytes, yet the earlier mapping still reports the
  // initial size.
  EXPECT_EQ(early->Size(), kFullImageInitialSectionSize);
  const auto packed = Read("vidora_CompressedImage");
  // A four-byte length comes before the three encoded bytes, so byte 4 is the kind the encoder
  // received.
  ASSERT_EQ(packed.size(), 4u + 3u);
  EXPECT_EQ(packed[0], 3);
  EXPECT_EQ(packed[4], kKindGray);
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_.back().channels, 1);
  EXPECT_EQ(calls_.back().quality, 40);

  // Without compression the previous compressed copy is gone.
  compressed_ = false;
  // A 3000-byte snapshot shrinks the section to exactly 3000 bytes.
  ASSERT_TRUE(set.PublishSnapshot(picture.data(), 3000, 1000, 1, kKindColour, 40));
  EXPECT_EQ(set.FullImageSectionSize(), 3000u);
  // Read returns empty when the section is missing or holds no bytes.
  EXPECT_TRUE(Read("vidora_CompressedImage").empty());
}

TEST_F(PublishersTest, MissingSectionsAreSkippedNotWritten) {
  // A name longer than the system allows: no section can be created.
  ::setenv("VIDORA_SHM_PREFIX", std::string(300, 'x').c_str(), 1);
  PublisherSet set(compressed_, encoder_);
  EXPECT_FALSE(set.Back(kKindColour).Mapped());
  EXPECT_EQ(set.FullImageSectionSize(), 0u);
  std::vector<std::uint8_t> pixels, block;
  compressed_ = true;
  set.PublishFrame(Frame(pixels, block, 9, false));
  // The front values still advance even though nothing could be written.
  EXPECT_EQ(set.FrontColour().frameId, 9);  // the frame still counts
  // The flag is on, yet the encoder is never called when there is no section to hold its output.
  EXPECT_TRUE(calls_.empty());
  std::vector<std::uint8_t> picture(100, 1);
  EXPECT_FALSE(set.PublishSnapshot(picture.data(), picture.size(), 100, 1, kKindGray, 40));
}

TEST(ConvertToGray, WeightsOfTheThreeChannels) {
  // (28 B + 151 G + 77 R) / 256, rounded down.
  std::vector<std::uint8_t> row{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 10, 20, 30, 0};
  // Called with width 5, height 1 and stride 16, it overwrites each pixel's three bytes with the
  // grey value. For pixel 4 (B 10, G 20, R 30) that is (280 + 3020 + 2310) / 256 = 5610 / 256 =
  // 21.
  ConvertToGray(row.data(), 5, 1, row.size());
  // Full blue gives 7140 / 256 = 27, green gives 150 and red gives 76. The weights add up to 256,
  // so white stays 255.
  const std::uint8_t expected[] = {27, 150, 76, 255, 21};
  for (int i = 0; i < 5; ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(row[3 * i + c], expected[i]) << i;
  }
  EXPECT_EQ(row[15], 0);  // padding untouched
}

}  // namespace
}  // namespace core
