// The preview's hand-over of its histograms to whoever shows them (the histogram monitor).
#pragma once

#include <cstdint>
#include <functional>

namespace diag {

// Called on the acquire thread with the camera type, the brightness last sent and the two
// histogram handles of the imaging library. The handles are valid only during the call.
using HistogramHandler =
    std::function<void(int camType, int brightness, std::uint32_t first, std::uint32_t second)>;

// Installs the handler; an empty one removes it. Thread-safe.
void SetHistogramHandler(HistogramHandler handler);
// Calls the installed handler, if any; returns when it has finished. Thread-safe.
void HandHistograms(int camType, int brightness, std::uint32_t first, std::uint32_t second);

}  // namespace diag
