// Documents as clients decode them: PNG pixels back, the PDF page's size and its embedded JPEG.
#include "web/document_encoding.h"

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

namespace web {
namespace {

struct Fixture {
  int width = 37;  // odd sizes: padded rows, a partial last byte of one-bit rows
  int height = 23;
  int channels = 3;
  std::size_t stride = 0;
  std::vector<std::uint8_t> pixels;
  // The view passes the buffer with its stride, so an encoder must skip the bytes after each row's
  // width * channels.
  core::PictureView View() const { return {pixels.data(), width, height, channels, stride}; }
};

Fixture Picture(int channels, bool blackWhite) {
  Fixture f;
  f.channels = channels;
  // Rows follow core::PaddedStride, so each may end in bytes the pixel loop below never writes and
  // which keep the 0xee fill.
  f.stride = core::PaddedStride(f.width, channels);
  f.pixels.assign(f.stride * f.height, 0xee);  // padding must not leak into the document
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // Values step by 7 across and 11 down, offset by 50 per channel so the channels differ and
        // a swapped channel order shows; black and white puts 255 on every third diagonal and 0
        // elsewhere.
        const int v = (x * 7 + y * 11 + c * 50) % 256;
        f.pixels[y * f.stride + x * channels + c] =
            static_cast<std::uint8_t>(blackWhite ? ((x + y) % 3 == 0 ? 255 : 0) : v);
      }
    }
  }
  return f;
}

// Decoded to 8-bit grey or RGB.
std::vector<std::uint8_t> DecodePng(const std::string& bytes, int channels, int& w, int& h) {
  // libpng's simplified API reads the header, then converts to the requested format; either
  // failure returns an empty vector, and w and h stay 0 so the size assertions fail.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  image.format = channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  // PNG_IMAGE_SIZE follows the chosen format with no row padding, matching the (y * w + x) *
  // channels indexing below.
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  w = static_cast<int>(image.width);
  h = static_cast<int>(image.height);
  return out;
}

TEST(DocumentEncodingTest, PngHoldsThePicturesPixels) {
  // Mode 1 is colour on three channels, mode 2 grey, mode 3 black and white on one channel holding
  // only 0 and 255.
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    const int channels = mode == 1 ? 3 : 1;
    const Fixture f = Picture(channels, mode == 3);
    const auto png = EncodeDocument(f.View(), mode == 3, 300, DocumentFormat::kPng);
    ASSERT_TRUE(png);
    if (mode == 3) {
      // Byte 24 of a PNG is the header's bit depth: 8 signature bytes, 8 of chunk length and type,
      // 4 of width and 4 of height come before it.
      EXPECT_EQ(static_cast<std::uint8_t>((*png)[24]), 1) << "one bit per pixel";
    }
    int w = 0, h = 0;
    const auto decoded = DecodePng(*png, channels, w, h);
    ASSERT_EQ(w, f.width);
    ASSERT_EQ(h, f.height);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < channels; ++c) {
          // The picture is blue-green-red, the PNG red-green-blue.
          const int source = channels == 3 ? 2 - c : c;
          ASSERT_EQ(decoded[(y * w + x) * channels + c],
                    f.pixels[y * f.stride + x * channels + source])
              << x << "," << y;
        }
      }
    }
  }
}

TEST(DocumentEncodingTest, PdfPageHasThePhysicalSizeAndCarriesTheJpegUnchanged) {
  for (int dpi : {100, 300}) {
    for (int mode : {1, 3}) {
      SCOPED_TRACE(std::to_string(dpi) + " dpi, mode " + std::to_string(mode));
      const Fixture f = Picture(mode == 1 ? 3 : 1, mode == 3);
      const auto pdf = EncodePdfDocument(f.View(), mode == 3, dpi);
      ASSERT_TRUE(pdf);
      EXPECT_EQ(pdf->rfind("%PDF-", 0), 0u);
      // "/MediaBox [ 0 0 W H ]" in points.
      const auto at = pdf->find("/MediaBox");
      ASSERT_NE(at, std::string::npos);
      double width = 0, height = 0;
      ASSERT_EQ(std::sscanf(pdf->c_str() + at, "/MediaBox [ 0 0 %lf %lf", &width, &height), 2)
          << pdf->substr(at, 40);
      // PDF points are 1/72 inch, so the 37-pixel width is 26.64 points at 100 dpi and 8.88 at 300
      // dpi.
      EXPECT_NEAR(width, f.width * 72.0 / dpi, 0.01);
      EXPECT_NEAR(height, f.height * 72.0 / dpi, 0.01);
      const auto jpeg = EncodeJpegDocument(f.View(), kDocumentJpegQuality);
      ASSERT_TRUE(jpeg);
      if (mode == 1) {
        // The colour PDF must contain, byte for byte, what the JPEG encoder makes at
        // kDocumentJpegQuality.
        EXPECT_NE(pdf->find(*jpeg), std::string::npos) << "the JPEG is embedded as it is";
      } else {
        EXPECT_EQ(pdf->find("/DCTDecode"), std::string::npos) << "black and white stays lossless";
      }
    }
  }
}

TEST(DocumentEncodingTest, RefusesPicturesItCannotRead) {
  Fixture f = Picture(3, false);
  core::PictureView noData = f.View();
  // Three broken views, each tried with every format: no data, a stride of 10 against a 37 * 3 =
  // 111-byte row, and two channels; a resolution of 0 is refused by the PDF encoder too.
  noData.data = nullptr;
  core::PictureView shortStride = f.View();
  shortStride.stride = 10;
  core::PictureView twoChannels = f.View();
  twoChannels.channels = 2;
  for (const auto& view : {noData, shortStride, twoChannels}) {
    for (auto format : {DocumentFormat::kJpeg, DocumentFormat::kPng, DocumentFormat::kPdf}) {
      EXPECT_FALSE(EncodeDocument(view, false, 300, format));
    }
  }
  EXPECT_FALSE(EncodePdfDocument(f.View(), false, 0));
}

}  // namespace
}  // namespace web
