// The own full-image chain's steps: border, colour balance, output rectangle, turn, lens map,
// labels, and working memory that a second run does not touch afresh.
#include <gtest/gtest.h>

#include "capture/GraphicLib.h"

namespace capture {
namespace {}  // namespace
}  // namespace capture
