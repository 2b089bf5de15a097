// The picture operations of phase 3 that stand on their own: lightness boost, sharpening,
// the selection from the command record, the lightness stretch of the adaptation file, the
// padded copy for the full-image section and the pass-holder card cut.
//
// Free functions without state; reentrant.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "capture/CImgProcClass.h"
#include "core/service_records.h"

namespace capture {

// Multiplies the HLS lightness of a BGR picture by `factor` (saturating), in place.
void BoostLightness(cv::Mat& picture, double factor);

// The sharpening kernel's side weight k and centre weight c of strength 0..6; a strength
// outside that range takes the nearest one.
struct SharpenWeights {
  double k = 1.0;
  double c = 5.0;
};
SharpenWeights SharpenWeightsFor(int strength);

// Cross-shaped sharpening into `work`, then the bilateral filter back into `picture`.
void SharpenPicture(cv::Mat& picture, cv::Mat& work, int strength, int diameter, double sigma);

// The command's selection in preview pixels (687 x 916), clamped to the preview; nothing when
// one of the four values is -1.
std::optional<SelectionRect> CommandSelection(const core::VidoraServiceCommand& command);

// Stretches the Lab lightness: below `a` to 0, above 255 - a to 255, linear in between. False
// (picture unchanged) when `a` leaves no range (2a >= 255) or the picture is not 8-bit 1 or 3
// channels. A grey picture is stretched as the grey of its Lab round trip.
bool StretchLightness(cv::Mat& picture, int a);

// An 8-bit picture of `size` with `channels` channels over the first bytes of `buffer` (an
// 8-bit continuous matrix of any shape, whose reference it shares), or an empty matrix when the
// buffer is too small. Lets the steps of a snapshot take turns with the same memory.
cv::Mat PictureIn(const cv::Mat& buffer, cv::Size size, int channels);

// Makes `buffer` hold at least `bytes` (its contents are lost when it must grow).
void ReserveBytes(cv::Mat& buffer, std::size_t bytes);

// The picture's rows padded to 4 bytes, as the full-image section stores them. Returns the
// picture's own bytes when they are already laid out so (no copy), else copies into `scratch`.
const std::uint8_t* PaddedPixels(const cv::Mat& picture, std::vector<std::uint8_t>& scratch,
                                 std::size_t* size);

// What the pass-holder card needs for its delivery.
struct PassholderLayout {
  // Card size in thousandths of the picture; used when both are above 0.
  int cardWidth = 0;
  int cardHeight = 0;
  // Size the card is delivered at; 0 keeps the cut's own size.
  int targetWidth = 0;
  int targetHeight = 0;
  int sharpenMode = 0;  // 1..3: unsharp masking of weight 2/-1, 3/-2, 4/-3
  int turn = 0;         // 1: flip, transpose; 2: flip both axes; 3: flip the other axis, transpose
};

// Cuts the card out of `picture` around the detected bounds (margin 100 pixels, or the card
// size centred on them), resizes, sharpens and turns it. An empty result when nothing of the
// card lies in the picture.
cv::Mat CutPassholderCard(const cv::Mat& picture, const cv::Rect& detected,
                          const PassholderLayout& layout);

}  // namespace capture
