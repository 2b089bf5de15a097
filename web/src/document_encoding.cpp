// JPEG through the service's own encoder, PNG through libpng, PDF through cairo's PDF surface
// with the JPEG data attached unchanged.
#include "web/document_encoding.h"

#include <csetjmp>
#include <cstring>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>
#include <png.h>

#include "core/image_encoding.h"

namespace web {

namespace {

// Turns a PictureView into JPEG, PNG or PDF bytes, and every entry point checks the view with
// Valid and returns nullopt on any failure. JPEG goes through the core encoder into a memory
// stream. PNG passes row pointers to libpng and packs one-channel black-and-white pictures to one
// bit per pixel. PDF copies the pixels into a cairo RGB24 surface and, for colour and grey,
// attaches a JPEG of the same picture for cairo to embed. Three-channel input is read blue first,
// as both the PNG byte swap and the PDF channel mapping show.
bool Valid(const core::PictureView& p) {
  return p.data != nullptr && p.width > 0 && p.height > 0 && (p.channels == 1 || p.channels == 3) &&
         p.stride >= static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.channels);
}

// libpng write callback that appends each chunk to the std::string set as the io pointer.
void AppendPng(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// libpng reports errors by longjmp; nothing with a destructor lives in the guarded frame.
bool WritePngRows(png_structp png, png_infop info, const core::PictureView& p, bool blackWhite,
                  std::vector<png_bytep>& rows) {
  // A later libpng error jumps back here with a nonzero return, which is reported as false.
  if (setjmp(png_jmpbuf(png))) return false;
  const int colourType = p.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height),
               blackWhite ? 1 : 8, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  // Set after the header is written, so libpng swaps the blue-first bytes into PNG's red-first
  // order.
  if (p.channels == 3) png_set_bgr(png);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<std::string> EncodeJpegDocument(const core::PictureView& picture, int quality) {
  if (!Valid(picture)) return std::nullopt;
  core::EncoderImage image{picture.data, picture.width, picture.height, picture.channels,
                           picture.stride};
  core::MemoryStream stream;
  if (core::EncodeJpeg(image, stream, quality) != core::EncodeResult::kOk) return std::nullopt;
  const auto bytes = stream.Bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::string> EncodePngDocument(const core::PictureView& picture, bool blackWhite) {
  if (!Valid(picture)) return std::nullopt;
  // Bit packing applies only to one-channel pictures; a colour picture stays 8-bit RGB.
  blackWhite = blackWhite && picture.channels == 1;
  std::vector<std::uint8_t> packed;
  std::vector<png_bytep> rows(static_cast<std::size_t>(picture.height));
  if (blackWhite) {
    // Eight pixels a byte, the first in the highest bit; white (1) from 129 up, as the G4
    // encoder decides.
    const std::size_t packedStride = (static_cast<std::size_t>(picture.width) + 7) / 8;
    packed.assign(packedStride * rows.size(), 0);
    for (int y = 0; y < picture.height; ++y) {
      const std::uint8_t* in = picture.data + static_cast<std::size_t>(y) * picture.stride;
      std::uint8_t* out = packed.data() + static_cast<std::size_t>(y) * packedStride;
      for (int x = 0; x < picture.width; ++x) {
        if (in[x] >= 129) out[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
      }
      rows[static_cast<std::size_t>(y)] = out;
    }
  } else {
    for (int y = 0; y < picture.height; ++y) {
      // Rows point straight into the caller's pixels. libpng's row type is not const, but writing
      // only reads them.
      rows[static_cast<std::size_t>(y)] =
          const_cast<png_bytep>(picture.data + static_cast<std::size_t>(y) * picture.stride);
    }
  }
  // With no error handler given, libpng errors jump to the setjmp in WritePngRows.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::string out;
  bool ok = info != nullptr;
  if (ok) {
    png_set_write_fn(png, &out, AppendPng, nullptr);
    ok = WritePngRows(png, info, picture, blackWhite, rows);
  }
  // Passes info only if it was created.
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> EncodePdfDocument(const core::PictureView& picture, bool blackWhite,
                                             int dpi) {
  // dpi sets the page size, so zero or a negative value is refused.
  if (!Valid(picture) || dpi <= 0) return std::nullopt;
  // Colour and grey pages carry the JPEG as it is: cairo embeds attached JPEG data instead of
  // re-encoding the pixels.
  std::optional<std::string> jpeg;
  if (!blackWhite) {
    jpeg = EncodeJpegDocument(picture, kDocumentJpegQuality);
    if (!jpeg) return std::nullopt;
  }
  // RGB24 holds each pixel in a 32-bit word with the top byte unused.
  cairo_surface_t* image =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, picture.width, picture.height);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return std::nullopt;
  }
  // cairo requires a flush before direct writes into the surface data and mark_dirty after them.
  cairo_surface_flush(image);
  unsigned char* pixels = cairo_image_surface_get_data(image);
  const int imageStride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < picture.height; ++y) {
    const std::uint8_t* in = picture.data + static_cast<std::size_t>(y) * picture.stride;
    auto* out =
        reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * imageStride);
    for (int x = 0; x < picture.width; ++x) {
      std::uint32_t r, g, b;
      if (picture.channels == 3) {
        b = in[3 * x];
        g = in[3 * x + 1];
        r = in[3 * x + 2];
      } else {
        // Black-and-white uses the same threshold of 129 as the PNG packing.
        r = g = b = blackWhite ? (in[x] >= 129 ? 255u : 0u) : in[x];
      }
      out[x] = (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(image);
  if (jpeg) {
    // The surface keeps its own copy of the bytes until it is destroyed.
    auto* copy = new std::string(*jpeg);
    cairo_surface_set_mime_data(
        image, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(copy->data()),
        copy->size(), [](void* data) { delete static_cast<std::string*>(data); }, copy);
  }

  std::string out;
  // Page size is in points, 72 per inch. For example, 2480 pixels at 300 dpi give 595.2 pt.
  const double widthPt = picture.width * 72.0 / dpi;
  const double heightPt = picture.height * 72.0 / dpi;
  cairo_surface_t* pdf = cairo_pdf_surface_create_for_stream(
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out, widthPt, heightPt);
  cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_CREATOR, "vidora-web");
  cairo_t* cr = cairo_create(pdf);
  // Scaling by the same factor makes the image, drawn in pixel units, fill the page exactly.
  cairo_scale(cr, 72.0 / dpi, 72.0 / dpi);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_show_page(cr);
  const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  // finish writes the PDF through the stream callback into out, and its status is read before the
  // surface is destroyed.
  cairo_surface_finish(pdf);
  const bool finished = cairo_surface_status(pdf) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(pdf);
  cairo_surface_destroy(image);
  if (!drawn || !finished) return std::nullopt;
  return out;
}

std::optional<std::string> EncodeDocument(const core::PictureView& picture, bool blackWhite,
                                          int dpi, DocumentFormat format) {
  switch (format) {
    case DocumentFormat::kJpeg:
      return EncodeJpegDocument(picture, kDocumentJpegQuality);
    case DocumentFormat::kPng:
      return EncodePngDocument(picture, blackWhite);
    case DocumentFormat::kPdf:
      return EncodePdfDocument(picture, blackWhite, dpi);
  }
  // Reached only for a format value outside the three enumerators.
  return std::nullopt;
}

}  // namespace web
