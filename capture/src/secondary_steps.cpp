// The picture operations of phase 3 that stand on their own.
#include "capture/secondary_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "core/picture_encoder.h"
#include "platform/large_pages.h"

namespace capture {
namespace {

// Selections arrive in thousandths of the preview and are turned into pixels of this preview size.
constexpr int kPreviewWidth = CImgProcClass::kPreviewWidth;
constexpr int kPreviewHeight = CImgProcClass::kPreviewHeight;

// Thousandths of the preview to preview pixels, truncated.
int FromThousandths(std::int32_t value, int size) {
  // The value is widened to 64 bits before the multiply. For a size of 640, 500 gives 320 and 999
  // gives 639, truncated rather than rounded.
  return static_cast<int>(static_cast<long long>(value) * size / 1000);
}

// Runs `convert` over chunks of rows in parallel, each through a small buffer of its own: the
// colour conversions are per pixel, so chunks give what the whole picture gives without a
// second full-size picture to fill.
template <class Convert>
void InChunks(cv::Mat& picture, const Convert& convert) {
  // OpenCV builds some conversion tables on first use without a lock; one conversion of a
  // single pixel before the workers start keeps them from building (and leaking) several.
  cv::Mat pixel = picture.rowRange(0, 1).colRange(0, 1).clone();
  // The warm-up result is thrown away; only its effect on OpenCV's tables matters.
  cv::Mat scratch;
  convert(pixel, scratch);
  constexpr int kRows = 64;
  // Rounds up so a short last chunk is kept: 130 rows give 3 chunks of 64, 64 and 2 rows.
  const int chunks = (picture.rows + kRows - 1) / kRows;
  // Each worker owns its buffer and its chunks cover disjoint rows, so no lock is needed. convert
  // must write its result back into the rows it is given.
  cv::parallel_for_(cv::Range(0, chunks), [&](const cv::Range& range) {
    cv::Mat buffer;
    for (int c = range.start; c < range.end; ++c) {
      cv::Mat rows = picture.rowRange(c * kRows, std::min(picture.rows, (c + 1) * kRows));
      convert(rows, buffer);
    }
  });
}

// Maps every third byte, from `first`, of the rows through the table.
void MapSamples(cv::Mat& rows, int first, const std::array<std::uint8_t, 256>& table) {
  for (int y = 0; y < rows.rows; ++y) {
    // Assumes three interleaved 8-bit channels. first picks the channel: the callers pass 1 for
    // HLS lightness and 0 for Lab lightness.
    std::uint8_t* p = rows.ptr<std::uint8_t>(y) + first;
    for (int x = 0; x < rows.cols; ++x, p += 3) *p = table[*p];
  }
}

}  // namespace

// Anything other than an 8-bit three-channel picture is left untouched.
void BoostLightness(cv::Mat& picture, double factor) {
  if (picture.empty() || picture.type() != CV_8UC3) return;
  // Only the lightness moves: a table over the 256 values is exact and avoids a split.
  std::array<std::uint8_t, 256> table{};
  // Values saturate at 255: a factor of 1.2 maps 200 to 240 and 220 to 255, and a factor below 1
  // darkens.
  for (int v = 0; v < 256; ++v) table[v] = cv::saturate_cast<std::uint8_t>(v * factor);
  InChunks(picture, [&](cv::Mat& rows, cv::Mat& hls) {
    cv::cvtColor(rows, hls, cv::COLOR_BGR2HLS);
    MapSamples(hls, 1, table);
    cv::cvtColor(hls, rows, cv::COLOR_HLS2BGR);
  });
}

// Strengths below 0 use the first row and above 6 use the last. In every row c minus four times k
// is 1 (5 - 4, 4.6 - 3.6, 9 - 8), so flat areas keep their brightness and only edges are lifted.
SharpenWeights SharpenWeightsFor(int strength) {
  static constexpr SharpenWeights kTable[7] = {{1.0, 5.0}, {0.9, 4.6}, {0.8, 4.2}, {0.7, 3.8},
                                               {0.6, 3.4}, {0.5, 3.0}, {2.0, 9.0}};
  return kTable[std::clamp(strength, 0, 6)];
}

void SharpenPicture(cv::Mat& picture, cv::Mat& work, int strength, int diameter, double sigma) {
  if (picture.empty()) return;
  const SharpenWeights w = SharpenWeightsFor(strength);
  const cv::Mat kernel = (cv::Mat_<double>(3, 3) << 0, -w.k, 0, -w.k, w.c, -w.k, 0, -w.k, 0);
  // The filter writes into work and the bilateral filter writes back into picture, so work is
  // caller-owned scratch that must not share pixels with picture.
  cv::filter2D(picture, work, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
  cv::bilateralFilter(work, picture, diameter, sigma, sigma);
}

// A corner left at -1 means no manual selection. Otherwise each edge is converted to preview
// pixels and clamped into the preview.
std::optional<SelectionRect> CommandSelection(const core::VidoraServiceCommand& command) {
  if (command.rectManualSelectionLeft == -1 || command.rectManualSelectionTop == -1 ||
      command.rectManualSelectionRight == -1 || command.rectManualSelectionBottom == -1) {
    return std::nullopt;
  }
  SelectionRect rect;
  rect.left = std::max(0, FromThousandths(command.rectManualSelectionLeft, kPreviewWidth));
  rect.top = std::max(0, FromThousandths(command.rectManualSelectionTop, kPreviewHeight));
  rect.right =
      std::min(kPreviewWidth - 1, FromThousandths(command.rectManualSelectionRight, kPreviewWidth));
  rect.bottom = std::min(kPreviewHeight - 1,
                         FromThousandths(command.rectManualSelectionBottom, kPreviewHeight));
  return rect;
}

bool StretchLightness(cv::Mat& picture, int a) {
  // a is cut from each end. With a of 20 the range is 215: lightness 20 and below becomes 0, 235
  // and above becomes 255, and values between are spread linearly.
  const int range = 255 - 2 * a;
  // Returns false and leaves the picture unchanged when a is 128 or more, when the picture is
  // empty or not 8-bit, or when it has neither 1 nor 3 channels.
  if (range <= 0 || picture.empty() || picture.depth() != CV_8U) return false;
  if (picture.channels() != 1 && picture.channels() != 3) return false;
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    table[v] = static_cast<std::uint8_t>(std::clamp(255 * (v - a) / range, 0, 255));
  }
  const cv::Mat lut(1, 256, CV_8U, table.data());
  if (picture.channels() == 3) {
    InChunks(picture, [&](cv::Mat& rows, cv::Mat& lab) {
      cv::cvtColor(rows, lab, cv::COLOR_BGR2Lab);
      // In 8-bit Lab, channel 0 is lightness scaled to 0 to 255, so the same table applies to it.
      MapSamples(lab, 0, table);
      cv::cvtColor(lab, rows, cv::COLOR_Lab2BGR);
    });
    return true;
  }
  // Grey: every value takes the same Lab round trip, so one table of 256 holds them all.
  cv::Mat ramp(1, 256, CV_8UC1);
  for (int v = 0; v < 256; ++v) ramp.at<std::uint8_t>(v) = static_cast<std::uint8_t>(v);
  cv::Mat colour;
  cv::Mat lab;
  cv::cvtColor(ramp, colour, cv::COLOR_GRAY2BGR);
  cv::cvtColor(colour, lab, cv::COLOR_BGR2Lab);
  for (int v = 0; v < 256; ++v) {
    auto& p = lab.at<cv::Vec3b>(v);
    p[0] = table[p[0]];
  }
  cv::cvtColor(lab, colour, cv::COLOR_Lab2BGR);
  cv::Mat mapped;
  cv::cvtColor(colour, mapped, cv::COLOR_BGR2GRAY);
  cv::LUT(picture, mapped, picture);
  return true;
}

// Returns a view of the buffer's first width x height x channels bytes in that shape, sharing the
// buffer's memory. It is empty when the size or channel count is invalid, or the buffer is too
// small, not continuous or not 8-bit, or the count does not fit the int colRange takes.
cv::Mat PictureIn(const cv::Mat& buffer, cv::Size size, int channels) {
  if (size.width <= 0 || size.height <= 0 || channels < 1 || channels > 4) return {};
  const std::size_t need = static_cast<std::size_t>(size.width) * size.height * channels;
  if (buffer.empty() || !buffer.isContinuous() || buffer.depth() != CV_8U ||
      buffer.total() * buffer.elemSize() < need || need > INT32_MAX) {
    return {};
  }
  return buffer.reshape(1, 1).colRange(0, static_cast<int>(need)).reshape(channels, size.height);
}

// A buffer that is already continuous, 8-bit and large enough is kept, so equal or smaller
// requests reuse it. Zero bytes or more than INT32_MAX bytes leave it as it is.
void ReserveBytes(cv::Mat& buffer, std::size_t bytes) {
  if (bytes == 0 || bytes > INT32_MAX) return;
  if (!buffer.empty() && buffer.isContinuous() && buffer.depth() == CV_8U &&
      buffer.total() * buffer.elemSize() >= bytes) {
    return;
  }
  buffer.release();  // before the new one, so the two never live at once
  buffer.create(1, static_cast<int>(bytes), CV_8UC1);
  // Large pages are advised only for a newly created buffer.
  platform::AdviseLargePages(buffer.data, bytes);
}

// The size is set before the empty check, so it holds the padded size even when nullptr is
// returned. Rows already at the padded stride in a continuous picture are returned in place;
// otherwise scratch gets a zero-padded copy. The pointer lives as long as that source stays
// unchanged.
const std::uint8_t* PaddedPixels(const cv::Mat& picture, std::vector<std::uint8_t>& scratch,
                                 std::size_t* size) {
  const std::size_t stride = core::PaddedStride(picture.cols, picture.channels());
  const std::size_t rowBytes = static_cast<std::size_t>(picture.cols) * picture.elemSize();
  *size = stride * static_cast<std::size_t>(picture.rows);
  if (picture.empty()) return nullptr;
  if (stride == rowBytes && picture.isContinuous()) return picture.data;
  scratch.assign(*size, 0);
  for (int y = 0; y < picture.rows; ++y) {
    std::memcpy(scratch.data() + stride * static_cast<std::size_t>(y), picture.ptr(y), rowBytes);
  }
  return scratch.data();
}

cv::Mat CutPassholderCard(const cv::Mat& picture, const cv::Rect& detected,
                          const PassholderLayout& layout) {
  cv::Rect region;
  // The card size is in thousandths of the picture: cardWidth 500 on a 2000-pixel-wide picture
  // gives a cut 1000 wide, centred on the detected rectangle's centre.
  if (layout.cardWidth > 0 && layout.cardHeight > 0) {
    const int width =
        static_cast<int>(static_cast<long long>(picture.cols) * layout.cardWidth / 1000);
    const int height =
        static_cast<int>(static_cast<long long>(picture.rows) * layout.cardHeight / 1000);
    const cv::Point centre(detected.x + detected.width / 2, detected.y + detected.height / 2);
    region = cv::Rect(centre.x - width / 2, centre.y - height / 2, width, height);
  } else {
    // Without a card size, the detected rectangle is widened by 100 pixels on every side.
    constexpr int kMargin = 100;
    region = cv::Rect(detected.x - kMargin, detected.y - kMargin, detected.width + 2 * kMargin,
                      detected.height + 2 * kMargin);
  }
  // The cut is clipped to the picture, so near an edge it is smaller and off-centre; if nothing is
  // left, the result is empty.
  region &= cv::Rect(0, 0, picture.cols, picture.rows);
  if (region.empty()) return {};

  // Cloned so the card no longer shares pixels with the picture.
  cv::Mat card = picture(region).clone();
  if (layout.targetWidth > 0 && layout.targetHeight > 0 &&
      card.size() != cv::Size(layout.targetWidth, layout.targetHeight)) {
    cv::resize(card, card, cv::Size(layout.targetWidth, layout.targetHeight), 0, 0,
               cv::INTER_LINEAR);
  }
  if (layout.sharpenMode >= 1 && layout.sharpenMode <= 3) {
    cv::Mat blurred;
    cv::GaussianBlur(card, blurred, cv::Size(0, 0), 3);
    // This is an unsharp mask, sharp = card x w + blurred x (1 - w): mode 1 gives 2 x card -
    // blurred, and mode 3 gives 4 x card - 3 x blurred.
    const double weight = layout.sharpenMode + 1.0;
    cv::Mat sharp;
    cv::addWeighted(card, weight, blurred, 1.0 - weight, 0, sharp);
    // Flat areas keep their values: sharpening noise there only adds grain.
    cv::Mat difference;
    cv::absdiff(card, blurred, difference);
    card.copyTo(sharp, difference < 5);
    card = sharp;
  }
  // turn counts clockwise quarter turns: 1 is 90 degrees (vertical flip, then transpose), 2 is 180
  // and 3 is 270. Other values leave the card as it is.
  switch (layout.turn) {
    case 1:
      cv::flip(card, card, 0);
      cv::transpose(card, card);
      break;
    case 2:
      cv::flip(card, card, -1);
      break;
    case 3:
      cv::flip(card, card, 1);
      cv::transpose(card, card);
      break;
    default:
      break;
  }
  return card;
}

}  // namespace capture
