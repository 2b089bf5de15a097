// The preview's hand-over of its histograms to whoever shows them (the histogram monitor).
#include "diagnostics/histogram_handoff.h"

#include <memory>
#include <mutex>

namespace diag {

namespace {

std::mutex& HandlerLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<HistogramHandler>& HandlerSlot() {
  static auto* slot = new std::shared_ptr<HistogramHandler>;
  return *slot;
}

}  // namespace

void SetHistogramHandler(HistogramHandler handler) {
  auto next = handler ? std::make_shared<HistogramHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(HandlerLock());
  HandlerSlot() = std::move(next);
}

void HandHistograms(int camType, int brightness, std::uint32_t first, std::uint32_t second) {
  std::shared_ptr<HistogramHandler> handler;
  {
    std::lock_guard lock(HandlerLock());
    handler = HandlerSlot();
  }
  // Called outside the lock: the handler draws, which takes a while.
  if (handler) (*handler)(camType, brightness, first, second);
}

}  // namespace diag
