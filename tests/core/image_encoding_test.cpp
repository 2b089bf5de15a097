// Encoding round trips: the G4 TIFF decodes to exactly the input bits, the JPEG to the right
// size, kind and colours, each through the libraries' own decoders.
#include "core/image_encoding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <tiffio.h>

namespace core {
namespace {

// Owns a test picture: rows of width×channels pixel bytes, each followed by padding bytes, with
// stride as the full row length. Every byte starts at 0xAB, so padding, and any pixel a test
// leaves unwritten, keeps that value.
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> pixels;

  // stride is width×channels+padding. A 7-pixel grey row with padding 1 is 8 bytes, and the buffer
  // holds stride×height bytes.
  Picture(int w, int h, int c, std::size_t padding = 0)
      : width(w),
        height(h),
        channels(c),
        stride(static_cast<std::size_t>(w) * c + padding),
        pixels(stride * h, 0xAB) {}
  // Returns the first channel byte of pixel (x, y); callers write the remaining channels at the
  // following offsets.
  std::uint8_t* At(int x, int y) { return pixels.data() + y * stride + x * channels; }
  // The encoder gets a view that does not own the pixels, so the Picture must outlive every encode
  // call made with it.
  EncoderImage View() const { return {pixels.data(), width, height, channels, stride}; }
};

// Runs of light and dark of random length (what text looks like to a fax coder), with the
// threshold neighbours 128 and 129 sprinkled in.
Picture TextLikePicture(int width, int height, int channels, std::size_t padding, unsigned seed) {
  Picture picture(width, height, channels, padding);
  // Seeding from the caller makes each case produce the same picture on every run.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> runLength(1, 40);
  std::uniform_int_distribution<int> pick(0, 5);
  for (int y = 0; y < height; ++y) {
    // Rows 0, 3, 6 and so on start dark and the others start light, so neighbouring rows begin
    // differently.
    bool light = (y % 3) != 0;
    int left = runLength(random);
    for (int x = 0; x < width; ++x) {
      // left counts down the pixels still in the current run. At zero the run flips between light
      // and dark, and a new length of 1 to 40 is drawn.
      if (--left == 0) {
        light = !light;
        left = runLength(random);
      }
      const int kind = pick(random);
      std::uint8_t value = light ? 230 : 15;
      // One pixel in six (pick returns 0 to 5) becomes 129 in light runs or 128 in dark ones.
      // These are the nearest values on each side of the threshold that ExpectedBit applies.
      if (kind == 0) value = light ? 129 : 128;
      std::uint8_t* p = picture.At(x, y);
      p[0] = value;
      // The other channels must not matter: give them the opposite verdict.
      for (int c = 1; c < channels; ++c) p[c] = value >= 129 ? 0 : 255;
    }
  }
  return picture;
}

// The expected bit comes from the first channel only: 1 for samples of 129 and above, 0 below,
// which suits the min-is-black photometric checked later.
bool ExpectedBit(const Picture& picture, int x, int y) {
  return picture.pixels[y * picture.stride + x * picture.channels] >= 129;
}

// libtiff opens files by path, so the bytes go to a uniquely named temporary file. mkstemps
// replaces the six X's and keeps the suffix; the caller removes the file.
std::string WriteTemp(std::span<const std::uint8_t> bytes, const char* suffix) {
  std::string path = testing::TempDir() + "encoding_XXXXXX" + suffix;
  const int fd = mkstemps(path.data(), static_cast<int>(std::strlen(suffix)));
  EXPECT_GE(fd, 0);
  FILE* file = fdopen(fd, "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  return path;
}

// One G4 case: picture size, channels per pixel and padding bytes after each row.
struct G4Case {
  int width;
  int height;
  int channels;
  std::size_t padding;
};

class G4RoundTrip : public testing::TestWithParam<G4Case> {};

TEST_P(G4RoundTrip, DecodesToExactlyTheInputBitsWithTheTags) {
  const G4Case c = GetParam();
  // The seed width×31+height differs for each listed case; for 2720×3840 it is 88160.
  const Picture picture = TextLikePicture(c.width, c.height, c.channels, c.padding,
                                          static_cast<unsigned>(c.width * 31 + c.height));
  MemoryStream stream;
  ASSERT_EQ(EncodeTiffG4(picture.View(), stream), EncodeResult::kOk);

  const std::string path = WriteTemp(stream.Bytes(), ".tif");
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  // Every field starts at zero, so a tag missing from the file leaves 0 and fails its expectation.
  std::uint32_t width = 0, height = 0, rowsPerStrip = 0;
  std::uint16_t bits = 0, samples = 0, compression = 0, photometric = 0, unit = 0, planar = 0,
                orientation = 0;
  float xResolution = 0, yResolution = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
  TIFFGetField(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xResolution);
  TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yResolution);
  EXPECT_EQ(width, static_cast<std::uint32_t>(c.width));
  EXPECT_EQ(height, static_cast<std::uint32_t>(c.height));
  EXPECT_EQ(bits, 1);
  EXPECT_EQ(samples, 1);
  EXPECT_EQ(compression, COMPRESSION_CCITTFAX4);
  EXPECT_EQ(photometric, PHOTOMETRIC_MINISBLACK);
  EXPECT_EQ(unit, RESUNIT_INCH);
  EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
  EXPECT_EQ(orientation, ORIENTATION_TOPLEFT);
  // Only a positive strip height is required, so the strip layout is left to the encoder.
  EXPECT_GT(rowsPerStrip, 0u);
  EXPECT_FLOAT_EQ(xResolution, 300.0f);
  EXPECT_FLOAT_EQ(yResolution, 300.0f);

  // The scanline size comes from the file. At one bit per pixel it must be the width rounded up to
  // whole bytes, e.g. 2 bytes for 9 pixels.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(tiff)));
  ASSERT_EQ(row.size(), static_cast<std::size_t>((c.width + 7) / 8));
  int wrongBits = 0;
  for (int y = 0; y < c.height; ++y) {
    // TIFFReadScanline returns 1 on success; the row number is streamed so that a failure names
    // its row.
    ASSERT_EQ(TIFFReadScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0), 1) << y;
    for (int x = 0; x < c.width; ++x) {
      // Bits are packed most significant first, so pixel 9 sits in byte 1 at shift 7 − 1 = 6.
      const bool bit = (row[x / 8] >> (7 - x % 8)) & 1;
      // Mismatches are counted rather than reported one by one, which keeps the output short for
      // the 2720×3840 case.
      if (bit != ExpectedBit(picture, x, y)) ++wrongBits;
    }
  }
  EXPECT_EQ(wrongBits, 0);
  TIFFClose(tiff);
  std::remove(path.c_str());
}

// Widths 1, 7, 8 and 9 straddle a byte boundary, and paddings 1 and 3 make the stride differ from
// the row length. The 3-channel cases check that only the first channel decides each bit.
INSTANTIATE_TEST_SUITE_P(Widths, G4RoundTrip,
                         testing::Values(G4Case{1, 9, 1, 0}, G4Case{7, 13, 1, 1},
                                         G4Case{8, 8, 1, 0}, G4Case{9, 17, 1, 3},
                                         G4Case{2720, 3840, 1, 0}, G4Case{7, 5, 3, 3},
                                         G4Case{2720, 64, 3, 0}),
                         [](const testing::TestParamInfo<G4Case>& info) {
                           // Names such as W9H17C1 leave out the padding, so each listed case must
                           // differ in width, height or channels for the names to stay unique.
                           return "W" + std::to_string(info.param.width) + "H" +
                                  std::to_string(info.param.height) + "C" +
                                  std::to_string(info.param.channels);
                         });

TEST(G4Threshold, SampleOf128IsDarkAnd129Light) {
  // One row: 128, 129, 0, 255, 128, 129, 127, 130, 129 (nine pixels, two bytes).
  Picture picture(9, 1, 1);
  // Read as bits, the first eight values give 0,1,0,1,0,1,0,1, which is 0b01010101. The ninth
  // value, 129, sets the top bit of the second byte.
  const std::uint8_t values[9] = {128, 129, 0, 255, 128, 129, 127, 130, 129};
  for (int x = 0; x < 9; ++x) *picture.At(x, 0) = values[x];
  MemoryStream stream;
  ASSERT_EQ(EncodeTiffG4(picture.View(), stream), EncodeResult::kOk);
  const std::string path = WriteTemp(stream.Bytes(), ".tif");
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  std::uint8_t row[2] = {};
  ASSERT_EQ(TIFFReadScanline(tiff, row, 0, 0), 1);
  EXPECT_EQ(row[0], 0b01010101);
  // Only bit 7 of the second byte belongs to the picture; the other seven bits pad the row and are
  // not checked.
  EXPECT_EQ(row[1] & 0x80, 0x80);
  TIFFClose(tiff);
  std::remove(path.c_str());
}

// Holds what DecodeJpeg reads: header values taken before decompression, and the output rows
// packed with no padding.
struct DecodedJpeg {
  int width = 0;
  int height = 0;
  int components = 0;
  J_COLOR_SPACE colourSpace = JCS_UNKNOWN;
  // The density unit is read from the JFIF header, where 1 means dots per inch.
  int densityUnit = 0;
  int xDensity = 0;
  int yDensity = 0;
  std::vector<std::uint8_t> pixels;  // RGB or grey, as the file holds it
  long warnings = 0;                 // what the decoder found amiss (a misplaced marker, ...)
};

DecodedJpeg DecodeJpeg(std::span<const std::uint8_t> bytes) {
  DecodedJpeg decoded;
  jpeg_decompress_struct info;
  jpeg_error_mgr error;
  // libjpeg's standard error manager ends the process on a fatal error. A stream the decoder
  // cannot read therefore stops the whole test binary, while warnings are only counted.
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // jpeg_color_space is the colour space recorded in the file, not the output colour space, which
  // libjpeg may convert to.
  decoded.colourSpace = info.jpeg_color_space;
  decoded.densityUnit = info.density_unit;
  decoded.xDensity = info.X_density;
  decoded.yDensity = info.Y_density;
  jpeg_start_decompress(&info);
  decoded.width = static_cast<int>(info.output_width);
  decoded.height = static_cast<int>(info.output_height);
  decoded.components = info.output_components;
  decoded.pixels.resize(static_cast<std::size_t>(decoded.width) * decoded.height *
                        decoded.components);
  // Each pass points row at the next unread output line, so rows land one after another, each
  // width×components bytes long.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = decoded.pixels.data() + static_cast<std::size_t>(info.output_scanline) *
                                               decoded.width * decoded.components;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  // num_warnings counts the corrupt-data warnings libjpeg raised during the whole decode; it is
  // copied before the decompressor is destroyed.
  decoded.warnings = error.num_warnings;
  jpeg_destroy_decompress(&info);
  return decoded;
}

// colourMode is passed unchanged to EncodeCompressed, but the expectations below depend only on
// channels.
struct JpegCase {
  int width;
  int height;
  int channels;
  int colourMode;
};

class JpegRoundTrip : public testing::TestWithParam<JpegCase> {};

// Left half red, right half a mid grey (blue-green-red input); a grey input has a dark left
// half. The decoded colours show both the size and the channel order.
TEST_P(JpegRoundTrip, DecodesToTheSizeKindAndColours) {
  const JpegCase c = GetParam();
  // Padding brings each row to a multiple of 4 bytes. 687×3 = 2061 gets 3 bytes to reach 2064,
  // 916×1 needs none, and 33×3 = 99 gets 1.
  Picture picture(c.width, c.height, c.channels, (4 - (c.width * c.channels) % 4) % 4);
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      std::uint8_t* p = picture.At(x, y);
      // With width 33 the left half is x 0 to 15 and the right half is x 16 to 32.
      const bool left = x < c.width / 2;
      if (c.channels == 1) {
        p[0] = left ? 40 : 200;
      } else {
        p[0] = left ? 0 : 128;    // blue
        p[1] = left ? 0 : 128;    // green
        p[2] = left ? 255 : 128;  // red
      }
    }
  }
  MemoryStream stream;
  ASSERT_EQ(EncodeCompressed(picture.View(), c.colourMode, 40, stream), EncodeResult::kOk);
  // The stream must hold more than the two bytes of the start-of-image marker FF D8 checked next.
  ASSERT_GT(stream.Size(), 2u);
  EXPECT_EQ(stream.Bytes()[0], 0xFF);
  EXPECT_EQ(stream.Bytes()[1], 0xD8);

  const DecodedJpeg decoded = DecodeJpeg(stream.Bytes());
  EXPECT_EQ(decoded.width, c.width);
  EXPECT_EQ(decoded.height, c.height);
  EXPECT_EQ(decoded.components, c.channels);
  // The expected colour space follows the input channels, not colourMode. The 33×17 colour picture
  // encoded in grey mode is still expected as a three-component YCbCr file.
  EXPECT_EQ(decoded.colourSpace, c.channels == 1 ? JCS_GRAYSCALE : JCS_YCbCr);
  // JFIF unit 1 is dots per inch, so the encoder must record 300 × 300 dpi.
  EXPECT_EQ(decoded.densityUnit, 1);
  EXPECT_EQ(decoded.xDensity, 300);
  EXPECT_EQ(decoded.yDensity, 300);

  // Sample well inside each half, away from the blocks the edge shares.
  const int y = c.height / 2;
  const auto pixel = [&](int x) {
    return decoded.pixels.data() + (static_cast<std::size_t>(y) * c.width + x) * c.channels;
  };
  // For width 687 the samples are at x 85 and 601, far from the colour change at x 343. For width
  // 33 they are at x 4 and 28.
  const std::uint8_t* left = pixel(c.width / 8);
  const std::uint8_t* right = pixel(c.width * 7 / 8);
  if (c.channels == 1) {
    // A tolerance of 6 leaves room for the loss of quality-40 coding on these flat areas.
    EXPECT_NEAR(left[0], 40, 6);
    EXPECT_NEAR(right[0], 200, 6);
  } else {
    EXPECT_GT(left[0], 230);  // red comes out first: stored as RGB
    EXPECT_LT(left[1], 25);
    EXPECT_LT(left[2], 25);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(right[k], 128, 6);
  }
}

// The cases cover a landscape and a portrait preview, a full-size colour page, and a small
// odd-sized picture with each channel count.
INSTANTIATE_TEST_SUITE_P(Kinds, JpegRoundTrip,
                         testing::Values(JpegCase{687, 916, 3, kColourModeColour},
                                         JpegCase{916, 687, 1, kColourModeGrey},
                                         JpegCase{2720, 3840, 3, kColourModeColour},
                                         JpegCase{33, 17, 3, kColourModeGrey},
                                         JpegCase{33, 17, 1, kColourModeGrey}),
                         [](const testing::TestParamInfo<JpegCase>& info) {
                           // The two 33×17 cases differ in channels and the others differ in
                           // width, so no two names clash.
                           return "W" + std::to_string(info.param.width) + "C" +
                                  std::to_string(info.param.channels) + "M" +
                                  std::to_string(info.param.colourMode);
                         });

// A picture encoded in pieces joined by restart markers decodes to exactly the pixels of the
// picture encoded in one pass: heights on and off the block rows, grey and colour, more pieces
// than the eight restart marker numbers, more pieces asked for than there are block rows.
TEST(JpegPieces, DecodeToThePixelsOfTheOnePieceFile) {
  // Each case gives size, channels and pieces. 640×480 lies on block rows and 637×483 does not. 11
  // and 64 pieces go past the eight marker numbers RST0 to RST7. 200×9 grey asks for 5 pieces but
  // has only two rows of 8-pixel blocks.
  const struct {
    int width, height, channels, pieces;
  } cases[] = {{640, 480, 3, 2}, {637, 483, 3, 3}, {637, 483, 1, 4}, {301, 500, 3, 11},
               {200, 20, 3, 4},  {200, 9, 1, 5},   {96, 16, 3, 2},   {1200, 900, 3, 64}};
  // One generator seeded with 77 runs through the cases in order. A case's pixels therefore depend
  // on the cases before it, but they are the same on every run.
  std::mt19937 random(77);
  for (const auto& c : cases) {
    // Gradients, hard edges and noise, so that every block has coefficients to code.
    Picture picture(c.width, c.height, c.channels, 3);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        std::uint8_t* p = picture.At(x, y);
        for (int k = 0; k < c.channels; ++k) {
          // edge adds 90 on a checkerboard of 23×17-pixel cells, shifted by one cell per channel,
          // and the sum wraps modulo 256.
          const int edge = ((x / 23 + y / 17 + k) % 2) * 90;
          p[k] = static_cast<std::uint8_t>((x * (k + 1) + y * 2 + edge + random() % 40) % 256);
        }
      }
    }
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                             std::to_string(c.channels) + " in " + std::to_string(c.pieces);
    MemoryStream whole, pieces;
    // The last argument is the number of pieces. 1 gives the reference file, encoded in a single
    // pass at the same quality.
    ASSERT_EQ(EncodeJpeg(picture.View(), whole, 40, 1), EncodeResult::kOk) << name;
    ASSERT_EQ(EncodeJpeg(picture.View(), pieces, 40, c.pieces), EncodeResult::kOk) << name;
    const DecodedJpeg expected = DecodeJpeg(whole.Bytes());
    const DecodedJpeg actual = DecodeJpeg(pieces.Bytes());
    EXPECT_EQ(actual.width, c.width) << name;
    EXPECT_EQ(actual.height, c.height) << name;
    EXPECT_EQ(actual.xDensity, 300) << name;
    // libjpeg reports a restart marker out of sequence, or stray bytes, as a warning and carries
    // on. A warning count of zero is what shows the joins are well formed.
    EXPECT_EQ(actual.warnings, 0) << name;
    // The pixels must match exactly, with no tolerance: splitting the picture may change no
    // decoded pixel.
    EXPECT_TRUE(actual.pixels == expected.pixels) << name;
  }
}

TEST(Encoding, BlackAndWhiteModeGivesTiffAndRefusesBadPictures) {
  Picture picture(16, 4, 1);
  MemoryStream stream;
  // Every pixel is 0xAB, a valid grey picture, so black-and-white mode must succeed.
  ASSERT_EQ(EncodeCompressed(picture.View(), kColourModeBlackWhite, 40, stream), EncodeResult::kOk);
  ASSERT_GT(stream.Size(), 8u);
  const std::string magic(reinterpret_cast<const char*>(stream.Bytes().data()), 4);
  // These are the two TIFF byte-order headers, little-endian "II*\0" and big-endian "MM\0*", and
  // either one passes.
  EXPECT_TRUE(magic == std::string("II*\0", 4) || magic == std::string("MM\0*", 4));

  const Picture one(16, 4, 1);
  const Picture three(16, 4, 3);
  struct Bad {
    const char* name;
    EncoderImage image;
    int mode;
  };
  // "two channels" still fits its stride (8 × 2 = 16), so only the channel count can cause the
  // refusal. "short stride" gives 47 where 16×3 = 48 are needed. 70000 is above the 65535 limit on
  // a JPEG dimension.
  const Bad cases[] = {
      {"no pixels", {nullptr, 16, 4, 1, 16}, kColourModeGrey},
      {"zero width", {one.pixels.data(), 0, 4, 1, 16}, kColourModeGrey},
      {"zero height", {one.pixels.data(), 16, 0, 1, 16}, kColourModeBlackWhite},
      {"negative width", {one.pixels.data(), -16, 4, 1, 16}, kColourModeBlackWhite},
      {"two channels", {one.pixels.data(), 8, 4, 2, 16}, kColourModeColour},
      {"short stride", {three.pixels.data(), 16, 4, 3, 47}, kColourModeColour},
      {"short stride b/w", {one.pixels.data(), 16, 4, 1, 15}, kColourModeBlackWhite},
      {"too wide for JPEG", {one.pixels.data(), 70000, 1, 1, 70000}, kColourModeGrey},
      {"unknown mode", one.View(), 4},
      {"mode 0", one.View(), 0},
  };
  for (const Bad& bad : cases) {
    MemoryStream out;
    // The stream starts non-empty, so the check below shows that a refused encode empties it
    // rather than keeping the old bytes.
    out.Write("old", 3);
    EXPECT_EQ(EncodeCompressed(bad.image, bad.mode, 40, out), EncodeResult::kBadImage) << bad.name;
    EXPECT_EQ(out.Size(), 0u) << bad.name;
  }
}

TEST(MemoryStream, SeeksLikeAFile) {
  MemoryStream stream;
  EXPECT_EQ(stream.Write("abcd", 4), 4u);
  // Seeking past the end is allowed, and the write at offset 6 extends the stream to 7 bytes.
  EXPECT_TRUE(stream.Seek(6, SEEK_SET));
  stream.Write("z", 1);
  ASSERT_EQ(stream.Size(), 7u);
  EXPECT_EQ(stream.Bytes()[4], 0);  // the gap reads as zeros
  EXPECT_EQ(stream.Bytes()[5], 0);
  // Seeking −7 from the end of a 7-byte stream lands on position 0.
  EXPECT_TRUE(stream.Seek(-7, SEEK_END));
  EXPECT_EQ(stream.Position(), 0u);
  // A seek before the start, or one with an unknown origin such as 42, fails and leaves the
  // position where it was.
  EXPECT_FALSE(stream.Seek(-1, SEEK_CUR));
  EXPECT_FALSE(stream.Seek(0, 42));
  EXPECT_EQ(stream.Position(), 0u);
  stream.Write("AB", 2);  // overwrites in place
  EXPECT_EQ(stream.Size(), 7u);
  char back[8] = {};
  EXPECT_TRUE(stream.Seek(0, SEEK_SET));
  // Asking for 8 bytes from a 7-byte stream returns 7. The buffer then holds "ABcd", two zeros and
  // 'z'.
  EXPECT_EQ(stream.Read(back, sizeof back), 7u);
  EXPECT_EQ(std::string(back, 4), "ABcd");
  // At the end of the stream a read returns 0.
  EXPECT_EQ(stream.Read(back, 1), 0u);
}

}  // namespace
}  // namespace core
