// Hands the grabbed preview frame to the publishers of the shared-memory sections.
#pragma once

#include <cstdint>

namespace camera {

class CCam_7750;

// Turns the camera's last preview grab into the colour, gray and black-and-white previews (and
// the large ones for a fast-mode grab) and publishes them into the back buffers, then swaps.
// `lastPublished` is the frame counter of the last published frame; a call without a new grab
// publishes nothing. Acquire thread only. False when nothing was published.
bool PublishPreviewFrame(CCam_7750& camera, std::int32_t& lastPublished);

}  // namespace camera
