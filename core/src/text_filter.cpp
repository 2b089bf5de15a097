// The text filter: work picture at the scale factor, ink mask by Gaussian adaptive threshold,
// tone table on the grey value or on the lightness of a colour picture.
#include "core/text_filter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/gaussian_threshold.h"
#include "platform/debug.h"
#include "platform/log.h"

namespace core {
namespace {

constexpr int kStripes = 4;

// Runs `work(i)` for i = 0..count-1, each on a thread of its own, all started together and
// joined. A failure inside a worker must not end the process: it is reported as false.
bool RunWorkers(int count, const std::function<void(int)>& work) {
  std::atomic<bool> failed = false;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&work, &failed, i] {
      try {
        work(i);
      } catch (const std::exception& error) {
        VLOG(Capture, Error) << "text filter worker " << i << " failed: " << error.what();
        failed = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return !failed;
}

// Workers of the blurred filter: one per core, at most one per stripe. More than the cores
// would only add their band buffers to the memory in use.
int BlurredWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1U, static_cast<unsigned>(kStripes)));
}

void Threshold(cv::Mat& grey, int blockSize, double offset) {
  cv::Mat mask(grey.size(), CV_8UC1);
  GaussianThresholdRows(grey, 0, blockSize, offset, mask);
  grey = mask;
}

// Maps one channel: ink (mask 0) to the ink value in the text-and-graphic mode, every other
// value through the table. `stepBytes` walks the samples of one row (1 grey, 3 for L of Lab).
void MapChannel(cv::Mat& picture, int stepBytes, const cv::Mat* mask,
                const std::array<std::uint8_t, 256>& table) {
  for (int y = 0; y < picture.rows; ++y) {
    std::uint8_t* p = picture.ptr<std::uint8_t>(y);
    const std::uint8_t* m = mask != nullptr ? mask->ptr<std::uint8_t>(y) : nullptr;
    for (int x = 0; x < picture.cols; ++x, p += stepBytes) {
      *p = (m != nullptr && m[x] == 0) ? kTextFilterInkValue : table[*p];
    }
  }
}

// OpenCV builds its Lab conversion tables on first use without a lock: stripe threads converting
// at once each build and leak a set. One conversion each way before the workers start settles it.
void PrepareLabTables() {
  static std::once_flag once;
  std::call_once(once, [] {
    cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar(128, 128, 128));
    cv::Mat lab;
    cv::cvtColor(pixel, lab, cv::COLOR_BGR2Lab);
    cv::cvtColor(lab, pixel, cv::COLOR_Lab2BGR);
  });
}

// Remembers what the Lab round trip with the toned lightness made of recently seen colours.
// OpenCV's 8-bit Lab conversions are integer arithmetic on tables and give a colour the same
// result wherever it stands in a row, so a remembered result is exactly the converted one; a
// document picture repeats its paper and ink colours so often that most pixels are found here.
// One per worker: it is neither locked nor shared.
class ToneCache {
 public:
  // Tones the lightness of `rows` (8-bit BGR) in place: ink (mask 0) to the ink value, every
  // other lightness through the table, as a conversion to Lab and back would.
  void Tone(cv::Mat& rows, const cv::Mat* mask, const std::array<std::uint8_t, 256>& table) {
    if (slots_.empty()) slots_.assign(std::size_t{1} << kBits, 0);
    for (int y = 0; y < rows.rows; ++y) {
      std::uint8_t* row = rows.ptr<std::uint8_t>(y);
      const std::uint8_t* m = mask != nullptr ? mask->ptr<std::uint8_t>(y) : nullptr;
      ToneRow(row, m, rows.cols, table);
    }
  }

 private:
  static constexpr int kBits = 16;
  static constexpr std::uint64_t kValid = std::uint64_t{1} << 25;

  static std::size_t Slot(std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - kBits));
  }

  // The look-up of a row's pixels. The colour is read as four bytes (the last pixel's three
  // alone, as the row may end its buffer) and the result written as two and one: the pixel
  // after it is still to be read.
  template <bool kMasked>
  void LookUpRow(std::uint8_t* row, const std::uint8_t* mask, int cols) {
    const std::uint64_t* slots = slots_.data();
    for (int x = 0; x < cols; ++x) {
      std::uint8_t* p = row + 3 * x;
      std::uint32_t colour;
      if (x + 1 < cols) {
        std::memcpy(&colour, p, sizeof colour);
        colour &= 0xFFFFFFU;
      } else {
        colour = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
      }
      const std::uint64_t ink = kMasked && mask[x] == 0 ? 1 : 0;
      const std::uint64_t key = colour | (ink << 24) | kValid;
      const std::uint64_t entry = slots[Slot(key)];
      if ((entry >> 32) == key) {
        const auto low = static_cast<std::uint16_t>(entry);
        std::memcpy(p, &low, sizeof low);
        p[2] = static_cast<std::uint8_t>(entry >> 16);
      } else {
        missAt_.push_back(x);
        missKeys_.push_back(key);
      }
    }
  }

  void ToneRow(std::uint8_t* row, const std::uint8_t* mask, int cols,
               const std::array<std::uint8_t, 256>& table) {
    missAt_.clear();
    missKeys_.clear();
    if (mask != nullptr) {
      LookUpRow<true>(row, mask, cols);
    } else {
      LookUpRow<false>(row, mask, cols);
    }
    if (missAt_.empty()) return;
    // The colours not found are converted together, as one row of a picture.
    const int n = static_cast<int>(missAt_.size());
    misses_.create(1, n, CV_8UC3);
    std::uint8_t* batch = misses_.ptr<std::uint8_t>(0);
    for (int i = 0; i < n; ++i) std::memcpy(batch + 3 * i, row + 3 * missAt_[i], 3);
    cv::cvtColor(misses_, lab_, cv::COLOR_BGR2Lab);
    std::uint8_t* l = lab_.ptr<std::uint8_t>(0);
    for (int i = 0; i < n; ++i) {
      const bool ink = ((missKeys_[i] >> 24) & 1) != 0;
      l[3 * i] = ink ? kTextFilterInkValue : table[l[3 * i]];
    }
    cv::cvtColor(lab_, misses_, cv::COLOR_Lab2BGR);
    batch = misses_.ptr<std::uint8_t>(0);
    for (int i = 0; i < n; ++i) {
      const std::uint8_t* q = batch + 3 * i;
      std::memcpy(row + 3 * missAt_[i], q, 3);
      const std::uint64_t value = q[0] | (std::uint64_t{q[1]} << 8) | (std::uint64_t{q[2]} << 16);
      slots_[Slot(missKeys_[i])] = (missKeys_[i] << 32) | value;
    }
  }

  std::vector<std::uint64_t> slots_;  // key << 32 | converted colour; 0 is an empty slot
  std::vector<int> missAt_;
  std::vector<std::uint64_t> missKeys_;
  cv::Mat misses_, lab_;
};

// The threshold's neighbourhood reaches this many rows above and below a row.
int ThresholdReach(int blockSize) { return blockSize / 2; }

// Grey copy of `rows`, multiplied by the brightness boost as OpenCV scales an 8-bit matrix.
void GreyRows(const cv::Mat& rows, double boost, cv::Mat& out) {
  if (rows.channels() == 3) {
    cv::cvtColor(rows, out, cv::COLOR_BGR2GRAY);
  } else {
    rows.copyTo(out);
  }
  out.convertTo(out, -1, boost);
}

void StripeDebugLine(int i, int workCols, int stripeRows, bool masked) {
  // The journal client opens its socket lazily with an atomic that ThreadSanitizer cannot
  // see (the library is not instrumented); one writer at a time keeps the report clean.
  static std::mutex debugLock;
  std::lock_guard lock(debugLock);
  platform::DebugOutput("thread " + std::to_string(i) + " width = " + std::to_string(workCols) +
                        ", height = " + std::to_string(stripeRows) +
                        " width = " + std::to_string(masked ? workCols : 0) +
                        ", height = " + std::to_string(masked ? stripeRows : 0) + "\n");
}

// The filter on the work picture without blurring (the preview's): the threshold over the
// whole grey copy, the tone table over the whole picture.
void FilterWhole(cv::Mat& picture, const TextFilterParams& params) {
  const bool textMode = params.filterMode == kTextFilterModeTextAndGraphic;
  cv::Mat mask;
  if (textMode) {
    if (picture.channels() == 3) {
      cv::cvtColor(picture, mask, cv::COLOR_BGR2GRAY);
    } else {
      mask = picture.clone();
    }
    mask.convertTo(mask, -1, params.brightnessBoost / 100.0);
    Threshold(mask, TextFilterBlockSize(params.blockSize), params.offset);
  }
  const cv::Mat* maskOrNull = textMode ? &mask : nullptr;
  const std::array<std::uint8_t, 256> table = TextFilterToneTable(params.contrast);
  if (picture.channels() == 1) {
    MapChannel(picture, 1, maskOrNull, table);
  } else {
    PrepareLabTables();
    ToneCache().Tone(picture, maskOrNull, table);
  }
}

// Output rows a band of the blurred filter produces at a time. The work picture (the picture
// at the scale factor) only ever exists as such a band plus its halos: a few megabytes per
// worker where the whole work picture of a snapshot is over a hundred.
constexpr int kBandRows = 64;

// The blurred filter's fixed sizes for one call. Work rows are rows of the scaled picture.
struct BlurredGeometry {
  int rows = 0;  // picture rows
  int cols = 0;  // picture columns
  int scale = 1;
  int workRows = 0;  // rows * scale
  int workCols = 0;
  int stripeRows = 0;  // workRows / 4: the threshold's and the tone table's stripes
  int striped = 0;     // 4 * stripeRows: rows from here on are neither thresholded nor toned
  int blockSize = 3;
  int reach = 1;
  bool textMode = false;
};

// One worker's buffers, reused from band to band.
struct BandBuffers {
  cv::Mat up, grey, blurred, mask, down;
  ToneCache tones;
};

// Picture rows [a, b) of the blurred filter from `source` into `target`: the band's work rows
// are made by scaling the source rows around them, filtered, and scaled back. Every operation
// is local in rows, so a band that carries enough neighbouring rows (and drops them again)
// gives exactly the rows the whole work picture would give:
// - scaling by a whole factor maps source row r onto work rows scale * r onwards with the same
//   weights wherever the band starts, so scaling a band of source rows gives the work rows
//   inside it, and scaling back a band of whole groups of work rows gives the rows inside it;
// - the 3 x 3 blur needs one row beyond, the threshold half a block within its stripe.
void FilterBand(const cv::Mat& source, cv::Mat& target, int a, int b, const BlurredGeometry& g,
                const TextFilterParams& params, const std::array<std::uint8_t, 256>& table,
                BandBuffers& buf) {
  const int s = g.scale;
  // Work rows to filter: the band's own and one picture row's worth beyond for scaling back.
  const int outFrom = std::max(0, a - 1);
  const int outTo = std::min(g.rows, b + 1);
  const int f0 = s * outFrom;
  const int f1 = s * outTo;
  // Work rows the mask of [f0, f1) reads.
  const int u0 = g.textMode ? std::max(0, f0 - g.reach - 1) : f0;
  const int u1 = g.textMode ? std::min(g.workRows, f1 + g.reach + 1) : f1;
  // Source rows whose scaling holds work rows [u0, u1) exactly.
  const int r0 = std::max(0, u0 / s - 2);
  const int r1 = std::min(g.rows, (u1 + s - 1) / s + 2);
  const int w0 = s * r0;  // first work row in buf.up
  if (s == 1) {
    source.rowRange(r0, r1).copyTo(buf.up);
  } else {
    cv::resize(source.rowRange(r0, r1), buf.up, cv::Size(g.workCols, (r1 - r0) * s), 0, 0,
               cv::INTER_LINEAR);
  }

  if (g.textMode) {
    buf.mask.create(f1 - f0, g.workCols, CV_8UC1);
    GreyRows(buf.up.rowRange(u0 - w0, u1 - w0), params.brightnessBoost / 100.0, buf.grey);
    // Blurred as a picture of its own: its inner rows see their real neighbours, and its own
    // edges are the work picture's edges exactly where no row was left out. (OpenCV rounds a
    // blur of a region inside a larger matrix differently from one of a whole matrix.)
    cv::GaussianBlur(buf.grey, buf.blurred, cv::Size(3, 3), 0);
    for (int i = 0; i < kStripes; ++i) {
      const int s0 = i * g.stripeRows;
      const int s1 = s0 + g.stripeRows;
      const int from = std::max(f0, s0);
      const int to = std::min(f1, s1);
      if (from >= to) continue;
      const int h0 = std::max(s0, from - g.reach);
      const int h1 = std::min(s1, to + g.reach);
      cv::Mat out = buf.mask.rowRange(from - f0, to - f0);
      GaussianThresholdRows(buf.blurred.rowRange(h0 - u0, h1 - u0), from - h0, g.blockSize,
                            params.offset, out);
    }
    // Rows below the fourth stripe keep their blurred grey values as their mask.
    const int tail = std::max(f0, g.striped);
    if (tail < f1) {
      buf.blurred.rowRange(tail - u0, f1 - u0).copyTo(buf.mask.rowRange(tail - f0, f1 - f0));
    }
  }

  const cv::Mat* mask = g.textMode ? &buf.mask : nullptr;
  cv::Mat rows = buf.up.rowRange(f0 - w0, f1 - w0);
  if (rows.channels() == 1) {
    MapChannel(rows, 1, mask, table);
  } else {
    // Only the stripes are toned; the rows below them keep their pixels.
    const int toned = std::min(f1, g.striped) - f0;
    if (toned > 0) {
      cv::Mat part = rows.rowRange(0, toned);
      if (mask != nullptr) {
        const cv::Mat maskRows = mask->rowRange(0, toned);
        buf.tones.Tone(part, &maskRows, table);
      } else {
        buf.tones.Tone(part, nullptr, table);
      }
    }
  }

  if (s == 1) {
    rows.rowRange(a - outFrom, b - outFrom).copyTo(target.rowRange(a, b));
  } else {
    cv::resize(rows, buf.down, cv::Size(g.cols, outTo - outFrom), 0, 0, cv::INTER_LINEAR);
    buf.down.rowRange(a - outFrom, b - outFrom).copyTo(target.rowRange(a, b));
  }
}

// The filter with blurring (the snapshot's) from `source` into `target` (same size and type,
// another buffer): as if the whole picture were scaled, its boosted grey copy blurred and
// thresholded on four stripes of H / 4 work rows, each a picture of its own, the tone table
// applied, and the result scaled back; rows below the fourth stripe keep their blurred grey
// values as mask and, in colour, their pixels. Up to four workers take an equal share of the
// picture's rows each, band by band. Returns false when a worker failed.
bool FilterBlurred(const cv::Mat& source, cv::Mat& target, const TextFilterParams& params) {
  BlurredGeometry g;
  g.rows = source.rows;
  g.cols = source.cols;
  g.scale = std::max(1, params.scaleFactor);
  g.workRows = g.rows * g.scale;
  g.workCols = g.cols * g.scale;
  g.stripeRows = g.workRows / kStripes;
  g.striped = kStripes * g.stripeRows;
  g.blockSize = TextFilterBlockSize(params.blockSize);
  g.reach = ThresholdReach(g.blockSize);
  g.textMode = params.filterMode == kTextFilterModeTextAndGraphic;
  const std::array<std::uint8_t, 256> table = TextFilterToneTable(params.contrast);
  if (source.channels() == 3) PrepareLabTables();
  if (source.channels() == 3 && g.stripeRows > 0) {
    for (int i = 0; i < kStripes; ++i) StripeDebugLine(i, g.workCols, g.stripeRows, g.textMode);
  }
  const int workers = BlurredWorkers();
  const bool done = RunWorkers(workers, [&](int i) {
    const int from = g.rows * i / workers;
    const int to = g.rows * (i + 1) / workers;
    BandBuffers buf;
    for (int a = from; a < to; a += kBandRows) {
      FilterBand(source, target, a, std::min(to, a + kBandRows), g, params, table, buf);
    }
  });
  // The workers' buffers went back to their threads' heaps, which keep freed pages resident;
  // handing them back keeps the steps after the filter from stacking on top of them.
  ::malloc_trim(0);
  return done;
}

}  // namespace

std::array<std::uint8_t, 256> TextFilterToneTable(int contrast) {
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    const double value = v * 0.8 * 100 / (100 - 0.7 * contrast);
    table[v] = static_cast<std::uint8_t>(std::min(255.0, std::trunc(value)));
  }
  return table;
}

int TextFilterBlockSize(int requested) {
  if (requested < 3) return 3;
  return requested % 2 == 0 ? requested + 1 : requested;
}

namespace {

bool Filterable(const cv::Mat& picture) {
  if (picture.empty() || picture.depth() != CV_8U ||
      (picture.channels() != 1 && picture.channels() != 3)) {
    VLOG(Capture, Error) << "text filter: not an 8-bit grey or colour picture";
    return false;
  }
  return true;
}

bool TakesEffect(const TextFilterParams& params) {
  return params.contrast >= 0 && params.contrast <= 100 && params.filterMode >= 0;
}

// The preview's filter: the whole work picture at once, written back only at the end, so a
// failure leaves the picture as it was.
bool FilterUnblurred(cv::Mat& picture, const TextFilterParams& params) {
  const int scale = std::max(1, params.scaleFactor);
  cv::Mat work;
  if (scale == 1) {
    picture.copyTo(work);
  } else {
    cv::resize(picture, work, cv::Size(picture.cols * scale, picture.rows * scale), 0, 0,
               cv::INTER_LINEAR);
  }
  FilterWhole(work, params);
  if (scale == 1) {
    work.copyTo(picture);
  } else {
    cv::resize(work, picture, picture.size(), 0, 0, cv::INTER_LINEAR);
  }
  return true;
}

}  // namespace

bool TextFilter(cv::Mat& picture, const TextFilterParams& params) {
  if (!Filterable(picture)) return false;
  if (!TakesEffect(params)) return true;
  try {
    if (!params.blurring) return FilterUnblurred(picture, params);
    // The bands read rows around the ones they write: the result goes to a buffer of its own.
    cv::Mat target(picture.size(), picture.type());
    if (!FilterBlurred(picture, target, params)) return false;
    target.copyTo(picture);
    return true;
  } catch (const std::exception& error) {
    VLOG(Capture, Error) << "text filter failed on " << picture.cols << "x" << picture.rows
                         << " at scale " << params.scaleFactor << ": " << error.what();
    return false;
  }
}

bool TextFilter(const cv::Mat& source, cv::Mat& target, const TextFilterParams& params) {
  if (!Filterable(source)) return false;
  if (target.data == source.data) {
    VLOG(Capture, Error) << "text filter: source and target must be different pictures";
    return false;
  }
  try {
    target.create(source.size(), source.type());
    if (!TakesEffect(params)) {
      source.copyTo(target);
      return true;
    }
    if (!params.blurring) {
      source.copyTo(target);
      return FilterUnblurred(target, params);
    }
    return FilterBlurred(source, target, params);
  } catch (const std::exception& error) {
    VLOG(Capture, Error) << "text filter failed on " << source.cols << "x" << source.rows
                         << " at scale " << params.scaleFactor << ": " << error.what();
    return false;
  }
}

}  // namespace core
