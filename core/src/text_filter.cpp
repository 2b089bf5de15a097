// The text filter: work picture at the scale factor, ink mask by Gaussian adaptive threshold,
// tone table on the grey value or on the lightness of a colour picture.
#include "core/text_filter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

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
  cv::adaptiveThreshold(grey, grey, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY,
                        blockSize, offset);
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

  void ToneRow(std::uint8_t* row, const std::uint8_t* mask, int cols,
               const std::array<std::uint8_t, 256>& table) {
    missAt_.clear();
    missKeys_.clear();
    for (int x = 0; x < cols; ++x) {
      std::uint8_t* p = row + 3 * x;
      const bool ink = mask != nullptr && mask[x] == 0;
      const std::uint64_t key = p[0] | (std::uint64_t{p[1]} << 8) | (std::uint64_t{p[2]} << 16) |
                                (std::uint64_t{ink} << 24) | kValid;
      const std::uint64_t entry = slots_[Slot(key)];
      if ((entry >> 32) == key) {
        p[0] = static_cast<std::uint8_t>(entry);
        p[1] = static_cast<std::uint8_t>(entry >> 8);
        p[2] = static_cast<std::uint8_t>(entry >> 16);
      } else {
        missAt_.push_back(x);
        missKeys_.push_back(key);
      }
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

// Columns the threshold decides together whether they need the weighted mean at all.
constexpr int kTileCols = 32;
// Runs of columns that need the mean are blurred together when fewer columns than this lie
// between them: a blur call has a fixed cost about that of blurring this many columns.
constexpr int kRunGap = 64;

// One worker's buffers of the threshold, reused from call to call.
struct ThresholdBuffers {
  std::vector<std::uint8_t> colMin, colMax;
  std::vector<char> tileNeeds;
  std::vector<float> floats;
  cv::Mat mean, meanBytes;
};

// OpenCV's Gaussian adaptive threshold (binary, maximum 255) of rows [from, to) of a stripe
// that is thresholded as a picture of its own. `blurred` holds the stripe's rows [haloFrom,
// haloTo), a superset reaching the block's half size beyond [from, to) or the stripe's edge.
//
// A pixel is ink when it is not above its rounded weighted mean minus the offset. The mean of a
// neighbourhood lies between its smallest and largest value (the float weights sum to 1 within
// a few millionths, far from moving a rounding), so a pixel beyond those bounds is decided
// without it; a paper margin or a desk needs no blur. The columns where some pixel is not
// decided so get the mean computed in floating point as OpenCV computes it, on a region of
// their own: OpenCV's float blur gives a pixel the same value wherever the region starts,
// and the region carries the real neighbours up to the block's reach. Bit for bit the same mask.
void ThresholdRows(const cv::Mat& blurred, int rowOffset, int blockSize, double offset,
                   bool regionsExact, ThresholdBuffers& b, cv::Mat& out) {
  const int cols = blurred.cols;
  const int reach = blockSize / 2;
  const int idelta = static_cast<int>(std::ceil(offset));
  std::array<std::uint8_t, 768> tab{};
  for (int i = 0; i < 768; ++i) tab[i] = static_cast<std::uint8_t>(i - 255 > -idelta ? 255 : 0);
  const auto compare = [&](int x0, int x1) {
    for (int y = 0; y < out.rows; ++y) {
      const std::uint8_t* s = blurred.ptr<std::uint8_t>(y + rowOffset);
      const std::uint8_t* m = b.meanBytes.ptr<std::uint8_t>(y) - x0;
      std::uint8_t* d = out.ptr<std::uint8_t>(y);
      for (int x = x0; x < x1; ++x) d[x] = tab[s[x] - m[x] + 255];
    }
  };
  if (!regionsExact) {
    // The whole halo blurred as a picture of its own, as the stripe would be.
    blurred.convertTo(b.mean, CV_32F);
    cv::GaussianBlur(b.mean, b.mean, cv::Size(blockSize, blockSize), 0, 0,
                     cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
    b.mean.rowRange(rowOffset, rowOffset + out.rows).convertTo(b.meanBytes, CV_8U);
    compare(0, cols);
    return;
  }

  // Bounds of each column over every row the output rows' neighbourhoods reach.
  const std::uint8_t* first = blurred.ptr<std::uint8_t>(0);
  b.colMin.assign(first, first + cols);
  b.colMax.assign(first, first + cols);
  for (int y = 1; y < blurred.rows; ++y) {
    const std::uint8_t* p = blurred.ptr<std::uint8_t>(y);
    std::uint8_t* lo = b.colMin.data();
    std::uint8_t* hi = b.colMax.data();
    for (int x = 0; x < cols; ++x) {
      lo[x] = std::min(lo[x], p[x]);
      hi[x] = std::max(hi[x], p[x]);
    }
  }

  // The quick decision, tile by tile: 255 above every possible mean, 0 at or below every one.
  const int tiles = (cols + kTileCols - 1) / kTileCols;
  b.tileNeeds.assign(static_cast<std::size_t>(tiles), 0);
  for (int t = 0; t < tiles; ++t) {
    const int x0 = t * kTileCols;
    const int x1 = std::min(cols, x0 + kTileCols);
    const int w0 = std::max(0, x0 - reach);
    const int w1 = std::min(cols, x1 + reach);
    const int lo = *std::min_element(b.colMin.begin() + w0, b.colMin.begin() + w1);
    const int hi = *std::max_element(b.colMax.begin() + w0, b.colMax.begin() + w1);
    bool needs = false;
    for (int y = 0; y < out.rows; ++y) {
      const std::uint8_t* s = blurred.ptr<std::uint8_t>(y + rowOffset);
      std::uint8_t* d = out.ptr<std::uint8_t>(y);
      for (int x = x0; x < x1; ++x) {
        const int v = s[x] + idelta;
        d[x] = v > hi ? 255 : 0;
        needs |= v > lo && v <= hi;
      }
    }
    b.tileNeeds[static_cast<std::size_t>(t)] = needs ? 1 : 0;
  }

  for (int t = 0; t < tiles;) {
    if (b.tileNeeds[static_cast<std::size_t>(t)] == 0) {
      ++t;
      continue;
    }
    int last = t;
    for (int u = t + 1; u < tiles && (u - last - 1) * kTileCols < kRunGap; ++u) {
      if (b.tileNeeds[static_cast<std::size_t>(u)] != 0) last = u;
    }
    const int x0 = t * kTileCols;
    const int x1 = std::min(cols, (last + 1) * kTileCols);
    t = last + 1;
    // The run's columns and their neighbours within reach, all halo rows, as floats.
    const int c0 = std::max(0, x0 - reach);
    const int c1 = std::min(cols, x1 + reach);
    const std::size_t need = static_cast<std::size_t>(blurred.rows) * (c1 - c0);
    if (b.floats.size() < need) b.floats.resize(need);
    cv::Mat span(blurred.rows, c1 - c0, CV_32F, b.floats.data());
    blurred.colRange(c0, c1).convertTo(span, CV_32F);
    // Only the output rows and the run's columns are blurred; beyond the span's edges, which
    // are the stripe's or the picture's wherever they are nearer than the reach, the border
    // is replicated as for the whole stripe.
    cv::GaussianBlur(span(cv::Range(rowOffset, rowOffset + out.rows), cv::Range(x0 - c0, x1 - c0)),
                     b.mean, cv::Size(blockSize, blockSize), 0, 0, cv::BORDER_REPLICATE);
    b.mean.convertTo(b.meanBytes, CV_8U);
    compare(x0, x1);
  }
}

// Whether OpenCV's float blur of a region, with its real neighbours around it, gives exactly
// the values of the whole picture's blur there. It does where every pixel's sum is formed by
// the same sequence of operations whichever part of a row it falls in (so on this machine's
// instruction sets); a build where it does not is noticed here, once per block size, and the
// threshold then blurs its stripes whole.
bool RegionBlurIsExact(int blockSize) {
  static std::mutex lock;
  static std::map<int, bool> known;
  std::lock_guard guard(lock);
  if (const auto it = known.find(blockSize); it != known.end()) return it->second;
  cv::Mat bytes(3 * blockSize + 7, 8 * blockSize + 13, CV_8U);
  cv::RNG(20'240'531).fill(bytes, cv::RNG::UNIFORM, 0, 256);
  cv::Mat whole;
  bytes.convertTo(whole, CV_32F);
  cv::GaussianBlur(whole, whole, cv::Size(blockSize, blockSize), 0, 0,
                   cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  const int reach = blockSize / 2;
  bool exact = true;
  // Regions at the picture's edges, inside it, narrow and one column wide.
  const cv::Rect regions[] = {
      {0, 0, bytes.cols, bytes.rows},         {0, reach, kTileCols, blockSize},
      {1, 2, bytes.cols - 1, bytes.rows - 3}, {reach + 3, 1, 2 * blockSize + 5, bytes.rows - 2},
      {bytes.cols / 2, reach, 1, reach + 2},  {bytes.cols - 17, 0, 17, bytes.rows}};
  for (const cv::Rect& r : regions) {
    const int c0 = std::max(0, r.x - reach);
    const int c1 = std::min(bytes.cols, r.x + r.width + reach);
    cv::Mat span;
    bytes.colRange(c0, c1).convertTo(span, CV_32F);
    cv::Mat mean;
    cv::GaussianBlur(span(cv::Rect(r.x - c0, r.y, r.width, r.height)), mean,
                     cv::Size(blockSize, blockSize), 0, 0, cv::BORDER_REPLICATE);
    exact = exact && cv::norm(mean, whole(r), cv::NORM_INF) == 0;
  }
  if (!exact) {
    VLOG(Capture, Info) << "text filter: OpenCV's blur of a region differs from the whole "
                           "picture's; the threshold blurs whole stripes";
  }
  known[blockSize] = exact;
  return exact;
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
  bool regionsExact = false;  // the threshold may blur regions of a stripe
};

// One worker's buffers, reused from band to band.
struct BandBuffers {
  cv::Mat up, grey, blurred, mask, down;
  ThresholdBuffers threshold;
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
      ThresholdRows(buf.blurred.rowRange(h0 - u0, h1 - u0), from - h0, g.blockSize, params.offset,
                    g.regionsExact, buf.threshold, out);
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
  g.regionsExact = g.textMode && RegionBlurIsExact(g.blockSize);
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
