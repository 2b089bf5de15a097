// The text filter: raises a document picture's contrast through a tone table and, in the
// text-and-graphic mode, darkens what a Gaussian adaptive threshold finds to be ink.
//
// Reentrant: every call keeps its tone table, mask and work rows to itself, so the preview and a
// snapshot may filter at the same time. A call with blurring starts up to four short-lived
// workers (one per core).
#pragma once

#include <array>
#include <cstdint>

#include <opencv2/core/mat.hpp>

namespace core {

inline constexpr int kTextFilterModeTextAndGraphic = 3;
// Ink pixels of the text-and-graphic mode end at this value.
inline constexpr std::uint8_t kTextFilterInkValue = 20;

// In the order the callers pass them. The six contrast values travel with the call but do not
// change the tone table.
struct TextFilterParams {
  int scaleFactor = 1;  ///< the work picture is this many times larger; below 1 counts as 1
  int contrast = 0;     ///< 0..100 takes effect, anything else leaves the picture unchanged
  bool blurring = false;
  int filterMode = 0;  ///< 3 text and graphic; negative leaves the picture unchanged
  int blockSize =
      25;  ///< neighbourhood of the threshold; even values and values below 3 are raised
  int lowFactor = 18;
  int highFactor = 25;
  int lowOffset = 60;
  int highOffset = 30;
  int switchPoint1 = 20;
  int switchPoint2 = 80;
  int brightnessBoost = 100;  ///< percent applied to the grey copy before thresholding
  double offset = 0.0;        ///< a pixel is ink when it is not above the weighted mean minus this
};

// Filters `picture` (8 bits, one or three channels, blue-green-red) in place. Returns false and
// leaves the picture unchanged when it is not such a picture or the work could not be done (no
// memory); a contrast or mode outside the working range is not a failure.
bool TextFilter(cv::Mat& picture, const TextFilterParams& params);

// The same filter from `source` into `target` (made the source's size and type; it must not
// share the source's pixels). With blurring the work never holds the scaled picture whole, and
// a caller that has a second picture-sized buffer spares the copy the in-place call makes.
// On failure `target` holds no useful picture; the source is never changed.
bool TextFilter(const cv::Mat& source, cv::Mat& target, const TextFilterParams& params);

// table[v] = min(255, trunc(v * 0.8 * 100 / (100 - 0.7 * contrast))).
std::array<std::uint8_t, 256> TextFilterToneTable(int contrast);

// The block size the threshold really uses: odd and at least 3.
int TextFilterBlockSize(int requested);

}  // namespace core
