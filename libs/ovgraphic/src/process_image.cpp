// Region processing: colour balance, demosaic, lens-correction map and the composed geometric
// correction of a raw Bayer frame into the corrected colour picture of the document region.
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "bilinear_remap.h"
#include "camera_geometry.h"
#include "handle_table.h"
#include "image_object.h"
#include "large_picture.h"
#include "ovgraphic/ovgraphic.h"

namespace ovgraphic {
namespace {

// Read once at the start of each Process run, from any thread: nonzero picks the plain Bayer
// demosaic over the edge-aware one and turns off the step pictures, even when a debug folder is
// given.
std::atomic<int> gFastMode{0};

// Work buffers of one run. They are kept in a pool between runs: a full frame's buffers are
// large, first-touching fresh ones costs far more than the processing, and the runs of a
// snapshot may come from a different thread each time.
struct WorkBuffers {
  // Balanced mosaic; written only when the balance tables change some sample, otherwise the raw
  // frame is read in place.
  cv::Mat balanced;
  // Demosaiced three-channel frame; the lens map and both remaps read and write it.
  cv::Mat color;
  // Remapped colour picture, used for a one-channel destination before its grey conversion and for
  // the whole corrected frame copied into the section.
  cv::Mat remapped;
  // Lens map resized to the frame, used only when the map's size is more than two pixels off.
  cv::Mat lensMapScaled;
};

// Hands each run its own WorkBuffers and takes them back afterwards; the mutex guards only the
// idle list, so runs on different threads never share a set.
class BufferPool {
 public:
  std::unique_ptr<WorkBuffers> Acquire() {
    std::lock_guard lock(mutex_);
    // A fresh set has empty Mats; each step allocates them on first use, and later runs reuse that
    // memory.
    if (free_.empty()) return std::make_unique<WorkBuffers>();
    auto buffers = std::move(free_.back());
    free_.pop_back();
    return buffers;
  }
  void Release(std::unique_ptr<WorkBuffers> buffers) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffers));
  }
  // The idle sets are swapped out under the lock and freed when `idle` goes out of scope, after
  // the lock is released; sets held by running calls are untouched and return to the pool when
  // those calls end.
  void Clear() {
    std::vector<std::unique_ptr<WorkBuffers>> idle;
    {
      std::lock_guard lock(mutex_);
      idle.swap(free_);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<WorkBuffers>> free_;
};

BufferPool& Pool() {
  // Function-local static: built on first use; C++ makes that first construction thread-safe.
  static BufferPool pool;
  return pool;
}

// Returns the buffers to the pool however the run ends.
class PooledBuffers {
 public:
  PooledBuffers() : buffers_(Pool().Acquire()) {}
  ~PooledBuffers() { Pool().Release(std::move(buffers_)); }
  // Copying is deleted so that each acquired set is released exactly once.
  PooledBuffers(const PooledBuffers&) = delete;
  PooledBuffers& operator=(const PooledBuffers&) = delete;
  WorkBuffers& operator*() { return *buffers_; }

 private:
  std::unique_ptr<WorkBuffers> buffers_;
};

// Step durations of the calling thread's last run.
std::array<double, 10>& LastDurations() {
  // Per thread: OVGraphicGetTimeMeasurements sees only runs made on the thread that calls it, and
  // zeros before that thread's first run.
  thread_local std::array<double, 10> durations{};
  return durations;
}

class Stopwatch {
 public:
  // Milliseconds since construction or the previous Lap, and restarts the count, so consecutive
  // laps time consecutive steps.
  double Lap() {
    auto now = std::chrono::steady_clock::now();
    double ms = std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
    return ms;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Gains of the four mosaic positions (even/even, even/odd, odd/even, odd/odd) = G, R, B, G2.
std::array<double, 4> BalanceGains(const cv::Mat& raw, const cv::Rect& frame,
                                   const uint8_t* calibration) {
  // Byte 1 is the reference: position 0 keeps gain 1 and the others get byte1 / byte. Example:
  // bytes 100, 200, 50, 200 give gains 1, 2, 4, 1. A mix of zero and nonzero bytes, or no
  // calibration, falls through to the automatic gains.
  if (calibration != nullptr && calibration[0] > 0 && calibration[1] > 0 && calibration[2] > 0 &&
      calibration[3] > 0) {
    const double green = calibration[1];
    return {1.0, green / calibration[0], green / calibration[2], green / calibration[3]};
  }
  // Zeroed colour bytes come from a caller that has white-balanced the raw frame already;
  // balancing it again here would undo that balance's choice of reference.
  if (calibration != nullptr && calibration[0] == 0 && calibration[1] == 0 && calibration[2] == 0 &&
      calibration[3] == 0) {
    return {1.0, 1.0, 1.0, 1.0};
  }
  // Automatic: equal means of the four positions, measured on the frame without its border.
  std::array<double, 4> sums{};
  for (int y = frame.y; y < frame.y + frame.height; ++y) {
    const uint8_t* row = raw.ptr<uint8_t>(y);
    // Parity is counted from the frame's top row, so positions match the ones ApplyBalance uses
    // with the same origin; 0 for even rows, 2 for odd.
    const int parity = ((y - frame.y) & 1) * 2;
    uint64_t even = 0;
    uint64_t odd = 0;
    // Columns go in pairs from frame.x; with an odd frame width the last column is left out.
    for (int x = frame.x; x + 1 < frame.x + frame.width; x += 2) {
      even += row[x];
      odd += row[x + 1];
    }
    sums[parity] += static_cast<double>(even);
    sums[parity + 1] += static_cast<double>(odd);
  }
  std::array<double, 4> gains{1.0, 1.0, 1.0, 1.0};
  // Each gain scales its position's sum to position 0's: sums of 1000 and 500 give gain 2. A
  // position with no signal keeps gain 1.
  for (int i = 1; i < 4; ++i) gains[i] = sums[i] > 0 ? sums[0] / sums[i] : 1.0;
  return gains;
}

using BalanceTables = std::array<std::array<uint8_t, 256>, 4>;

BalanceTables TablesFor(const std::array<double, 4>& gains) {
  BalanceTables tables;
  for (int p = 0; p < 4; ++p) {
    // Gains are clamped to 0..8 and products saturate: with gain 1.5, 100 becomes 150 and 200
    // becomes 255.
    const double g = std::clamp(gains[p], 0.0, 8.0);
    for (int v = 0; v < 256; ++v) tables[p][v] = cv::saturate_cast<uint8_t>(v * g);
  }
  return tables;
}

// True only when all four tables are the identity, which also holds for gains so near 1 that
// rounding changes no value.
bool LeavesEverySample(const BalanceTables& tables) {
  for (const auto& table : tables) {
    for (int v = 0; v < 256; ++v) {
      if (table[v] != v) return false;
    }
  }
  return true;
}

void ApplyBalance(const cv::Mat& raw, const cv::Point& frameOrigin, const BalanceTables& tables,
                  cv::Mat* out) {
  out->create(raw.size(), CV_8UC1);
  cv::parallel_for_(cv::Range(0, raw.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const uint8_t* in = raw.ptr<uint8_t>(y);
      uint8_t* o = out->ptr<uint8_t>(y);
      // Row and column parity are taken relative to the frame origin, not the raw picture's, so an
      // odd origin swaps tables a and b.
      const int rowParity = ((y - frameOrigin.y) & 1) * 2;
      const int colShift = frameOrigin.x & 1;
      const auto& a = tables[rowParity + colShift];
      const auto& b = tables[rowParity + (1 - colShift)];
      int x = 0;
      for (; x + 1 < raw.cols; x += 2) {
        o[x] = a[in[x]];
        o[x + 1] = b[in[x + 1]];
      }
      // An odd raw width leaves one last sample, which belongs to table a's position.
      if (x < raw.cols) o[x] = a[in[x]];
    }
  });
}

// Adds (map - 128) to every byte of the frame area, saturating.
void ApplyLensMap(const cv::Mat& map, const cv::Rect& frame, cv::Mat* scaledMap, cv::Mat* color) {
  cv::Mat scaled = map;
  if (map.cols != frame.width || map.rows != frame.height) {
    // A map within two pixels of the frame size (686 against 687 rows) is used as is.
    if (std::abs(map.cols - frame.width) > 2 || std::abs(map.rows - frame.height) > 2) {
      cv::resize(map, *scaledMap, frame.size(), 0, 0, cv::INTER_AREA);
      scaled = *scaledMap;
    }
  }
  // With a slightly smaller map the frame's last rows or columns stay unchanged; a slightly larger
  // map's extra part is ignored.
  const int width = std::min(scaled.cols, frame.width);
  const int height = std::min(scaled.rows, frame.height);
  const int mapChannels = scaled.channels();
  cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      uint8_t* pixel = color->ptr<uint8_t>(frame.y + y) + frame.x * 3;
      const uint8_t* m = scaled.ptr<uint8_t>(y);
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) {
          // A one-channel map adds the same amount to all three colours. Example: map byte 138
          // adds 10, so 250 becomes 255.
          const int add = m[x * mapChannels + (mapChannels == 3 ? c : 0)] - 128;
          const int v = pixel[x * 3 + c] + add;
          pixel[x * 3 + c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
      }
    }
  });
}

struct Request {
  uint32_t raw = 0;
  uint32_t destination = 0;
  const uint8_t* calibration = nullptr;
  // Model, chain and lens version have defaults here; the entry points overwrite model and region
  // and set chain and lens version themselves.
  int model = 7750;
  cv::Rect region;
  const char* debugFolder = nullptr;
  const OVGraphicSection* section = nullptr;
  Chain chain = Chain::kTrapezoid;
  int lensVersion = 2;
  std::array<double, 8> corners{};
  // Zero means no lens map; Process then skips step 3.
  uint32_t lensMap = 0;
};

int Process(const Request& request) {
  Stopwatch total;
  Stopwatch watch;
  PooledBuffers pooled;
  WorkBuffers& state = *pooled;
  std::array<double, 10> times{};

  auto raw = FindImage(request.raw);
  auto destination = FindImage(request.destination);
  // Every handle and format is checked before any buffer is touched, so an error return leaves the
  // destination as it was.
  if (!raw || !destination) return kOVGErrorHandle;
  if (raw->bitsPerPixel != 8 || destination->layout == kOVGLayoutBayer) return kOVGErrorFormat;
  if (destination->Channels() != 3 && destination->Channels() != 1) return kOVGErrorFormat;
  if (raw->width < 4 || raw->height < 4) return kOVGErrorFormat;
  if (request.region.width <= 0 || request.region.height <= 0) return kOVGErrorArgument;
  std::shared_ptr<ImageObject> lensMap;
  if (request.lensMap != 0) {
    lensMap = FindImage(request.lensMap);
    if (!lensMap) return kOVGErrorHandle;
    if (lensMap->Channels() != 3 && lensMap->Channels() != 1) return kOVGErrorFormat;
  }

  const bool fast = gFastMode.load() != 0;
  // Step pictures need a non-empty folder string as well as slow mode.
  const bool stepPictures = !fast && request.debugFolder != nullptr && *request.debugFolder;
  const bool landscape = IsLandscapeSensorModel(request.model);
  const FrameLayout layout = LayoutOfRaw(raw->width, raw->height);
  // The frame is the raw picture's inner area; balance gains and the lens map refer to it, while
  // demosaic and balance still cover the whole raw picture.
  const cv::Rect frame(layout.offset, layout.inner);

  // 1. Colour balance on the mosaic. A frame balanced before (the snapshot's own frames are)
  // comes with gains that leave every sample as it is: then the frame is read as it is, which
  // spares a copy of it.
  const cv::Mat rawView = raw->View();
  const BalanceTables balance = TablesFor(BalanceGains(rawView, frame, request.calibration));
  cv::Mat balanced = rawView;
  if (!LeavesEverySample(balance)) {
    ApplyBalance(rawView, layout.offset, balance, &state.balanced);
    balanced = state.balanced;
  }
  const double balanceTime = watch.Lap();

  // 2. Demosaic (the mosaic pattern OpenCV names Bayer GB).
  const bool monochrome = IsMonochromeModel(request.model);
  if (monochrome) {
    cv::Mat gray;
    cv::cvtColor(balanced, gray, cv::COLOR_BayerGB2GRAY);
    // A monochrome model is expanded back to three channels so the later steps see the same layout
    // for every model.
    cv::cvtColor(gray, state.color, cv::COLOR_GRAY2BGR);
  } else {
    MakeLargePicture(state.color, balanced.size(), CV_8UC3);
    cv::cvtColor(balanced, state.color, fast ? cv::COLOR_BayerGB2BGR : cv::COLOR_BayerGB2BGR_EA);
  }
  times[1] = watch.Lap();

  // 3. Lens-correction map.
  if (lensMap) ApplyLensMap(lensMap->View(), frame, &state.lensMapScaled, &state.color);
  times[6] = watch.Lap();

  // 4. Geometry: one remap through the composed maps of this geometry.
  GeometryKey key;
  key.chain = request.chain;
  key.rawWidth = raw->width;
  key.rawHeight = raw->height;
  key.landscape = landscape;
  key.lensVersion = request.lensVersion;
  // Corners enter the key only for the trapezoid chain; other chains always carry zeros there.
  key.corners = request.chain == Chain::kTrapezoid ? request.corners : std::array<double, 8>{};
  key.region = request.region;
  key.output = cv::Size(destination->width, destination->height);
  bool built = false;
  // `built` is used only below, to decide whether the map time is reported or 0.
  auto maps = MapsFor(key, &built);
  const double mapTime = watch.Lap();

  cv::Mat output = destination->View();
  // A one-channel destination goes through a colour remap into `remapped` first, then the grey
  // conversion writes the destination.
  if (destination->Channels() == 3) {
    // Straight from the three-channel picture into the destination (the same bytes as OpenCV's
    // remap, which needs four-channel copies to be fast).
    RemapBgrLinear(state.color, maps->xy, maps->fraction, output);
  } else {
    cv::remap(state.color, state.remapped, maps->xy, maps->fraction, cv::INTER_LINEAR,
              cv::BORDER_CONSTANT, cv::Scalar::all(0));
    cv::cvtColor(state.remapped, output, cv::COLOR_BGR2GRAY);
  }
  times[2] = watch.Lap();

  // 5. The whole corrected frame for an outside viewer, when asked for.
  if (request.section != nullptr && request.section->data != nullptr) {
    GeometryKey whole = key;
    whole.output = NominalCorrectedSize(layout, landscape);
    // Same chain, corners and lens version as the region, but the region spans the whole nominal
    // corrected size.
    whole.region = cv::Rect(cv::Point(0, 0), whole.output);
    auto wholeMaps = MapsFor(whole, nullptr);
    RemapBgrLinear(state.color, wholeMaps->xy, wholeMaps->fraction, state.remapped);
    // At most section->size bytes are copied, so a smaller section gets only the first rows of the
    // picture.
    const uint64_t bytes = std::min<uint64_t>(request.section->size, state.remapped.total() * 3);
    std::memcpy(request.section->data, state.remapped.data, bytes);
  }
  times[7] = watch.Lap();

  if (stepPictures) {
    WritePng(request.debugFolder, "step_1_balanced.png", balanced);
    WritePng(request.debugFolder, "step_2_colour.png", state.color);
    WritePng(request.debugFolder, "step_3_result.png", output);
  }
  times[8] = watch.Lap();

  // Slots 0 and 5 swap meaning with the chain: for the trapezoid chain 0 is map-building time and
  // 5 balance time, otherwise the reverse. Slots 3 and 4 are never set and stay 0; slot 9 is the
  // whole run.
  if (request.chain == Chain::kTrapezoid) {
    times[0] = built ? mapTime : 0.0;
    times[5] = balanceTime;
  } else {
    times[0] = balanceTime;
    times[5] = built ? mapTime : 0.0;
  }
  times[9] = total.Lap();
  LastDurations() = times;
  return kOVGOk;
}

// The members both region-processing entry points fill alike.
Request MakeRequest(OVGHandle raw, OVGHandle destination, const std::uint8_t* calibration,
                    int model, cv::Rect region, const char* debugFolder,
                    const OVGraphicSection* section) {
  Request request;
  request.raw = raw;
  request.destination = destination;
  request.calibration = calibration;
  request.model = model;
  request.region = region;
  request.debugFolder = debugFolder;
  request.section = section;
  return request;
}

}  // namespace
}  // namespace ovgraphic

using ovgraphic::Guarded;

extern "C" {

int OVGraphicProcessImageSetFastMode(int fastMode) {
  // Any nonzero value is stored as 1; it affects every later run on every thread.
  ovgraphic::gFastMode.store(fastMode != 0 ? 1 : 0);
  return kOVGOk;
}

int OVGraphicProcessImageReleaseBuffers(void) {
  // Only idle buffer sets are freed; a run in progress keeps its set and returns it to the pool
  // when it ends.
  ovgraphic::Pool().Clear();
  return kOVGOk;
}

int OVGraphicProcessImageROI(OVGHandle raw, OVGHandle destination, const std::uint8_t* calibration,
                             int model, int left, int top, int width, int height,
                             const char* debugFolder, int /*monitor*/, int /*brightness*/,
                             const OVGraphicSection* geometrySection) {
  // Monitor and brightness are ignored; this entry always uses the lens-version-1 chain, with no
  // corners and no lens map.
  return Guarded([&]() -> int {
    ovgraphic::Request request =
        ovgraphic::MakeRequest(raw, destination, calibration, model,
                               cv::Rect(left, top, width, height), debugFolder, geometrySection);
    request.chain = ovgraphic::Chain::kLensVersion1;
    request.lensVersion = 1;
    return ovgraphic::Process(request);
  });
}

int OVGraphicProcessImageROI2(OVGHandle raw, OVGHandle destination, const std::uint8_t* calibration,
                              int model, int left, int top, int width, int height,
                              const char* debugFolder, int /*monitor*/, int /*brightness*/,
                              int /*previewFlag*/, const OVGraphicSection* geometrySection,
                              int lensVersion, double x1, double y1, double x2, double y2,
                              double x3, double y3, double x4, double y4, OVGHandle lensMap) {
  return Guarded([&]() -> int {
    // Only lens versions 2 and 3 are accepted; anything else returns before any handle is looked
    // up.
    if (lensVersion != 2 && lensVersion != 3) return kOVGErrorArgument;
    ovgraphic::Request request =
        ovgraphic::MakeRequest(raw, destination, calibration, model,
                               cv::Rect(left, top, width, height), debugFolder, geometrySection);
    request.chain = ovgraphic::Chain::kTrapezoid;
    request.lensVersion = lensVersion;
    // Stored in argument order x1, y1 … x4, y4; the trapezoid key carries them as given.
    request.corners = {x1, y1, x2, y2, x3, y3, x4, y4};
    request.lensMap = lensMap;
    return ovgraphic::Process(request);
  });
}

int OVGraphicProcessImageCalcRoiPerspective(double x1, double y1, double x2, double y2, double x3,
                                            double y3, double x4, double y4, int frameWidth,
                                            int frameHeight, int* left, int* top, int* width,
                                            int* height) {
  // Each output pointer and the frame size are checked first; on error the outputs are left
  // untouched.
  if (left == nullptr || top == nullptr || width == nullptr || height == nullptr)
    return kOVGErrorArgument;
  if (frameWidth < 1 || frameHeight < 1) return kOVGErrorArgument;
  const cv::Rect rect =
      ovgraphic::TrapezoidRectangle({x1, y1, x2, y2, x3, y3, x4, y4}, frameWidth, frameHeight);
  *left = rect.x;
  *top = rect.y;
  *width = rect.width;
  *height = rect.height;
  return kOVGOk;
}

int OVGraphicProcessImageCalcRoiPerspectivePreview(double x1, double y1, double x2, double y2,
                                                   double x3, double y3, double x4, double y4,
                                                   int frameWidth, int frameHeight, int* width,
                                                   int* height) {
  if (width == nullptr || height == nullptr) return kOVGErrorArgument;
  if (frameWidth < 1 || frameHeight < 1) return kOVGErrorArgument;
  const cv::Rect rect =
      ovgraphic::TrapezoidRectangle({x1, y1, x2, y2, x3, y3, x4, y4}, frameWidth, frameHeight);
  *width = rect.height / 4;
  *height = rect.width / 4;
  return kOVGOk;
}

int OVGraphicGetTimeMeasurements(double durations[10]) {
  if (durations == nullptr) return kOVGErrorArgument;
  const auto& times = ovgraphic::LastDurations();
  // Copies all ten slots from the calling thread's last run.
  std::copy(times.begin(), times.end(), durations);
  return kOVGOk;
}

}  // extern "C"
