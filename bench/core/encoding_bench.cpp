// Encoding a 2720 x 3840 page (300 dpi A4-sized) through the service's encoders against calling
// libjpeg-turbo and libtiff straight: the service's in-memory destination and stream must cost
// next to nothing beside the compression itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>

#include "core/image_encoding.h"

namespace {

constexpr int kWidth = 2720;
constexpr int kHeight = 3840;

// Lines of text-like dark strokes on a slightly noisy light page; colour pages get a warm tint.
const std::vector<std::uint8_t>& Page(int channels) {
  static std::vector<std::uint8_t> pages[4];
  std::vector<std::uint8_t>& page = pages[channels];
  if (!page.empty()) return page;
  page.resize(static_cast<std::size_t>(kWidth) * kHeight * channels);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-6, 6);
  std::uniform_int_distribution<int> stroke(2, 30);
  for (int y = 0; y < kHeight; ++y) {
    const bool textLine = (y / 12) % 4 != 3 && y > 200 && y < kHeight - 200;
    bool dark = false;
    int left = stroke(random);
    for (int x = 0; x < kWidth; ++x) {
      if (--left == 0) {
        dark = !dark && textLine && x > 200 && x < kWidth - 200;
        left = stroke(random);
      }
      const int base = dark ? 30 : 228;
      std::uint8_t* p = page.data() + (static_cast<std::size_t>(y) * kWidth + x) * channels;
      for (int c = 0; c < channels; ++c) {
        const int tint = channels == 3 ? (c == 2 ? 8 : c == 0 ? -8 : 0) : 0;
        p[c] = static_cast<std::uint8_t>(std::clamp(base + tint + noise(random), 0, 255));
      }
    }
  }
  return page;
}

core::EncoderImage View(int channels) {
  const auto& page = Page(channels);
  return {page.data(), kWidth, kHeight, channels, static_cast<std::size_t>(kWidth) * channels};
}

// range(1) = 1: a fresh stream per page, as the direct call's buffer is; 0: one stream reused,
// as a publisher keeps it.
void ServiceJpeg(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const bool fresh = state.range(1) != 0;
  const core::EncoderImage image = View(channels);
  core::MemoryStream out;
  for (auto _ : state) {
    if (fresh) out = core::MemoryStream();
    core::EncodeJpeg(image, out, 40);
    benchmark::DoNotOptimize(out.Bytes().data());
  }
  state.counters["bytes"] = static_cast<double>(out.Size());
}

// The colour page in one pass (pieces 1) and as the service encodes it (0: in pieces on the
// machine's threads); real time, and the CPU time of all threads beside it.
void ServiceJpegPieces(benchmark::State& state) {
  const core::EncoderImage image = View(3);
  const int pieces = static_cast<int>(state.range(0));
  core::MemoryStream out;
  for (auto _ : state) {
    if (pieces == 0) {
      core::EncodeJpeg(image, out, 40);
    } else {
      core::EncodeJpeg(image, out, 40, pieces);
    }
    benchmark::DoNotOptimize(out.Bytes().data());
  }
  state.counters["bytes"] = static_cast<double>(out.Size());
}

// The shortest libjpeg-turbo path: its own memory destination, blue-green-red read directly.
void DirectJpeg(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const core::EncoderImage image = View(channels);
  unsigned long size = 0;
  for (auto _ : state) {
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = kWidth;
    info.image_height = kHeight;
    info.input_components = channels;
    info.in_color_space = channels == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 40, TRUE);
    info.density_unit = 1;
    info.X_density = info.Y_density = 300;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(image.data + info.next_scanline * image.stride);
      jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    benchmark::DoNotOptimize(buffer);
    free(buffer);
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void ServiceTiff(benchmark::State& state) {
  const core::EncoderImage image = View(1);
  core::MemoryStream out;
  for (auto _ : state) {
    if (state.range(0) != 0) out = core::MemoryStream();
    core::EncodeTiffG4(image, out);
    benchmark::DoNotOptimize(out.Bytes().data());
  }
  state.counters["bytes"] = static_cast<double>(out.Size());
}

// libtiff on an in-memory file (memfd) with the same tags, bits packed by a plain loop.
void DirectTiff(benchmark::State& state) {
  const core::EncoderImage image = View(1);
  const int fd = memfd_create("g4", 0);
  std::vector<std::uint8_t> row((kWidth + 7) / 8);
  off_t size = 0;
  for (auto _ : state) {
    if (ftruncate(fd, 0) != 0) state.SkipWithError("ftruncate");
    lseek(fd, 0, SEEK_SET);
    // TIFFClose closes the descriptor it was given.
    const int writeFd = dup(fd);
    TIFF* tiff = TIFFFdOpen(writeFd, "g4", "wm");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 300.0);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    for (int y = 0; y < kHeight; ++y) {
      const std::uint8_t* source = image.data + static_cast<std::size_t>(y) * image.stride;
      std::fill(row.begin(), row.end(), 0);
      for (int x = 0; x < kWidth; ++x) {
        if (source[x] >= 129) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
      TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0);
    }
    TIFFClose(tiff);
    size = lseek(fd, 0, SEEK_END);
  }
  close(fd);
  state.counters["bytes"] = static_cast<double>(size);
}

}  // namespace

BENCHMARK(ServiceJpeg)
    ->ArgsProduct({{3, 1}, {1, 0}})
    ->ArgNames({"channels", "fresh"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ServiceJpegPieces)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("pieces")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(DirectJpeg)->Arg(3)->Arg(1)->ArgName("channels")->Unit(benchmark::kMillisecond);
BENCHMARK(ServiceTiff)->Arg(1)->Arg(0)->ArgName("fresh")->Unit(benchmark::kMillisecond);
BENCHMARK(DirectTiff)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
