// Spreads a picture by two spread tables in one pass, as the brightness correction does for the
// detection's copy and the picture itself.
#pragma once

#include <opencv2/core/mat.hpp>

namespace ovgraphic {

// Every sample v of `source` (8 bits) becomes the spread of v with `ownFactor` in place, and the
// spread with `copyFactor` in `copy` (same size and type, another buffer): the paper white
// `paperWhite` stretched to `whiteLevel`, the darkest factor percent below it clipped to black,
// rounded as saturate_cast does. Whole vectors of samples go through the spread's straight line
// where it gives every level's value; `eightLanes` as in MultiplyByGain.
void SpreadBoth(cv::Mat& source, cv::Mat& copy, int copyFactor, int ownFactor, int whiteLevel,
                int paperWhite, bool eightLanes = true);

}  // namespace ovgraphic
