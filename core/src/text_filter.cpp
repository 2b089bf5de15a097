// The text filter: work picture at the scale factor, ink mask by Gaussian adaptive threshold,
// tone table on the grey value or on the lightness of a colour picture.
#include "core/text_filter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/debug.h"
#include "platform/log.h"

namespace core {
namespace {

constexpr int kStripes = 4;

// Runs `work(i)` for i = 0..kStripes-1, each on a thread of its own, all started together and
// joined. A failure inside a worker must not end the process: it is reported as false.
bool RunStripes(const std::function<void(int)>& work) {
  std::atomic<bool> failed = false;
  std::vector<std::thread> threads;
  threads.reserve(kStripes);
  for (int i = 0; i < kStripes; ++i) {
    threads.emplace_back([&work, &failed, i] {
      try {
        work(i);
      } catch (const std::exception& error) {
        VLOG(Capture, Error) << "text filter stripe " << i << " failed: " << error.what();
        failed = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return !failed;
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

void MapLightness(cv::Mat& bgr, const cv::Mat* mask, const std::array<std::uint8_t, 256>& table) {
  cv::Mat lab;
  cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
  MapChannel(lab, 3, mask, table);
  cv::cvtColor(lab, bgr, cv::COLOR_Lab2BGR);
}

// Rows the blurred paths work on at a time: small enough that the float buffers of the
// threshold stay a few megabytes, large enough that the halo rows cost little.
constexpr int kChunkRows = 192;

// The threshold's neighbourhood reaches this many rows above and below a row.
int ThresholdReach(int blockSize) { return blockSize / 2; }

// Grey copy of work rows [from, to), multiplied by the brightness boost as OpenCV scales an
// 8-bit matrix.
void GreyRows(const cv::Mat& work, int from, int to, double boost, cv::Mat& out) {
  const cv::Mat rows = work.rowRange(from, to);
  if (work.channels() == 3) {
    cv::cvtColor(rows, out, cv::COLOR_BGR2GRAY);
  } else {
    rows.copyTo(out);
  }
  out.convertTo(out, -1, boost);
}

// Blurred (3 x 3 Gaussian over the whole work picture, reflected at its edges) grey rows
// [from, to) into `out`; `grey` is scratch.
void BlurredRows(const cv::Mat& work, int from, int to, double boost, cv::Mat& grey, cv::Mat& out) {
  const int lo = std::max(0, from - 1);
  const int hi = std::min(work.rows, to + 1);
  GreyRows(work, lo, hi, boost, grey);
  // The rows are blurred as a picture of their own and the one extra row on each side dropped:
  // inner rows see their real neighbours, and the rows' own edges are the picture's edges
  // exactly where no row was left out. (OpenCV rounds a blur of a region inside a larger
  // matrix differently from one of a whole matrix.)
  cv::Mat blurred;
  cv::GaussianBlur(grey, blurred, cv::Size(3, 3), 0);
  blurred.rowRange(from - lo, to - lo).copyTo(out);
}

// OpenCV's Gaussian adaptive threshold (binary, maximum 255) of rows [from, to) of a stripe
// that is thresholded as a picture of its own. `blurred` holds the stripe's rows [haloFrom,
// haloTo), a superset reaching the block's half size beyond [from, to) or the stripe's edge;
// the mean is computed in floating point as OpenCV does, so the result is the same bit for bit.
void ThresholdRows(const cv::Mat& blurred, int rowOffset, int blockSize, double offset,
                   cv::Mat& floats, cv::Mat& mean, cv::Mat& out) {
  blurred.convertTo(floats, CV_32F);
  cv::GaussianBlur(floats, floats, cv::Size(blockSize, blockSize), 0, 0,
                   cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  floats.convertTo(mean, CV_8U);
  const int idelta = static_cast<int>(std::ceil(offset));
  std::array<std::uint8_t, 768> tab{};
  for (int i = 0; i < 768; ++i) tab[i] = static_cast<std::uint8_t>(i - 255 > -idelta ? 255 : 0);
  for (int y = 0; y < out.rows; ++y) {
    const std::uint8_t* s = blurred.ptr<std::uint8_t>(y + rowOffset);
    const std::uint8_t* m = mean.ptr<std::uint8_t>(y + rowOffset);
    std::uint8_t* d = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < out.cols; ++x) d[x] = tab[s[x] - m[x] + 255];
  }
}

// The blurred text-and-graphic mask of one stripe [s0, s1), chunk by chunk with halos.
void StripeMask(const cv::Mat& work, int s0, int s1, const TextFilterParams& params,
                cv::Mat& mask) {
  const int blockSize = TextFilterBlockSize(params.blockSize);
  const int reach = ThresholdReach(blockSize);
  const double boost = params.brightnessBoost / 100.0;
  cv::Mat grey, blurred, floats, mean;
  for (int c0 = s0; c0 < s1; c0 += kChunkRows) {
    const int c1 = std::min(s1, c0 + kChunkRows);
    const int h0 = std::max(s0, c0 - reach);
    const int h1 = std::min(s1, c1 + reach);
    BlurredRows(work, h0, h1, boost, grey, blurred);
    cv::Mat out = mask.rowRange(c0, c1);
    ThresholdRows(blurred, c0 - h0, blockSize, params.offset, floats, mean, out);
  }
}

// Maps the lightness of work rows [s0, s1) chunk by chunk.
void StripeLightness(cv::Mat& work, int s0, int s1, const cv::Mat* mask,
                     const std::array<std::uint8_t, 256>& table) {
  cv::Mat lab;
  for (int c0 = s0; c0 < s1; c0 += kChunkRows) {
    const int c1 = std::min(s1, c0 + kChunkRows);
    cv::Mat rows = work.rowRange(c0, c1);
    cv::cvtColor(rows, lab, cv::COLOR_BGR2Lab);
    if (mask != nullptr) {
      const cv::Mat maskRows = mask->rowRange(c0, c1);
      MapChannel(lab, 3, &maskRows, table);
    } else {
      MapChannel(lab, 3, nullptr, table);
    }
    cv::cvtColor(lab, rows, cv::COLOR_Lab2BGR);
  }
}

void StripeDebugLine(int i, const cv::Mat& work, int stripeRows, const cv::Mat* mask) {
  // The journal client opens its socket lazily with an atomic that ThreadSanitizer cannot
  // see (the library is not instrumented); one writer at a time keeps the report clean.
  static std::mutex debugLock;
  std::lock_guard lock(debugLock);
  platform::DebugOutput("thread " + std::to_string(i) + " width = " + std::to_string(work.cols) +
                        ", height = " + std::to_string(stripeRows) +
                        " width = " + std::to_string(mask != nullptr ? mask->cols : 0) +
                        ", height = " + std::to_string(mask != nullptr ? stripeRows : 0) + "\n");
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
    MapLightness(picture, maskOrNull, table);
  }
}

// The filter with blurring (the snapshot's) on the work picture: the grey copy is blurred and
// thresholded on four stripes of H / 4 rows, each a picture of its own; rows below the fourth
// stripe keep their blurred grey values as mask and, in colour, their pixels. Each stripe is
// worked through in chunks of rows, so no full-size grey, float or Lab copy is ever made; the
// result is the same as filtering each stripe whole. Returns false when a worker failed.
bool FilterBlurred(cv::Mat& picture, const TextFilterParams& params, cv::Mat& mask) {
  const bool textMode = params.filterMode == kTextFilterModeTextAndGraphic;
  const int stripeRows = picture.rows / kStripes;
  if (textMode) {
    mask.create(picture.size(), CV_8UC1);
    if (stripeRows > 0 && !RunStripes([&](int i) {
          StripeMask(picture, i * stripeRows, (i + 1) * stripeRows, params, mask);
        })) {
      return false;
    }
    const int tail = kStripes * stripeRows;
    if (tail < picture.rows) {
      cv::Mat grey;
      cv::Mat out = mask.rowRange(tail, picture.rows);
      BlurredRows(picture, tail, picture.rows, params.brightnessBoost / 100.0, grey, out);
    }
  }
  const cv::Mat* maskOrNull = textMode ? &mask : nullptr;
  const std::array<std::uint8_t, 256> table = TextFilterToneTable(params.contrast);
  if (picture.channels() == 1) {
    MapChannel(picture, 1, maskOrNull, table);
    return true;
  }
  if (stripeRows == 0) return true;
  PrepareLabTables();
  return RunStripes([&](int i) {
    StripeDebugLine(i, picture, stripeRows, maskOrNull);
    StripeLightness(picture, i * stripeRows, (i + 1) * stripeRows, maskOrNull, table);
  });
}

// The large buffers of a snapshot-sized filter, kept between calls: touching hundreds of
// megabytes of fresh memory costs more than the filtering. One caller at a time uses them;
// another one meanwhile works with buffers of its own.
struct Workspace {
  std::mutex lock;
  cv::Mat work;
  cv::Mat mask;
};

Workspace& SharedWorkspace() {
  static Workspace workspace;
  return workspace;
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

bool TextFilter(cv::Mat& picture, const TextFilterParams& params) {
  if (picture.empty() || picture.depth() != CV_8U ||
      (picture.channels() != 1 && picture.channels() != 3)) {
    VLOG(Capture, Error) << "text filter: not an 8-bit grey or colour picture";
    return false;
  }
  if (params.contrast < 0 || params.contrast > 100 || params.filterMode < 0) return true;
  const int scale = std::max(1, params.scaleFactor);
  Workspace& shared = SharedWorkspace();
  std::unique_lock<std::mutex> sharedLock(shared.lock, std::try_to_lock);
  cv::Mat ownWork;
  cv::Mat ownMask;
  cv::Mat& work = sharedLock.owns_lock() && params.blurring ? shared.work : ownWork;
  cv::Mat& mask = sharedLock.owns_lock() && params.blurring ? shared.mask : ownMask;
  try {
    // The picture is written only at the end, so a failure leaves it as it was.
    if (scale == 1) {
      picture.copyTo(work);
    } else {
      cv::resize(picture, work, cv::Size(picture.cols * scale, picture.rows * scale), 0, 0,
                 cv::INTER_LINEAR);
    }
    if (params.blurring) {
      if (!FilterBlurred(work, params, mask)) return false;
    } else {
      FilterWhole(work, params);
    }
    if (scale == 1) {
      work.copyTo(picture);
    } else {
      cv::resize(work, picture, picture.size(), 0, 0, cv::INTER_LINEAR);
    }
    return true;
  } catch (const std::exception& error) {
    VLOG(Capture, Error) << "text filter failed on " << picture.cols << "x" << picture.rows
                         << " at scale " << scale << ": " << error.what();
    return false;
  }
}

}  // namespace core
