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

// The filter on the work picture. Returns false when a worker failed; the picture may then be
// partly filtered, which is why the caller works on a copy it can drop.
bool Filter(cv::Mat& picture, const TextFilterParams& params) {
  const bool textMode = params.filterMode == kTextFilterModeTextAndGraphic;
  const int stripeRows = picture.rows / kStripes;

  // Outside the text-and-graphic mode the grey copy would feed nothing.
  cv::Mat mask;
  if (textMode) {
    if (picture.channels() == 3) {
      cv::cvtColor(picture, mask, cv::COLOR_BGR2GRAY);
    } else {
      mask = picture.clone();
    }
    mask.convertTo(mask, -1, params.brightnessBoost / 100.0);
    const int blockSize = TextFilterBlockSize(params.blockSize);
    if (params.blurring) {
      cv::GaussianBlur(mask, mask, cv::Size(3, 3), 0);
      // Each stripe is thresholded as a picture of its own (its edges replicated), and the rows
      // below the last stripe keep their blurred grey values.
      if (stripeRows > 0 && !RunStripes([&](int i) {
            cv::Mat stripe = mask.rowRange(i * stripeRows, (i + 1) * stripeRows);
            Threshold(stripe, blockSize, params.offset);
          })) {
        return false;
      }
    } else {
      Threshold(mask, blockSize, params.offset);
    }
  }
  const cv::Mat* maskOrNull = textMode ? &mask : nullptr;
  const std::array<std::uint8_t, 256> table = TextFilterToneTable(params.contrast);

  if (picture.channels() == 1) {
    MapChannel(picture, 1, maskOrNull, table);
    return true;
  }
  if (!params.blurring) {
    MapLightness(picture, maskOrNull, table);
    return true;
  }
  if (stripeRows == 0) return true;
  PrepareLabTables();
  return RunStripes([&](int i) {
    cv::Mat stripe = picture.rowRange(i * stripeRows, (i + 1) * stripeRows);
    cv::Mat maskStripe;
    if (textMode) maskStripe = mask.rowRange(i * stripeRows, (i + 1) * stripeRows);
    {
      // The journal client opens its socket lazily with an atomic that ThreadSanitizer cannot
      // see (the library is not instrumented); one writer at a time keeps the report clean.
      static std::mutex debugLock;
      std::lock_guard lock(debugLock);
      platform::DebugOutput("thread " + std::to_string(i) +
                            " width = " + std::to_string(stripe.cols) +
                            ", height = " + std::to_string(stripe.rows) +
                            " width = " + std::to_string(maskStripe.cols) +
                            ", height = " + std::to_string(maskStripe.rows) + "\n");
    }
    MapLightness(stripe, textMode ? &maskStripe : nullptr, table);
  });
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
  try {
    // The picture is written only at the end, so a failure leaves it as it was.
    cv::Mat work;
    if (scale == 1) {
      work = picture.clone();
    } else {
      cv::resize(picture, work, cv::Size(picture.cols * scale, picture.rows * scale), 0, 0,
                 cv::INTER_LINEAR);
    }
    if (!Filter(work, params)) return false;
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
