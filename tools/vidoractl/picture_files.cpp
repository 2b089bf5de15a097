// Decoding the compressed copies and writing PNG files.
#include "picture_files.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include <jpeglib.h>
#include <png.h>
#include <strings.h>
#include <tiffio.h>

#include "core/image_encoding.h"

namespace vidoractl {

namespace {

// manager comes first so the jpeg_error_mgr pointer held by libjpeg can be cast back to the whole
// struct in OnJpegError.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error exit. It formats the message into the buffer and jumps back to
// the setjmp in DecodeJpegInto instead of ending the process.
void OnJpegError(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// libtiff reads from memory through these.
struct TiffSource {
  // Points at the caller's bytes without owning them, so the vector must outlive the TIFF handle.
  // position is the next offset TiffRead reads from.
  const std::vector<std::uint8_t>* bytes;
  toff_t position;
};

// Copies as many bytes as remain, up to size. With 100 bytes, position 90 and a request for 64, it
// copies 10. A position past the end copies none.
tmsize_t TiffRead(thandle_t handle, void* buffer, tmsize_t size) {
  auto* source = static_cast<TiffSource*>(handle);
  const toff_t available =
      source->bytes->size() - std::min<toff_t>(source->position, source->bytes->size());
  const auto n = static_cast<tmsize_t>(std::min<toff_t>(available, static_cast<toff_t>(size)));
  std::memcpy(buffer, source->bytes->data() + source->position, static_cast<std::size_t>(n));
  source->position += static_cast<toff_t>(n);
  return n;
}
// The source is opened read-only, so writes always report zero bytes.
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return 0; }
// SEEK_SET counts from 0, SEEK_CUR from the current position and SEEK_END from the size. The
// position may land beyond the end, where TiffRead then returns nothing.
toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = source->position;
  if (whence == SEEK_END) base = source->bytes->size();
  source->position = base + offset;
  return source->position;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t handle) { return static_cast<TiffSource*>(handle)->bytes->size(); }
// Returning 0 refuses mapping, so libtiff reads through TiffRead.
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}
// Drops libtiff's messages. DecodeTiff and WriteTiff report failures with their own text.
void TiffQuiet(const char*, const char*, va_list) {}

}  // namespace

namespace {

// The parts that libjpeg and libpng may leave through longjmp hold no object with a destructor
// or a string temporary: those would be skipped or clobbered. Messages are built by the callers.
bool DecodeJpegInto(const std::vector<std::uint8_t>& bytes, Picture& out, char* message) {
  // libjpeg errors land at the setjmp below. The message is copied out and the decompressor
  // destroyed, and both the error and success paths release it.
  jpeg_decompress_struct info{};
  JpegError jerr{};
  info.err = jpeg_std_error(&jerr.manager);
  jerr.manager.error_exit = OnJpegError;
  if (setjmp(jerr.jump) != 0) {
    std::memcpy(message, jerr.message, sizeof(jerr.message));
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // Grayscale JPEGs stay one channel. Anything else is decoded as blue-green-red to match the byte
  // order used throughout.
  const bool gray = info.jpeg_color_space == JCS_GRAYSCALE;
  info.out_color_space = gray ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_start_decompress(&info);
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.channels = gray ? 1 : 3;
  out.stride = static_cast<std::size_t>(out.width) * out.channels;
  // Rows are packed with no padding. A 640 x 480 colour picture gives a stride of 1920 and 921600
  // bytes.
  out.pixels.assign(out.stride * out.height, 0);
  // Each call decodes one scanline straight into its row of the output.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.pixels.data() + out.stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// libpng errors jump back to the setjmp and return false. The caller then destroys both structs
// and reports the error.
bool WritePngRows(png_structp png, png_infop info, std::FILE* file, const Picture& picture) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
               static_cast<png_uint_32>(picture.height), 8,
               picture.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Set after the header: rows are stored blue-green-red and are swapped to RGB as they are
  // written.
  if (picture.channels == 3) png_set_bgr(png);
  for (int y = 0; y < picture.height; ++y) {
    // Each row starts at y times stride, so any padding past width times channels is never
    // written.
    png_write_row(png, picture.pixels.data() + picture.stride * static_cast<std::size_t>(y));
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

bool DecodeJpeg(const std::vector<std::uint8_t>& bytes, Picture& out, std::string& error) {
  char message[JMSG_LENGTH_MAX] = {};
  // The std::string is built here, outside the function that libjpeg may leave through longjmp.
  if (DecodeJpegInto(bytes, out, message)) return true;
  error = std::string("JPEG: ") + message;
  return false;
}

bool DecodeTiff(const std::vector<std::uint8_t>& bytes, Picture& out, std::string& error) {
  // These handlers are process-wide and stay installed after the call.
  TIFFSetErrorHandler(TiffQuiet);
  TIFFSetWarningHandler(TiffQuiet);
  TiffSource source{&bytes, 0};
  TIFF* tiff = TIFFClientOpen("compressed", "r", &source, TiffRead, TiffWrite, TiffSeek, TiffClose,
                              TiffSize, TiffMap, TiffUnmap);
  if (tiff == nullptr) {
    error = "TIFF: not a TIFF picture";
    return false;
  }
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  // Sizes are capped at 20000 per side before allocating four bytes per pixel. A 2000 x 3000
  // picture needs 24 MB.
  if (width == 0 || height == 0 || width > 20000 || height > 20000) {
    TIFFClose(tiff);
    error = "TIFF: impossible size";
    return false;
  }
  std::vector<std::uint32_t> rgba(static_cast<std::size_t>(width) * height);
  const int ok =
      TIFFReadRGBAImageOriented(tiff, width, height, rgba.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tiff);
  if (ok != 1) {
    error = "TIFF: the picture does not decode";
    return false;
  }
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.channels = 1;
  out.stride = width;
  out.pixels.resize(rgba.size());
  // Only the red sample of each RGBA pixel is kept, giving one grey channel with stride equal to
  // width.
  for (std::size_t i = 0; i < rgba.size(); ++i) out.pixels[i] = TIFFGetR(rgba[i]);
  return true;
}

// JPEG data starts with 0xFF 0xD8. TIFF data starts with the byte-order mark "II" or "MM", and at
// least four bytes are required.
bool DecodeCompressed(const std::vector<std::uint8_t>& bytes, Picture& out, std::string& error) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8)
    return DecodeJpeg(bytes, out, error);
  if (bytes.size() >= 4 &&
      ((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M'))) {
    return DecodeTiff(bytes, out, error);
  }
  error = "neither JPEG nor TIFF";
  return false;
}

bool WritePng(const std::string& path, const Picture& picture, std::string& error) {
  // unique_ptr closes the file on every return path.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // A failure to create either the write struct or the info struct is reported as out of memory.
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    error = "PNG: out of memory";
    return false;
  }
  if (!WritePngRows(png, info, file.get(), picture)) {
    png_destroy_write_struct(&png, &info);
    error = "PNG: cannot write " + path;
    return false;
  }
  png_destroy_write_struct(&png, &info);
  // fflush makes write errors still held in the stdio buffer show up as a failure here.
  if (std::fflush(file.get()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The extension is the text after the last dot, but only if that dot comes after the last slash,
// and case is ignored. "out.JPG" gives kJpeg. Both "dir.v1/out" and "out." give nothing.
std::optional<FileFormat> FormatForPath(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  const char* extension = path.c_str() + dot + 1;
  if (strcasecmp(extension, "png") == 0) return FileFormat::kPng;
  if (strcasecmp(extension, "jpg") == 0 || strcasecmp(extension, "jpeg") == 0)
    return FileFormat::kJpeg;
  if (strcasecmp(extension, "tif") == 0 || strcasecmp(extension, "tiff") == 0)
    return FileFormat::kTiff;
  return std::nullopt;
}

namespace {

// Writes raw encoded bytes. A short write or a failed flush is reported with errno's text.
bool WriteBytes(const std::string& path, std::span<const std::uint8_t> bytes, std::string& error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
      std::fflush(file.get()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// 8-bit TIFF, one or three channels (stored as RGB), deflate-compressed.
bool WriteTiff(const std::string& path, const Picture& picture, std::string& error) {
  TIFFSetErrorHandler(TiffQuiet);
  TIFFSetWarningHandler(TiffQuiet);
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) {
    error = "cannot open " + path + " for TIFF";
    return false;
  }
  const bool colour = picture.channels == 3;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(picture.width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(picture.height));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, colour ? 3 : 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // libtiff picks the rows per strip. The resolution tags below always say 300 dpi, whatever the
  // picture's real resolution.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 300.0F);
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 300.0F);
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  // One packed row, reused for every scanline.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(picture.width) * picture.channels);
  bool ok = true;
  for (int y = 0; y < picture.height && ok; ++y) {
    const std::uint8_t* source =
        picture.pixels.data() + picture.stride * static_cast<std::size_t>(y);
    if (colour) {
      for (int x = 0; x < picture.width; ++x) {  // blue-green-red to red-green-blue
        row[3 * x] = source[3 * x + 2];
        row[3 * x + 1] = source[3 * x + 1];
        row[3 * x + 2] = source[3 * x];
      }
    } else {
      std::memcpy(row.data(), source, row.size());
    }
    // TIFFWriteScanline returns 1 on success. The loop stops at the first failure, and the file is
    // still closed below.
    ok = TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
  }
  TIFFClose(tiff);
  if (!ok) error = "TIFF: cannot write " + path;
  return ok;
}

}  // namespace

// The picture is checked, written to a ".part" file beside the target and renamed over it only on
// success. The temporary file is removed on any failure.
bool WritePicture(const std::string& path, const Picture& picture, bool blackWhite, int jpegQuality,
                  std::string& error) {
  const std::optional<FileFormat> format = FormatForPath(path);
  if (!format) {
    error = "unknown picture format for " + path + " (use .png, .jpg or .tif)";
    return false;
  }
  // A picture 100 wide with 3 channels needs a stride of at least 300 and at least stride times
  // height pixel bytes.
  if (picture.width <= 0 || picture.height <= 0 ||
      (picture.channels != 1 && picture.channels != 3) ||
      picture.stride < static_cast<std::size_t>(picture.width) * picture.channels ||
      picture.pixels.size() < picture.stride * static_cast<std::size_t>(picture.height)) {
    error = "no picture to write";
    return false;
  }
  const std::string temporary = path + ".part";
  bool ok = false;
  if (*format == FileFormat::kPng) {
    ok = WritePng(temporary, picture, error);
  } else if (*format == FileFormat::kTiff && !(blackWhite && picture.channels == 1)) {
    ok = WriteTiff(temporary, picture, error);
  } else {
    const core::EncoderImage image{picture.pixels.data(), picture.width, picture.height,
                                   picture.channels, picture.stride};
    core::MemoryStream stream;
    const core::EncodeResult result = *format == FileFormat::kJpeg
                                          ? core::EncodeJpeg(image, stream, jpegQuality)
                                          : core::EncodeTiffG4(image, stream);
    if (result != core::EncodeResult::kOk) {
      // The numeric EncodeResult value is included so the failing case can be identified.
      error = "cannot encode the picture (" + std::to_string(static_cast<int>(result)) + ")";
    } else {
      ok = WriteBytes(temporary, stream.Bytes(), error);
    }
  }
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) std::remove(temporary.c_str());
  return ok;
}

void DrawLine(Picture& picture, int x0, int y0, int x1, int y1, int thickness,
              const std::uint8_t* colour) {
  // One step is taken per pixel along the longer axis. From (0,0) to (4,2), integer division gives
  // the centres (0,0), (1,0), (2,1), (3,1) and (4,2).
  const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
  // The brush is a square of side 2 * half + 1, so thickness 3 paints 3 x 3 and thickness 4 paints
  // 5 x 5.
  const int half = thickness / 2;
  for (int s = 0; s <= steps; ++s) {
    const int cx = steps == 0 ? x0 : x0 + (x1 - x0) * s / steps;
    const int cy = steps == 0 ? y0 : y0 + (y1 - y0) * s / steps;
    for (int y = cy - half; y <= cy + half; ++y) {
      if (y < 0 || y >= picture.height) continue;
      for (int x = cx - half; x <= cx + half; ++x) {
        if (x < 0 || x >= picture.width) continue;
        std::uint8_t* pixel = picture.pixels.data() + static_cast<std::size_t>(y) * picture.stride +
                              static_cast<std::size_t>(x) * picture.channels;
        // Each pixel takes the first channels entries of colour, so colour must hold at least that
        // many bytes. Points outside the picture are skipped, which clips the line.
        for (int c = 0; c < picture.channels; ++c) pixel[c] = colour[c];
      }
    }
  }
}

}  // namespace vidoractl
