// The barcode reader's passes one by one on a drawn 300 dpi page (2720 x 3840) with a QR code,
// a DataMatrix code, Code 128 and EAN-13, and on the same page printed faintly, beside the
// whole reading through the worker process. Shows what each pass costs a snapshot.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "analysis/BarcodeWorker.h"
#include "analysis/barcode_reading.h"
#include "barcode/reader_api.h"

namespace {

namespace fs = std::filesystem;

fs::path BinaryDir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

struct Library {
  VidoraBarcodeReadPassFn readPass = nullptr;
  VidoraBarcodeWriteFn write = nullptr;
};

const Library& Reader() {
  static const Library library = [] {
    Library l;
    const fs::path path = BinaryDir().parent_path() / "lib" / barcode::kReaderLibrary;
    if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      l.readPass =
          reinterpret_cast<VidoraBarcodeReadPassFn>(::dlsym(handle, barcode::kReadPassSymbol));
      l.write = reinterpret_cast<VidoraBarcodeWriteFn>(::dlsym(handle, barcode::kWriteSymbol));
    }
    return l;
  }();
  return library;
}

// A code of `type` drawn with the library's writer at (x, y), `module` pixels a module, in
// grey `ink` (linear codes `barHeight` tall).
void Draw(cv::Mat& page, std::int32_t type, const char* text, int x, int y, int module, int ink,
          int barHeight = 0) {
  std::int32_t w = 0, h = 0;
  const std::int32_t bytes = Reader().write(type, text, nullptr, 0, &w, &h);
  std::vector<std::uint8_t> modules(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
  if (bytes <= 0 || Reader().write(type, text, modules.data(), bytes, &w, &h) != 0) return;
  const int rows = h == 1 ? barHeight : h * module;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < w; ++c) {
      if (modules[static_cast<std::size_t>(h == 1 ? 0 : r / module) * w + c] != 0) {
        page(cv::Rect(x + c * module, y + r, module, 1)).setTo(ink);
      }
    }
  }
}

cv::Mat Page(int ink) {
  cv::Mat page(3840, 2720, CV_8UC1, cv::Scalar(255));
  Draw(page, 32768, "BENCH-QR-CODE", 300, 300, 12, ink);
  Draw(page, 16384, "BENCH-DATAMATRIX", 1800, 400, 14, ink);
  Draw(page, 8, "BENCH-128", 300, 2200, 5, ink, 300);
  Draw(page, 512, "4006381333931", 1600, 3000, 6, ink, 400);
  cv::GaussianBlur(page, page, {0, 0}, 1.5);
  return page;
}

void Sink(void* user, const VidoraBarcodeFound*) { ++*static_cast<int*>(user); }

// One pass of the reader, in this process.
void BM_ReaderPass(benchmark::State& state) {
  if (!Reader().readPass || !Reader().write) {
    state.SkipWithError("the reader library did not load");
    return;
  }
  const cv::Mat page = Page(state.range(1) != 0 ? 200 : 0);
  const auto pass = static_cast<std::int32_t>(state.range(0));
  int found = 0;
  for (auto _ : state) {
    found = 0;
    benchmark::DoNotOptimize(Reader().readPass(
        page.data, page.cols, page.rows, static_cast<int>(page.step), 0, 0, pass, &Sink, &found));
  }
  state.counters["codes"] = found;
}
BENCHMARK(BM_ReaderPass)
    ->ArgNames({"pass", "faint"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The whole reading as a snapshot does it: through the worker process, every pass.
void BM_WorkerReading(benchmark::State& state) {
  const cv::Mat page = Page(state.range(0) != 0 ? 200 : 0);
  analysis::BarcodeWorker worker(BinaryDir() / "vidora-barcode-worker");
  std::string error;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto answer = worker.Read(page, 0, std::chrono::seconds(60), error);
    found = answer ? answer->codes.size() : 0;
  }
  state.counters["codes"] = static_cast<double>(found);
}
BENCHMARK(BM_WorkerReading)
    ->ArgName("faint")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A snapshot's reading with every kind wanted, on the delivered picture alone and together with
// the picture from before the processing (here the same page, so that the second reading looks
// for exactly the kinds the first did not find): what keeping that picture costs. On the blank
// page nothing is found, so the second reading looks for every kind: the worst case. Real time:
// the reading's work is done in the worker process.
void BM_SnapshotReading(benchmark::State& state) {
  const bool blank = state.range(0) != 0;
  const bool withBefore = state.range(1) != 0;
  const cv::Mat page = blank ? cv::Mat(3840, 2720, CV_8UC1, cv::Scalar(250)) : Page(0);
  auto worker = std::make_shared<analysis::BarcodeWorker>(BinaryDir() / "vidora-barcode-worker");
  capture::PictureBeforeProcessing before;
  cv::Mat colour;
  cv::cvtColor(page, colour, cv::COLOR_GRAY2BGR);
  for (auto _ : state) {
    if (withBefore) {
      // Made per snapshot, as phase 3 makes it from the colour full image.
      cv::cvtColor(colour, before.grey, cv::COLOR_BGR2GRAY);
      before.toDelivered = [](cv::Point2d p) { return p; };
    }
    const std::string result = analysis::ReadSnapshotBarcodes(
        worker, "{}", page, std::chrono::seconds(60), [](std::string_view) {},
        withBefore ? &before : nullptr);
    benchmark::DoNotOptimize(result.data());
  }
}
BENCHMARK(BM_SnapshotReading)
    ->ArgNames({"blank", "before"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
