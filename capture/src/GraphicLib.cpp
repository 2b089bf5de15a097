// The service's own full-image chain in separate passes over preallocated working memory.
#include "capture/GraphicLib.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/mman.h>

#include "core/DriverContext.h"
#include "platform/log.h"

namespace capture {
namespace {

// The largest picture a snapshot puts into the working memory: the bordered frame in colour.
constexpr std::size_t kFullFrameColourBytes =
    std::size_t{kChainFrameWidth + 256} * (kChainFrameHeight + 256) * 3;
// Buffer D holds at most a grey frame. The extra 256 on both sides covers the white border in
// either orientation, since WhiteBorderSize adds 256 to the long side and 192 to the short one.
constexpr std::size_t kFullFrameGreyBytes =
    std::size_t{kChainFrameWidth + 256} * (kChainFrameHeight + 256);

// Layout of buffer C: the lens map's 65,536-entry table, the channel index table of a row, then
// the undistortion's stripe maps.
constexpr std::size_t kLensTableOffset = 0;
// 4096 pixels x 3 channels x 4 bytes is 49,152 bytes, which ends well before the stripe maps.
constexpr std::size_t kChannelIndexOffset = 65536;  // 4096 x 3 x int32
constexpr int kChannelIndexPixels = 4096;
// The stripe maps start at 1 MiB, past the lens table and the channel index, so Undistort and
// ApplyLensMap use separate parts of buffer C.
constexpr std::size_t kStripeMapsOffset = 1 << 20;
constexpr int kStripeRows = 128;
// Two float maps, X then Y, each kStripeRows rows high over the widest bordered frame.
constexpr std::size_t kStripeMapBytes =
    std::size_t{kStripeRows} * (kChainFrameWidth + 256) * sizeof(float) * 2;

// One entry of the demosaic's per-row table: the source rows above, at and below (mirrored at
// the edges, so the mosaic phase stays right) and the destination row.
struct RowEntry {
  const std::uint8_t* above;
  const std::uint8_t* row;
  const std::uint8_t* below;
  std::uint8_t* out;
  // oddRow is the parity of the source row actually read, which chooses the colour layout in
  // Demosaic; reserved keeps the entry at 40 bytes.
  std::int32_t oddRow;
  std::int32_t reserved;
};
// Four 8-byte pointers and two 32-bit integers; the assertion stops the build where that layout
// does not hold.
static_assert(sizeof(RowEntry) == 40);
constexpr int kRowTablePadding = 6;  // three mirrored rows on each side
// The entries begin 240 bytes into the row table vector. Demosaic never writes those bytes, so
// they stay zero from assign.
constexpr std::size_t kRowTableHeader = 240;

class Stopwatch {
 public:
  // Returns the milliseconds since construction or since the previous Lap; the first call on a
  // fresh watch measures from its construction.
  double Lap() {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
    return ms;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Mirrors an out-of-range index without repeating the edge: with n = 10, -1 becomes 1 and 10
// becomes 8. Both keep the original index's parity, which keeps the Bayer phase. The mirror holds
// for indices from -(n - 1) to 2n - 2, and a one-element range maps everything to 0.
int Reflect(int i, int n) {
  if (n == 1) return 0;
  if (i < 0) return -i;
  if (i >= n) return 2 * n - 2 - i;
  return i;
}

}  // namespace

// Four model numbers, inclusive at both ends.
bool IsLandscapeSensorModel(int model) { return model >= 7755 && model <= 7758; }

// Two of these, 7757 and 7758, also fall within the landscape range.
bool IsMonochromeModel(int model) {
  return model == 7752 || model == 7754 || model == 7757 || model == 7758;
}

// A landscape frame gets 256 more columns and 192 more rows; any other frame, square included,
// gets 192 more columns and 256 more rows. For 4000 x 3000 that gives 4256 x 3192.
cv::Size WhiteBorderSize(cv::Size frame) {
  return frame.width > frame.height ? cv::Size(frame.width + 256, frame.height + 192)
                                    : cv::Size(frame.width + 192, frame.height + 256);
}

// Half of the added size on each axis, which centres the frame: (128, 96) for a landscape frame.
cv::Point WhiteBorderOffset(cv::Size frame) {
  return frame.width > frame.height ? cv::Point(128, 96) : cv::Point(96, 128);
}

void AddWhiteBorder(const cv::Mat& raw, cv::Mat& bordered) {
  // create keeps the existing memory when size and type already match, so a matrix wrapped over
  // buffer A is filled in place.
  bordered.create(WhiteBorderSize(raw.size()), raw.type());
  const cv::Point at = WhiteBorderOffset(raw.size());
  // Only the border is painted: the frame's own bytes are written once, by the copy.
  const cv::Scalar white = cv::Scalar::all(255);
  bordered.rowRange(0, at.y).setTo(white);
  bordered.rowRange(at.y + raw.rows, bordered.rows).setTo(white);
  cv::Mat middle = bordered.rowRange(at.y, at.y + raw.rows);
  middle.colRange(0, at.x).setTo(white);
  middle.colRange(at.x + raw.cols, bordered.cols).setTo(white);
  raw.copyTo(middle.colRange(at.x, at.x + raw.cols));
}

int ColorCorrection(cv::Mat& raw, const std::array<std::uint8_t, 5>& p) {
  // Frames smaller than 2 x 2 return -2 untouched, and any type other than one byte channel stops
  // at the assertion.
  if (raw.cols <= 1 || raw.rows <= 1) return -2;
  CV_Assert(raw.type() == CV_8UC1);
  // Gains of the positions even/even, even/odd, odd/even, odd/odd.
  std::array<double, 4> gain{1.0, 1.0, 1.0, 1.0};
  bool truncate = false;
  // An all-zero parameter set asks for automatic balance: each of the four mosaic positions is
  // summed, and positions 1 to 3 get the gain that brings their sum to that of position 0.
  if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0) {
    std::array<std::uint64_t, 4> sums{};
    std::mutex sumLock;
    // Rows are summed in parallel into local totals, which are merged under the lock once per
    // range.
    cv::parallel_for_(cv::Range(0, raw.rows), [&](const cv::Range& rows) {
      std::array<std::uint64_t, 4> local{};
      for (int y = rows.start; y < rows.end; ++y) {
        const std::uint8_t* row = raw.ptr<std::uint8_t>(y);
        std::uint64_t even = 0;
        std::uint64_t odd = 0;
        int x = 0;
        for (; x + 1 < raw.cols; x += 2) {
          even += row[x];
          odd += row[x + 1];
        }
        // With an odd width, the last sample of a row counts with the even columns.
        if (x < raw.cols) even += row[x];
        local[(y & 1) * 2] += even;
        local[(y & 1) * 2 + 1] += odd;
      }
      std::lock_guard lock(sumLock);
      for (int i = 0; i < 4; ++i) sums[i] += local[i];
    });
    for (int i = 1; i < 4; ++i) {
      // A position with a zero sum keeps gain 1; sums of 1000 and 800 give a gain of 1.25.
      if (sums[i] > 0) gain[i] = static_cast<double>(sums[0]) / static_cast<double>(sums[i]);
    }
    truncate = true;
  } else if (p[0] == p[1] && p[1] == p[2] && p[2] == p[3]) {
    return 0;
  } else {
    // A zero divisor would mean an infinite gain: that position is left as it is.
    auto ratio = [&](int divisor) { return p[divisor] != 0 ? double(p[3]) / p[divisor] : 1.0; };
    // Manual gains scale toward p[3]: even/even by p[3]/p[1], even/odd by p[3]/p[0], odd/even by
    // p[3]/p[2], and odd/odd stays at 1. With p[3] = 200 and p[1] = 100, the even/even gain is 2.
    gain = {ratio(1), ratio(0), ratio(2), 1.0};
  }

  // One lookup table per position: automatic gains truncate, manual ones round, and anything above
  // 254 becomes 255. With gain 1.25, 101 maps to floor(126.25) = 126; with gain 2, 130 maps to
  // 255.
  std::array<std::array<std::uint8_t, 256>, 4> tables;
  for (int i = 0; i < 4; ++i) {
    for (int v = 0; v < 256; ++v) {
      const double scaled = gain[i] * v;
      const double value = truncate ? std::floor(scaled) : std::round(scaled);
      tables[i][v] = static_cast<std::uint8_t>(value > 254 ? 255 : value);
    }
  }
  // The manual gains work on pairs of rows over the even width, as the mosaic comes in 2 x 2
  // cells; the automatic balance covers every sample.
  const int width = truncate ? raw.cols : raw.cols & ~1;
  const int height = truncate ? raw.rows : raw.rows & ~1;
  cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      std::uint8_t* row = raw.ptr<std::uint8_t>(y);
      const auto& even = tables[(y & 1) * 2];
      const auto& odd = tables[(y & 1) * 2 + 1];
      int x = 0;
      for (; x + 1 < width; x += 2) {
        row[x] = even[row[x]];
        row[x + 1] = odd[row[x + 1]];
      }
      if (x < width) row[x] = even[row[x]];
    }
  });
  return 0;
}

// c holds four corner offsets as x, y pairs: top-left absolute, top-right with x from the last
// column, bottom-left with y from the last row, and bottom-right with both. The result is the box
// around them and the frame's corners, with width and height rounded up to multiples of 8.
cv::Rect TrapezoidOutputRect(const std::array<std::int16_t, 8>& c) {
  const int maxX = kChainFrameWidth - 1;
  const int maxY = kChainFrameHeight - 1;
  const int left = std::min({int{c[0]}, int{c[4]}, maxX, maxX + c[6]});
  const int right = std::max({int{c[0]}, int{c[4]}, maxX, maxX + c[6]});
  const int top = std::min({int{c[1]}, 0, maxY + c[5], maxY + c[7]});
  const int bottom = std::max({int{c[1]}, 0, maxY + c[5], maxY + c[7]});
  cv::Rect rect(std::max(0, left), std::max(0, top), (right - left + 7) / 8 * 8,
                (bottom - top + 7) / 8 * 8);
  // A box running past the frame on one axis takes the whole frame on that axis. With a 4000-wide
  // frame and c[0] = -16, the width is 4015, rounded up to 4016; x is clamped to 0, and since 4016
  // exceeds 4000, x 0 and width 4000 are used.
  if (rect.x + rect.width > kChainFrameWidth) {
    rect.x = 0;
    rect.width = kChainFrameWidth;
  }
  if (rect.y + rect.height > kChainFrameHeight) {
    rect.y = 0;
    rect.height = kChainFrameHeight;
  }
  return rect;
}

// The source quad in top-left, top-right, bottom-left, bottom-right order, for the default
// straightening in ProcessImagePerspective; its points may lie outside the frame.
std::array<cv::Point2f, 4> DefaultTrapezoidQuad(int model, int lensVersion, cv::Size size) {
  const float W = static_cast<float>(size.width - 1);
  const float H = static_cast<float>(size.height - 1);
  if (IsLandscapeSensorModel(model)) {
    if (lensVersion == 3) return {{{0, 0}, {W + 20, 28}, {20, H - 28}, {W - 36, H - 24}}};
    return {{{0, 0}, {W, 0}, {80, H}, {W - 60, H - 12}}};
  }
  if (lensVersion == 3) return {{{-32, 120}, {W, 0}, {0, H - 68}, {W + 16, H - 12}}};
  return {{{-24, 96}, {W, 0}, {0, H - 72}, {W, H}}};
}

LensModel LensModelFor(int model, int lensVersion) {
  const bool landscape = IsLandscapeSensorModel(model);
  LensModel m{};
  switch (lensVersion) {
    case 1:
      m = landscape ? LensModel{3000, 3000, 458, 400, -0.59, 2.0}
                    : LensModel{2000, 2000, 558, 343, -0.3, -0.5};
      break;
    case 3:
      m = landscape ? LensModel{3000, 3000, 490, 367, -1.4, 15}
                    : LensModel{1750, 1500, 490, 367, -0.59, 2.5};
      break;
    default:
      m = landscape ? LensModel{3000, 3000, 458, 343, -0.9, 0}
                    : LensModel{2000, 2000, 458, 343, -0.29, -1.05};
      break;
  }
  // Focal lengths and centre are multiplied by 4 while k1 and k2 stay. Undistort subtracts the
  // centre and divides by the focal length, so the normalised radius is unchanged by the common
  // factor.
  m.fx *= 4;
  m.fy *= 4;
  m.cx *= 4;
  m.cy *= 4;
  return m;
}

// ---------------------------------------------------------------------------------------------

GraphicLib::Buffer GraphicLib::Map(std::size_t size, std::size_t touch) {
  Buffer buffer;
  // Private anonymous memory. A failure is logged and returns a buffer with null data, which Fits
  // then rejects.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    VLOG(Capture, Error) << "cannot map " << size << " bytes of chain working memory";
    return buffer;
  }
  buffer.data = static_cast<std::uint8_t*>(p);
  buffer.size = size;
  // Only what a full frame reaches is made resident; the rest stays address space.
  std::memset(buffer.data, 0, std::min(size, touch));
  return buffer;
}

void GraphicLib::Unmap(Buffer& buffer) {
  // Resetting to an empty buffer makes a second call do nothing.
  if (buffer.data != nullptr) ::munmap(buffer.data, buffer.size);
  buffer = {};
}

bool GraphicLib::Fits(const Buffer& buffer, cv::Size size, int type) {
  // The byte count is computed in size_t, so large sizes do not overflow int before the
  // comparison.
  return buffer.data != nullptr && size.width > 0 && size.height > 0 &&
         std::size_t(size.width) * size.height * CV_ELEM_SIZE(type) <= buffer.size;
}

cv::Mat GraphicLib::Wrap(const Buffer& buffer, cv::Size size, int type) {
  // The matrix does not own the memory: it must not outlive the buffer, and every Wrap of the same
  // buffer shares the same bytes.
  return cv::Mat(size, type, buffer.data);
}

GraphicLib::GraphicLib() {
  // A and B are touched up to a bordered colour frame, C up to the end of its stripe maps, and D
  // up to a bordered grey frame; preparedBytes_ adds only what was actually mapped.
  a_ = Map(kLargeBufferBytes, kFullFrameColourBytes);
  b_ = Map(kLargeBufferBytes, kFullFrameColourBytes);
  c_ = Map(kSmallBufferBytes, kStripeMapsOffset + kStripeMapBytes);
  d_ = Map(kSmallBufferBytes, kFullFrameGreyBytes);
  if (a_.data != nullptr) preparedBytes_ += kFullFrameColourBytes;
  if (b_.data != nullptr) preparedBytes_ += kFullFrameColourBytes;
  if (c_.data != nullptr) preparedBytes_ += kStripeMapsOffset + kStripeMapBytes;
  if (d_.data != nullptr) preparedBytes_ += kFullFrameGreyBytes;
}

GraphicLib::~GraphicLib() {
  Unmap(a_);
  Unmap(b_);
  Unmap(c_);
  Unmap(d_);
}

GraphicLib& GraphicLib::Shared() {
  // Created on the first call and destroyed at program exit; the language runs this initialisation
  // once even when the first calls come concurrently.
  static GraphicLib lib;
  return lib;
}

cv::Mat GraphicLib::BorderedInBufferA(const cv::Mat& raw) {
  // The result points into buffer A, so it holds its pixels only until the next call that writes
  // A, such as ProcessImagePerspective.
  platform::MutexLocker lock(mutex_);
  const cv::Size size = WhiteBorderSize(raw.size());
  if (raw.type() != CV_8UC1 || !Fits(a_, size, CV_8UC1)) return {};
  cv::Mat bordered = Wrap(a_, size, CV_8UC1);
  AddWhiteBorder(raw, bordered);
  return bordered;
}

void GraphicLib::Demosaic(const cv::Mat& source, cv::Mat& out, bool fastMode,
                          std::vector<std::uint8_t>& rowTable, int& rowTableRows) {
  // Fast mode leaves the work to OpenCV's Bayer conversion.
  if (fastMode) {
    cv::cvtColor(source, out, cv::COLOR_BayerGB2BGR);
    return;
  }
  const int rows = source.rows;
  const int cols = source.cols;
  // The vector is reallocated and zeroed only when the row count changes; the pointers are
  // refilled on every call, since source and out may move.
  if (rowTableRows != rows) {
    rowTable.assign(std::size_t(rows + kRowTablePadding) * sizeof(RowEntry) + kRowTableHeader, 0);
    rowTableRows = rows;
  }
  auto* table = reinterpret_cast<RowEntry*>(rowTable.data() + kRowTableHeader);
  // Three padding entries on each side mirror the rows beyond the edges. Their out pointer is
  // null, and the parallel loop reads only the entries of real rows.
  for (int i = 0; i < rows + kRowTablePadding; ++i) {
    const int y = i - kRowTablePadding / 2;
    const int at = Reflect(y, rows);
    table[i] = {source.ptr<std::uint8_t>(Reflect(at - 1, rows)),
                source.ptr<std::uint8_t>(at),
                source.ptr<std::uint8_t>(Reflect(at + 1, rows)),
                (y >= 0 && y < rows) ? out.ptr<std::uint8_t>(y) : nullptr,
                at & 1,
                0};
  }
  // Bilinear: a missing colour is the mean of its two or four nearest samples of that colour.
  // Even rows read G R G R, odd rows B G B G.
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const RowEntry& e = table[y + kRowTablePadding / 2];
      const std::uint8_t* up = e.above;
      const std::uint8_t* mid = e.row;
      const std::uint8_t* down = e.below;
      std::uint8_t* o = e.out;
      // At x = 0 of an even row, l and r both reflect to 1, so red is just mid[1] and blue is the
      // mean of the rows above and below.
      for (int x = 0; x < cols; ++x) {
        const int l = Reflect(x - 1, cols);
        const int r = Reflect(x + 1, cols);
        const int self = mid[x];
        // Adding 1 (or 2) before the shift rounds halves (or quarters) up: samples 3 and 4 give 4.
        const int horizontal = (mid[l] + mid[r] + 1) >> 1;
        const int vertical = (up[x] + down[x] + 1) >> 1;
        const int cross = (mid[l] + mid[r] + up[x] + down[x] + 2) >> 2;
        const int diagonal = (up[l] + up[r] + down[l] + down[r] + 2) >> 2;
        int blue, green, red;
        const bool oddColumn = x & 1;
        if (!e.oddRow) {
          if (!oddColumn) {  // green in a red row
            green = self, red = horizontal, blue = vertical;
          } else {  // red
            red = self, green = cross, blue = diagonal;
          }
        } else if (!oddColumn) {  // blue
          blue = self, green = cross, red = diagonal;
        } else {  // green in a blue row
          green = self, blue = horizontal, red = vertical;
        }
        o[3 * x] = static_cast<std::uint8_t>(blue);
        o[3 * x + 1] = static_cast<std::uint8_t>(green);
        o[3 * x + 2] = static_cast<std::uint8_t>(red);
      }
    }
  });
}

void GraphicLib::ApplyLensMap(const cv::Mat& image, const cv::Mat& map, cv::Mat& out) const {
  // Pixels outside the map's area keep the copied values.
  image.copyTo(out);
  // The map covers the frame; a bordered image carries the frame in its middle.
  const cv::Point at((image.cols - map.cols) / 2, (image.rows - map.rows) / 2);
  // For a 4256 x 3192 bordered image and a 4000 x 3000 map, at is (128, 96); a map larger than the
  // image is clipped, and mapOrigin skips its outer part.
  const cv::Rect area = cv::Rect(at, map.size()) & cv::Rect(cv::Point(0, 0), image.size());
  if (area.empty()) return;
  const cv::Point mapOrigin(area.x - at.x, area.y - at.y);

  // The 65,536-entry table holds v + m - 128, saturated to 0..255, for every pixel value v and map
  // value m, so a map value of 128 leaves a pixel unchanged. For example, v 200 with m 100 gives
  // 172, and v 250 with m 200 gives 255. The table is rebuilt in buffer C on each call.
  auto* lut = c_.data + kLensTableOffset;
  for (int v = 0; v < 256; ++v) {
    for (int m = 0; m < 256; ++m) lut[(v << 8) | m] = cv::saturate_cast<std::uint8_t>(v + m - 128);
  }
  const int mapChannels = map.channels();
  // A map with three or more channels corrects each channel by its own value; one with fewer uses
  // its first channel for all three.
  auto channelOf = [&](int x, int c) { return x * mapChannels + (mapChannels >= 3 ? c : 0); };
  auto* index = reinterpret_cast<std::int32_t*>(c_.data + kChannelIndexOffset);
  // Areas up to 4096 pixels wide get a precomputed index of map bytes; wider areas compute it per
  // byte.
  const bool indexed = area.width <= kChannelIndexPixels;
  if (indexed) {
    for (int x = 0; x < area.width; ++x) {
      for (int c = 0; c < 3; ++c) index[3 * x + c] = channelOf(mapOrigin.x + x, c);
    }
  }
  cv::parallel_for_(cv::Range(0, area.height), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      // image and out are read and written as three bytes per pixel.
      const std::uint8_t* in = image.ptr<std::uint8_t>(area.y + y) + 3 * area.x;
      std::uint8_t* o = out.ptr<std::uint8_t>(area.y + y) + 3 * area.x;
      const std::uint8_t* m = map.ptr<std::uint8_t>(mapOrigin.y + y);
      for (int i = 0; i < 3 * area.width; ++i) {
        const int mi = indexed ? index[i] : channelOf(mapOrigin.x + i / 3, i % 3);
        o[i] = lut[(in[i] << 8) | m[mi]];
      }
    }
  });
}

// in and out must differ, and out must already have in's size and type, since each stripe is
// written into its rows in place.
void GraphicLib::Undistort(const cv::Mat& in, cv::Mat& out, const LensModel& lens) const {
  // The backward map of one stripe at a time, so the maps stay small enough for buffer C.
  const int cols = in.cols;
  for (int top = 0; top < in.rows; top += kStripeRows) {
    const int rows = std::min(kStripeRows, in.rows - top);
    // mapY follows mapX at a fixed stride of kStripeRows rows, so a shorter last stripe uses the
    // same places.
    cv::Mat mapX(rows, cols, CV_32F, c_.data + kStripeMapsOffset);
    cv::Mat mapY(rows, cols, CV_32F,
                 c_.data + kStripeMapsOffset + std::size_t(kStripeRows) * cols * sizeof(float));
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
      for (int r = range.start; r < range.end; ++r) {
        float* xs = mapX.ptr<float>(r);
        float* ys = mapY.ptr<float>(r);
        // For each output pixel, the source position is the centre plus the focal length times the
        // normalised offset times 1 + k1 r² + k2 r⁴. The centre pixel maps to itself, and
        // positions outside the input come out black.
        const double yn = (top + r - lens.cy) / lens.fy;
        for (int x = 0; x < cols; ++x) {
          const double xn = (x - lens.cx) / lens.fx;
          const double r2 = xn * xn + yn * yn;
          const double radial = 1 + lens.k1 * r2 + lens.k2 * r2 * r2;
          xs[x] = static_cast<float>(lens.fx * xn * radial + lens.cx);
          ys[x] = static_cast<float>(lens.fy * yn * radial + lens.cy);
        }
      }
    });
    cv::Mat stripe = out.rowRange(top, top + rows);
    cv::remap(in, stripe, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  }
}

int GraphicLib::ProcessImagePerspective(const PerspectiveParameters& p) {
  // The lock covers the whole chain, because every pass uses the shared buffers A to D, the row
  // table and times_.
  platform::MutexLocker lock(mutex_);
  const core::DriverContext* log = p.log;
  if (log != nullptr) log->LogText("GraphicLib::ProcessImagePerspective 1");
  // times_ is cleared first, so a refused frame leaves no times from an earlier run; it is set
  // again only at the end.
  times_.clear();
  std::vector<std::pair<std::string, double>> times;
  // Taken under the lock; the step lambdas below run while it is held.
  std::vector<std::uint8_t>* rowTable = &rowTable_;
  int* rowTableRows = &rowTableRows_;
  Stopwatch total;
  Stopwatch watch;
  // Each pass is timed with watch, marked in the log under its label at start and end with whole
  // milliseconds, and recorded under its short name.
  auto step = [&](const char* label, const char* name, auto&& body) {
    if (log != nullptr) log->MarkTime(std::string(label) + " start");
    watch.Lap();
    body();
    const double ms = watch.Lap();
    if (log != nullptr) log->MarkDuration(static_cast<int>(ms), std::string(label) + " end");
    times.emplace_back(name, ms);
  };

  // source shares p.source's pixels, so ColorCorrection changes the caller's raw frame in place.
  cv::Mat source = p.source;
  const cv::Size size = source.size();
  // Every buffer must hold the frame's size: A and B in colour, D in grey, and C's stripe maps at
  // this width. Otherwise the call returns -2 and no pass runs.
  if (source.type() != CV_8UC1 || p.destination.type() != CV_8UC3 || p.destination.empty() ||
      !Fits(a_, size, CV_8UC3) || !Fits(b_, size, CV_8UC3) || !Fits(d_, size, CV_8UC1) ||
      std::size_t(size.width) * kStripeRows * sizeof(float) * 2 > c_.size - kStripeMapsOffset) {
    VLOG(Capture, Warning) << "own chain cannot work on a " << size.width << " x " << size.height
                           << " frame of type " << source.type();
    return -2;
  }
  // The passes alternate between A and B, each reading one and writing the other, because the
  // warps and remap cannot work in place.
  cv::Mat a = Wrap(a_, size, CV_8UC3);
  cv::Mat b = Wrap(b_, size, CV_8UC3);

  step("10.02.01.02 ProcessImagePerspective_ColorCorrection", "GraphicLib ColorCorrection", [&] {
    const int result = ColorCorrection(source, p.colorCorrection);
    // A failed correction is only logged, and the chain goes on with the uncorrected mosaic.
    if (result != 0) {
      VLOG(Capture, Debug) << "colour correction: " << result;
    }
  });
  step("10.02.01.03 ProcessImagePerspective_BayerConversion", "GraphicLib Bayer conversion", [&] {
    // Monochrome models convert to grey in D and expand it to three equal channels in B, so the
    // later passes see the same layout.
    if (p.monochrome) {
      cv::Mat grey = Wrap(d_, size, CV_8UC1);
      cv::cvtColor(source, grey, cv::COLOR_BayerGB2GRAY);
      cv::cvtColor(grey, b, cv::COLOR_GRAY2BGR);
    } else {
      Demosaic(source, b, p.fastMode, *rowTable, *rowTableRows);
    }
  });
  step("10.02.01.04 ProcessImagePerspective_LensCorrection", "GraphicLib LensCorrection", [&] {
    const cv::Mat* map = p.lensMap;
    // Only an 8-bit map is applied; without one, A gets a plain copy of B.
    if (map != nullptr && !map->empty() && map->depth() == CV_8U) {
      ApplyLensMap(b, *map, a);
    } else {
      b.copyTo(a);
    }
  });
  step("10.02.01.05 ProcessImagePerspective_DefaultTrapezoid", "GraphicLib Default Trapezoid", [&] {
    // The default quad for the model and lens is pulled onto the full frame corners, reading A and
    // writing B.
    const auto quad = DefaultTrapezoidQuad(p.model, p.lensVersion, size);
    const cv::Point2f corners[4] = {{0, 0},
                                    {float(size.width - 1), 0},
                                    {0, float(size.height - 1)},
                                    {float(size.width - 1), float(size.height - 1)}};
    const cv::Mat m = cv::getPerspectiveTransform(quad.data(), corners);
    cv::warpPerspective(a, b, m, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  });
  // Reads B and writes A.
  step("10.02.01.06 ProcessImagePerspective_Undistort", "GraphicLib undistort",
       [&] { Undistort(b, a, LensModelFor(p.model, p.lensVersion)); });
  cv::Mat trapezoid;
  step("10.02.01.07 ProcessImagePerspective_Trapezoid", "GraphicLib Trapezoid", [&] {
    const auto& c = p.corners;
    const bool none = std::all_of(c.begin(), c.end(), [](std::int16_t v) { return v == 0; });
    const cv::Rect rect = TrapezoidOutputRect(c);
    if (none) {
      // Nothing to straighten: B takes A as it is, at A's own size (for a bordered frame that is
      // more than the output rectangle, and reading it at the rectangle's size would shear it).
      trapezoid = b;
      a.copyTo(trapezoid);
      return;
    }
    // B is free here, since the undistort pass has already moved its contents into A; the output
    // takes the rectangle's size in B.
    trapezoid = Wrap(b_, rect.size(), CV_8UC3);
    const float W = float(size.width - 1);
    const float H = float(size.height - 1);
    // Uses the same corner order and offsets as TrapezoidOutputRect, mapped onto the whole
    // rectangle.
    const cv::Point2f from[4] = {{float(c[0]), float(c[1])},
                                 {W + c[2], float(c[3])},
                                 {float(c[4]), H + c[5]},
                                 {W + c[6], H + c[7]}};
    const cv::Point2f to[4] = {{0, 0},
                               {float(rect.width - 1), 0},
                               {0, float(rect.height - 1)},
                               {float(rect.width - 1), float(rect.height - 1)}};
    const cv::Mat m = cv::getPerspectiveTransform(from, to);
    cv::warpPerspective(a, trapezoid, m, rect.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
  });
  step("10.02.01.08 ProcessImagePerspective_Rotate90", "GraphicLib Rotate", [&] {
    // full shares the destination's pixels, and resizing into a matrix of the same size and type
    // writes there in place.
    cv::Mat full = p.destination;
    if (!p.quarterTurn) {
      cv::resize(trapezoid, full, full.size(), 0, 0, cv::INTER_LINEAR);
      return;
    }
    // A transpose followed by a flip around the x axis turns the picture a quarter turn
    // counter-clockwise. A is free again after the trapezoid pass and has room for the swapped
    // size.
    cv::Mat turned = Wrap(a_, cv::Size(trapezoid.rows, trapezoid.cols), CV_8UC3);
    cv::transpose(trapezoid, turned);
    cv::flip(turned, turned, 0);
    cv::resize(turned, full, full.size(), 0, 0, cv::INTER_LINEAR);
  });
  // The total runs from the watch's construction, so it includes the initial checks.
  times.emplace_back("GraphicLib Total time", total.Lap());
  // Step times reach times_ only after a full run.
  times_ = times;

  if (log != nullptr) {
    for (const auto& [name, ms] : times) {
      std::ostringstream line;
      // Durations are logged with one decimal.
      line.setf(std::ios::fixed);
      line.precision(1);
      line << name << ": " << ms << " ms.";
      log->LogText(line.str());
    }
  }
  return 0;
}

std::vector<std::pair<std::string, double>> GraphicLib::StepTimes() const {
  platform::MutexLocker lock(mutex_);
  return times_;
}

std::array<double, 10> GraphicLib::Durations() const {
  // StepTimes copies under the lock, so the lookup works on a snapshot.
  const auto times = StepTimes();
  // Fixed slots for the named passes, in an order of their own; slots 7 and 8 stay 0, as does any
  // pass without a recorded time.
  std::array<double, 10> slots{};
  auto find = [&](std::string_view name) {
    for (const auto& [n, ms] : times) {
      if (n == name) return ms;
    }
    return 0.0;
  };
  slots[0] = find("GraphicLib Default Trapezoid");
  slots[1] = find("GraphicLib Bayer conversion");
  slots[2] = find("GraphicLib undistort");
  slots[3] = find("GraphicLib Rotate");
  slots[4] = find("GraphicLib Trapezoid");
  slots[5] = find("GraphicLib ColorCorrection");
  slots[6] = find("GraphicLib LensCorrection");
  slots[9] = find("GraphicLib Total time");
  return slots;
}

}  // namespace capture
