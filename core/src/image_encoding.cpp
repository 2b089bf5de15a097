// In-memory JPEG (libjpeg 6.2 interface) and CCITT Group 4 TIFF (libtiff client I/O) encoding.
#include "core/image_encoding.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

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
// when the library cannot read blue-green-red itself. A `restartInterval` of 0 writes none.
EncodeResult RunJpeg(const EncoderImage& image, MemoryStream& out, int quality, JSAMPLE* bgrRow,
                     unsigned restartInterval) {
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
  info.restart_interval = restartInterval;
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

// Where the entropy-coded data of a JPEG file starts (after the start-of-scan segment), and
// the offset of the frame header's height field; 0 when the file is not as this encoder
// writes it.
struct JpegLayout {
  std::size_t scan = 0;
  std::size_t height = 0;
};

JpegLayout FindJpegLayout(std::span<const std::uint8_t> bytes) {
  JpegLayout layout;
  std::size_t at = 2;  // after the start-of-image marker
  while (at + 4 <= bytes.size() && bytes[at] == 0xFF) {
    const std::uint8_t marker = bytes[at + 1];
    const std::size_t length = (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (marker == 0xC0 && at + 7 <= bytes.size()) layout.height = at + 5;
    if (marker == 0xDA) {
      layout.scan = at + 2 + length;
      break;
    }
    at += 2 + length;
  }
  if (layout.scan > bytes.size()) layout.scan = 0;
  return layout;
}

// The first piece's headers with the whole picture's height, each piece's scan data, restart
// markers RST0..RST7 in turn between them, the end-of-image marker. Each piece is freed once it
// is written, so that the pieces and the file are not all held at once.
EncodeResult JoinJpegPieces(std::vector<MemoryStream>& pieces, int height, MemoryStream& out) {
  std::vector<JpegLayout> layouts;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::span<const std::uint8_t> bytes = pieces[k].Bytes();
    const JpegLayout layout = FindJpegLayout(bytes);
    const bool ends = bytes.size() >= 2 && bytes[bytes.size() - 2] == 0xFF && bytes.back() == 0xD9;
    if (layout.scan == 0 || layout.height == 0 || !ends || layout.scan > bytes.size() - 2) {
      VLOG(Capture, Error) << "JPEG encoding: piece " << k << " is not laid out as expected";
      return EncodeResult::kLibrary;
    }
    layouts.push_back(layout);
  }
  try {
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const std::span<const std::uint8_t> bytes = pieces[k].Bytes();
      const JpegLayout& layout = layouts[k];
      if (k == 0) {
        std::vector<std::uint8_t> headers(bytes.begin(), bytes.begin() + layout.scan);
        headers[layout.height] = static_cast<std::uint8_t>(height >> 8);
        headers[layout.height + 1] = static_cast<std::uint8_t>(height);
        out.Write(headers.data(), headers.size());
      } else {
        const std::uint8_t restart[2] = {0xFF, static_cast<std::uint8_t>(0xD0 + (k - 1) % 8)};
        out.Write(restart, 2);
      }
      out.Write(bytes.data() + layout.scan, bytes.size() - 2 - layout.scan);
      pieces[k] = MemoryStream();
    }
    const std::uint8_t end[2] = {0xFF, 0xD9};
    out.Write(end, 2);
  } catch (const std::bad_alloc&) {
    return EncodeResult::kNoMemory;
  }
  return EncodeResult::kOk;
}

}  // namespace

EncodeResult EncodeJpeg(const EncoderImage& image, MemoryStream& out, int quality) {
  // A snapshot-sized picture is encoded in pieces at once; a preview frame is done before
  // threads would pay off.
  constexpr long long kPiecesFromPixels = 2'000'000;
  const long long pixels = static_cast<long long>(std::max(image.width, 0)) * image.height;
  const int pieces = pixels >= kPiecesFromPixels
                         ? static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u))
                         : 1;
  return EncodeJpeg(image, out, quality, pieces);
}

EncodeResult EncodeJpeg(const EncoderImage& image, MemoryStream& out, int quality, int pieces) {
  out.Clear();
  if (!ValidImage(image) || image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION) {
    VLOG(Capture, Error) << "JPEG encoding refused a picture of " << image.width << "x"
                         << image.height << "x" << image.channels;
    return EncodeResult::kBadImage;
  }
  // The library's defaults sample colour at half resolution both ways: a unit of blocks (MCU)
  // then covers 16 x 16 pixels, of a grey picture 8 x 8. Pieces start on whole unit rows.
  const int unit = image.channels == 3 ? 16 : 8;
  const long long unitsPerRow = (image.width + unit - 1) / unit;
  const int unitRows = (image.height + unit - 1) / unit;
  int rowsPerPiece = (unitRows + std::max(pieces, 1) - 1) / std::max(pieces, 1);
  // Each piece is one restart interval, which the format counts in 16 bits.
  rowsPerPiece = static_cast<int>(std::min<long long>(rowsPerPiece, 65535 / unitsPerRow));
  if (rowsPerPiece >= 1) pieces = (unitRows + rowsPerPiece - 1) / rowsPerPiece;
  if (pieces <= 1 || rowsPerPiece < 1) {
    std::unique_ptr<JSAMPLE[]> bgrRow;
#ifndef JCS_EXTENSIONS
    if (image.channels == 3) bgrRow.reset(new (std::nothrow) JSAMPLE[3 * image.width]);
    if (image.channels == 3 && !bgrRow) return EncodeResult::kNoMemory;
#endif
    return RunJpeg(image, out, quality, bgrRow.get(), 0);
  }

  // Each piece is encoded as a picture of its own with the restart interval of one piece;
  // joined by restart markers they are the scan of the whole picture. A restart starts the
  // coder afresh exactly as a new picture does (no predicted DC, whole bytes), and every block
  // holds the pixels it holds in one pass, so the file decodes to the same pixels.
  const unsigned interval = static_cast<unsigned>(unitsPerRow * rowsPerPiece);
  std::vector<MemoryStream> encoded(static_cast<std::size_t>(pieces));
  std::vector<EncodeResult> results(static_cast<std::size_t>(pieces), EncodeResult::kOk);
  const auto encodePiece = [&](int k) {
    const int top = k * rowsPerPiece * unit;
    EncoderImage piece = image;
    piece.data = image.data + static_cast<std::size_t>(top) * image.stride;
    piece.height = std::min(image.height - top, rowsPerPiece * unit);
    std::unique_ptr<JSAMPLE[]> bgrRow;
#ifndef JCS_EXTENSIONS
    if (image.channels == 3) bgrRow.reset(new (std::nothrow) JSAMPLE[3 * image.width]);
    if (image.channels == 3 && !bgrRow) {
      results[k] = EncodeResult::kNoMemory;
      return;
    }
#endif
    results[k] = RunJpeg(piece, encoded[k], quality, bgrRow.get(), interval);
  };
  {
    std::vector<std::jthread> helpers;
    const int threads =
        std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, pieces);
    std::atomic<int> next{0};
    const auto work = [&] {
      for (int k = next++; k < pieces; k = next++) encodePiece(k);
    };
    for (int t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the pieces left are done on the threads there are
      }
    }
    work();
  }
  for (const EncodeResult result : results) {
    if (result != EncodeResult::kOk) return result;
  }
  return JoinJpegPieces(encoded, image.height, out);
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
