// In-memory JPEG (libjpeg 6.2 interface) and CCITT Group 4 TIFF (libtiff client I/O) encoding.
#include "core/image_encoding.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <jerror.h>
#include <jpeglib.h>
#include <tiffio.h>

#include "platform/log.h"

namespace core {

std::size_t MemoryStream::Write(const void* bytes, std::size_t count) {
  if (count == 0) return 0;
  const std::size_t end = position_ + count;
  if (end > bytes_.size()) bytes_.resize(end);
  std::memcpy(bytes_.data() + position_, bytes, count);
  position_ = end;
  return count;
}

std::size_t MemoryStream::Read(void* bytes, std::size_t count) {
  if (position_ >= bytes_.size()) return 0;
  const std::size_t n = std::min(count, bytes_.size() - position_);
  std::memcpy(bytes, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

bool MemoryStream::Seek(std::int64_t offset, int whence) {
  std::int64_t base = 0;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = static_cast<std::int64_t>(position_);
      break;
    case SEEK_END:
      base = static_cast<std::int64_t>(bytes_.size());
      break;
    default:
      return false;
  }
  if ((offset < 0 && base + offset < 0) ||
      (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset)) {
    return false;
  }
  position_ = static_cast<std::size_t>(base + offset);
  return true;
}

void MemoryStream::Clear() {
  bytes_.clear();
  position_ = 0;
}

namespace {

bool ValidImage(const EncoderImage& image) {
  if (image.data == nullptr || image.width <= 0 || image.height <= 0) return false;
  if (image.channels != 1 && image.channels != 3) return false;
  return image.stride >= static_cast<std::size_t>(image.width) * image.channels;
}

// ---------------------------------------------------------------------------------------------
// JPEG

constexpr std::size_t kJpegBufferBytes = 16384;

// The library's standard error manager ends the process on a fatal error; the service must
// survive a bad picture, so a fatal error jumps back to the encoder instead.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool outOfMemory;
};

struct JpegDestination {
  jpeg_destination_mgr manager;
  MemoryStream* stream;
  JOCTET* buffer;
};

[[noreturn]] void JpegErrorExit(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  VLOG(Capture, Error) << "JPEG encoding failed: " << text;
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

void JpegOutputMessage(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  VLOG(Capture, Warning) << "JPEG encoder: " << text;
}

// Writes `count` bytes or reports the stream's failure to grow through the error manager, from
// outside any C++ handler so that the jump leaves no exception half-handled.
void JpegWrite(j_compress_ptr info, const JOCTET* bytes, std::size_t count) {
  auto* destination = reinterpret_cast<JpegDestination*>(info->dest);
  bool grown = true;
  try {
    destination->stream->Write(bytes, count);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  if (!grown) {
    reinterpret_cast<JpegError*>(info->err)->outOfMemory = true;
    info->err->msg_code = JERR_OUT_OF_MEMORY;
    (*info->err->error_exit)(reinterpret_cast<j_common_ptr>(info));
  }
}

void JpegInitDestination(j_compress_ptr info) {
  auto* destination = reinterpret_cast<JpegDestination*>(info->dest);
  // Image pool: the library frees it with the compression object.
  destination->buffer = static_cast<JOCTET*>((*info->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE, kJpegBufferBytes));
  destination->manager.next_output_byte = destination->buffer;
  destination->manager.free_in_buffer = kJpegBufferBytes;
}

boolean JpegEmptyOutputBuffer(j_compress_ptr info) {
  auto* destination = reinterpret_cast<JpegDestination*>(info->dest);
  // The library calls this with a full buffer, whatever free_in_buffer says.
  JpegWrite(info, destination->buffer, kJpegBufferBytes);
  destination->manager.next_output_byte = destination->buffer;
  destination->manager.free_in_buffer = kJpegBufferBytes;
  return TRUE;
}

void JpegTermDestination(j_compress_ptr info) {
  auto* destination = reinterpret_cast<JpegDestination*>(info->dest);
  const std::size_t used = kJpegBufferBytes - destination->manager.free_in_buffer;
  if (used > 0) JpegWrite(info, destination->buffer, used);
}

// Everything that may jump lives in this frame and the library's: no object with a destructor
// is alive between setjmp and a jump back here. `bgrRow` is scratch space for one converted row
// when the library cannot read blue-green-red itself.
EncodeResult RunJpeg(const EncoderImage& image, MemoryStream& out, int quality, JSAMPLE* bgrRow) {
  jpeg_compress_struct info{};
  JpegError error;
  JpegDestination destination;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegErrorExit;
  error.manager.output_message = JpegOutputMessage;
  error.outOfMemory = false;

  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    return error.outOfMemory ? EncodeResult::kNoMemory : EncodeResult::kLibrary;
  }
  jpeg_CreateCompress(&info, JPEG_LIB_VERSION, sizeof(info));

  destination.stream = &out;
  destination.buffer = nullptr;
  destination.manager.init_destination = JpegInitDestination;
  destination.manager.empty_output_buffer = JpegEmptyOutputBuffer;
  destination.manager.term_destination = JpegTermDestination;
  info.dest = &destination.manager;

  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = image.channels;
  if (image.channels == 1) {
    info.in_color_space = JCS_GRAYSCALE;
  } else {
#ifdef JCS_EXTENSIONS
    // Reading blue-green-red directly gives the same file as converting to RGB first, without
    // a copy of the picture.
    info.in_color_space = JCS_EXT_BGR;
#else
    info.in_color_space = JCS_RGB;
#endif
  }
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, std::clamp(quality, 1, 100), TRUE);
  info.density_unit = 1;  // dots per inch
  info.X_density = 300;
  info.Y_density = 300;
  jpeg_start_compress(&info, TRUE);

  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* source = image.data + static_cast<std::size_t>(y) * image.stride;
    JSAMPROW row = const_cast<JSAMPROW>(source);  // the library only reads input rows
    if (bgrRow != nullptr) {
      for (int x = 0; x < image.width; ++x) {
        bgrRow[3 * x + 0] = source[3 * x + 2];
        bgrRow[3 * x + 1] = source[3 * x + 1];
        bgrRow[3 * x + 2] = source[3 * x + 0];
      }
      row = bgrRow;
    }
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return EncodeResult::kOk;
}

// ---------------------------------------------------------------------------------------------
// TIFF

MemoryStream& StreamOf(thandle_t handle) { return *static_cast<MemoryStream*>(handle); }

tmsize_t TiffRead(thandle_t handle, void* bytes, tmsize_t count) {
  if (count <= 0) return 0;
  return static_cast<tmsize_t>(StreamOf(handle).Read(bytes, static_cast<std::size_t>(count)));
}

tmsize_t TiffWrite(thandle_t handle, void* bytes, tmsize_t count) {
  if (count <= 0) return 0;
  try {
    return static_cast<tmsize_t>(StreamOf(handle).Write(bytes, static_cast<std::size_t>(count)));
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
  MemoryStream& stream = StreamOf(handle);
  // libtiff passes negative relative offsets as wrapped unsigned values.
  if (!stream.Seek(static_cast<std::int64_t>(offset), whence)) return static_cast<toff_t>(-1);
  return static_cast<toff_t>(stream.Position());
}

int TiffClose(thandle_t) { return 0; }

toff_t TiffSize(thandle_t handle) { return static_cast<toff_t>(StreamOf(handle).Size()); }

int TiffMap(thandle_t, void**, toff_t*) { return 0; }

void TiffUnmap(thandle_t, void*, toff_t) {}

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// Packs one row, most significant bit first: 1 where the first sample is 129 or more. The last
// byte's unused bits stay 0.
void PackRow(const std::uint8_t* source, int width, int channels, std::uint8_t* packed) {
  const int whole = width / 8;
  for (int b = 0; b < whole; ++b) {
    const std::uint8_t* p = source + static_cast<std::size_t>(b) * 8 * channels;
    unsigned byte = 0;
    for (int i = 0; i < 8; ++i) byte = (byte << 1) | (p[i * channels] >= 129 ? 1u : 0u);
    packed[b] = static_cast<std::uint8_t>(byte);
  }
  const int rest = width - whole * 8;
  if (rest > 0) {
    const std::uint8_t* p = source + static_cast<std::size_t>(whole) * 8 * channels;
    unsigned byte = 0;
    for (int i = 0; i < rest; ++i) byte |= (p[i * channels] >= 129 ? 1u : 0u) << (7 - i);
    packed[whole] = static_cast<std::uint8_t>(byte);
  }
}

}  // namespace

EncodeResult EncodeJpeg(const EncoderImage& image, MemoryStream& out, int quality) {
  out.Clear();
  if (!ValidImage(image) || image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION) {
    VLOG(Capture, Error) << "JPEG encoding refused a picture of " << image.width << "x"
                         << image.height << "x" << image.channels;
    return EncodeResult::kBadImage;
  }
  std::unique_ptr<JSAMPLE[]> bgrRow;
#ifndef JCS_EXTENSIONS
  if (image.channels == 3) bgrRow.reset(new (std::nothrow) JSAMPLE[3 * image.width]);
  if (image.channels == 3 && !bgrRow) return EncodeResult::kNoMemory;
#endif
  return RunJpeg(image, out, quality, bgrRow.get());
}

EncodeResult EncodeTiffG4(const EncoderImage& image, MemoryStream& out) {
  out.Clear();
  if (!ValidImage(image)) {
    VLOG(Capture, Error) << "TIFF encoding refused a picture of " << image.width << "x"
                         << image.height << "x" << image.channels;
    return EncodeResult::kBadImage;
  }
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpen("preview", "wm", &out, TiffRead, TiffWrite,
                                                        TiffSeek, TiffClose, TiffSize, TiffMap,
                                                        TiffUnmap));
  if (!tiff) {
    VLOG(Capture, Error) << "TIFF encoding: the memory stream could not be opened";
    return EncodeResult::kLibrary;
  }
  TIFF* t = tiff.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.height));
  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  // Packed 1 is a light pixel, so 0 must read as black.
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
  TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0);
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);

  const tmsize_t lineBytes = TIFFScanlineSize(t);
  const std::size_t packedBytes = (static_cast<std::size_t>(image.width) + 7) / 8;
  if (lineBytes <= 0 || static_cast<std::size_t>(lineBytes) < packedBytes) {
    VLOG(Capture, Error) << "TIFF encoding: unexpected scanline size " << lineBytes;
    return EncodeResult::kLibrary;
  }
  std::unique_ptr<std::uint8_t[]> row(new (std::nothrow)
                                          std::uint8_t[static_cast<std::size_t>(lineBytes)]());
  if (!row) return EncodeResult::kNoMemory;

  for (int y = 0; y < image.height; ++y) {
    PackRow(image.data + static_cast<std::size_t>(y) * image.stride, image.width, image.channels,
            row.get());
    if (TIFFWriteScanline(t, row.get(), static_cast<std::uint32_t>(y), 0) < 0) {
      // What was written stays in the stream, but the caller must not take it for a picture.
      VLOG(Capture, Error) << "TIFF encoding stopped at row " << y << " of " << image.height;
      return EncodeResult::kLibrary;
    }
  }
  // Closing writes the last strip and the directory; a failure there is only visible as a
  // stream without a directory, which TIFFFlush reports.
  if (TIFFFlush(t) != 1) {
    VLOG(Capture, Error) << "TIFF encoding: the directory could not be written";
    return EncodeResult::kLibrary;
  }
  return EncodeResult::kOk;
}

EncodeResult EncodeCompressed(const EncoderImage& image, int colourMode, int quality,
                              MemoryStream& out) {
  switch (colourMode) {
    case kColourModeColour:
    case kColourModeGrey:
      return EncodeJpeg(image, out, quality);
    case kColourModeBlackWhite:
      return EncodeTiffG4(image, out);
    default:
      out.Clear();
      VLOG(Capture, Error) << "no compressed form for colour mode " << colourMode;
      return EncodeResult::kBadImage;
  }
}

}  // namespace core
