// The front and back sets of published pictures and the full-image publisher.
#include "core/PublisherSet.h"

#include <cassert>

#include "platform/log.h"
#include "platform/mutex.h"

namespace core {

namespace {

// Names indexed by kind (colour, gray, black and white) and then by buffer 1 or 2. They match the
// [k][b] indices of the objects built below.
constexpr const char* kPreviewNames[3][2] = {{"vidora_PreviewColor1", "vidora_PreviewColor2"},
                                             {"vidora_PreviewGray1", "vidora_PreviewGray2"},
                                             {"vidora_PreviewBW1", "vidora_PreviewBW2"}};
constexpr const char* kLargeNames[3][2] = {
    {"vidora_LargePreviewColor1", "vidora_LargePreviewColor2"},
    {"vidora_LargePreviewGray1", "vidora_LargePreviewGray2"},
    {"vidora_LargePreviewBW1", "vidora_LargePreviewBW2"}};

// A failed section only logs a warning: construction goes on and the remaining sections are still
// created.
void LogCreation(const char* name, int result) {
  if (result != kSectionOk) {
    VLOG(Driver, Warning) << "section " << name << " not created (" << result
                          << "); its pictures are skipped";
  }
}

}  // namespace

PublisherSet::PublisherSet(const std::atomic<bool>& publishCompressed, PictureEncoder encoder,
                           StepReporter reporter)
    : publishCompressed_(publishCompressed),
      encoder_(std::move(encoder)),
      reporter_(std::move(reporter)) {
  // Objects first (colour, colour, gray, gray, black and white twice), the full-image publisher,
  // the large objects; then the sections in the same order of kinds.
  for (int k = 0; k < kKinds; ++k) {
    // Both the buffer number and the kind are passed 1-based.
    for (int b = 0; b < 2; ++b) previews_[k][b] = std::make_unique<CPreviewFrame>(b + 1, k + 1);
  }
  // Starts with an initial size; PublishSnapshot replaces this publisher with one sized for each
  // snapshot.
  mainFrame_ = std::make_unique<CMainFrame>(kFullImageInitialPictureSize);
  for (int k = 0; k < kKinds; ++k) {
    for (int b = 0; b < 2; ++b) large_[k][b] = std::make_unique<CLargePreviewFrame>(b + 1);
  }
  for (int k = 0; k < kKinds; ++k) {
    for (int b = 0; b < 2; ++b) {
      LogCreation(kPreviewNames[k][b],
                  CreatePreviewSections(b + 1, *previews_[k][b], kPreviewNames[k][b]));
    }
  }
  LogCreation("vidora_FullImage",
              CreateFullImageSection(*mainFrame_, kFullImageInitialSectionSize));
  for (int k = 0; k < kKinds; ++k) {
    for (int b = 0; b < 2; ++b) {
      LogCreation(kLargeNames[k][b],
                  CreateLargePreviewSection(b + 1, kLargeNames[k][b], *large_[k][b]));
    }
  }
}

PublisherSet::~PublisherSet() {
  // Pairwise by kind: colour 1 and 2, large colour 1 and 2, gray, large gray, and so on.
  for (int k = 0; k < kKinds; ++k) {
    previews_[k][0].reset();
    previews_[k][1].reset();
    large_[k][0].reset();
    large_[k][1].reset();
  }
  // The full-image publisher is reset under its lock because PublishSnapshot, FullImageSectionSize
  // and ReleaseSnapshot reach it through the same lock.
  platform::MutexLocker lock(mainFrameLock_);
  mainFrame_.reset();
}

// Kinds are 1-based: 1 colour, 2 gray, 3 black and white. FrontIndex picks the front buffer and
// the back is the other of the two.
CPreviewFrame& PublisherSet::Front(int kind) {
  assert(kind >= 1 && kind <= kKinds);
  return *previews_[kind - 1][FrontIndex()];
}
CPreviewFrame& PublisherSet::Back(int kind) {
  assert(kind >= 1 && kind <= kKinds);
  return *previews_[kind - 1][1 - FrontIndex()];
}
CLargePreviewFrame& PublisherSet::FrontLarge(int kind) {
  assert(kind >= 1 && kind <= kKinds);
  return *large_[kind - 1][FrontIndex()];
}
CLargePreviewFrame& PublisherSet::BackLarge(int kind) {
  assert(kind >= 1 && kind <= kKinds);
  return *large_[kind - 1][1 - FrontIndex()];
}

// A swap only increments the counter; FrontColour takes the front buffer from the counter's low
// bit, so each call exchanges front and back without touching the objects.
void PublisherSet::SwapPreviewBuffers() { swaps_.fetch_add(1, std::memory_order_acq_rel); }

CompressionOptions PublisherSet::Compression() const {
  return CompressionOptions{publishCompressed_.load(std::memory_order_relaxed), encoder_};
}

// Writes every picture of the frame into the back set and swaps only at the end, so the new
// pictures become front together.
void PublisherSet::PublishFrame(const PreviewFrameSet& frame) {
  const CompressionOptions compression = Compression();
  const std::uint8_t* pictures[kKinds] = {frame.colour, frame.gray, frame.blackWhite};
  for (int k = 1; k <= kKinds; ++k) {
    CPreviewFrame& back = Back(k);
    back.CompressionQuality = frame.quality;
    back.Landscape = frame.landscape;
    // A kind with no picture keeps its previous pixels in the back buffer, but still takes the new
    // quality and orientation.
    if (pictures[k - 1] == nullptr) continue;
    PublishPreview(pictures[k - 1], frame.autoCrop, back, frame.pictureSize, frame.width,
                   frame.height, compression);
  }
  const std::uint8_t* large[kKinds] = {frame.largeColour, frame.largeGray, frame.largeBlackWhite};
  for (int k = 1; k <= kKinds; ++k) {
    if (large[k - 1] != nullptr) PublishLargePreview(BackLarge(k), large[k - 1], frame.largeSize);
  }
  // Frame values are set only on the colour preview and the large colour preview; FrontColour
  // reads them from the colour objects.
  CPreviewFrame& colour = Back(kKindColour);
  colour.FrameID = frame.frameId;
  colour.FrameStatus = 1;
  colour.Brightness = frame.brightness;
  colour.BrightnessStatus = frame.brightnessStatus;
  CLargePreviewFrame& largeColour = BackLarge(kKindColour);
  largeColour.FrameID = frame.frameId;
  largeColour.FrameStatus = 1;
  largeColour.Brightness = frame.brightness;
  largeColour.BrightnessStatus = frame.brightnessStatus;
  SwapPreviewBuffers();
}

FrontPreviewValues PublisherSet::FrontColour() const {
  FrontPreviewValues values;
  // The acquire thread writes only the back set; a swap while reading means the object read may
  // have become the back one, so read again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::uint64_t before = swaps_.load(std::memory_order_acquire);
    const CPreviewFrame& front = *previews_[0][before & 1];
    values.frameId = front.FrameID;
    values.bufferNumber = front.BufferNumber;
    values.frameStatus = front.FrameStatus;
    values.brightness = front.Brightness;
    values.brightnessStatus = front.BrightnessStatus;
    values.width = front.Width;
    values.height = front.Height;
    // Stops once no swap happened during the read. After four attempts the last values read are
    // returned as they are.
    if (swaps_.load(std::memory_order_acquire) == before) break;
  }
  return values;
}

bool PublisherSet::PublishSnapshot(const std::uint8_t* picture, std::size_t size, int width,
                                   int height, int colourMode, int quality) {
  platform::MutexLocker lock(mainFrameLock_);
  // The previous publisher is destroyed before the new one is built, so only one full-image
  // publisher exists at a time.
  mainFrame_.reset();
  mainFrame_ = std::make_unique<CMainFrame>(size);
  if (CreateFullImageSection(*mainFrame_, size) != kSectionOk) {
    VLOG(Driver, Error) << "full-image section of " << size << " bytes not created";
    return false;
  }
  mainFrame_->Width = width;
  mainFrame_->Height = height;
  mainFrame_->ColourMode = colourMode;
  mainFrame_->CompressionQuality = quality;
  // The copy and the optional compression run with mainFrameLock_ held, so a concurrent
  // ReleaseSnapshot waits until the snapshot is published.
  return mainFrame_->CopyToMemory(picture, Compression(), reporter_);
}

std::size_t PublisherSet::FullImageSectionSize() const {
  platform::MutexLocker lock(mainFrameLock_);
  return mainFrame_ ? mainFrame_->SectionSize() : 0;
}

bool PublisherSet::ReleaseSnapshot() {
  // Returns false when no snapshot publisher existed; afterwards FullImageSectionSize reports 0.
  std::unique_ptr<CMainFrame> released;
  {
    platform::MutexLocker lock(mainFrameLock_);
    released = std::move(mainFrame_);
  }
  // Closed outside the lock: unlinking the sections takes system calls.
  return released != nullptr;
}

namespace {

inline std::uint8_t GrayLevel(const std::uint8_t* p) {
  // The weights 28, 151 and 77 apply to blue, green and red and sum to 256, so the shift divides
  // by 256 and the result stays in 0..255. For example, white 255,255,255 gives 255 * 256 >> 8 =
  // 255.
  return static_cast<std::uint8_t>((28u * p[0] + 151u * p[1] + 77u * p[2]) >> 8);
}

}  // namespace

// Sets all three bytes of each pixel to its grey level in place. Rows start at multiples of
// stride, so padding bytes after width * 3 stay untouched.
void ConvertToGray(std::uint8_t* picture, int width, int height, std::size_t stride) {
  for (int y = 0; y < height; ++y) {
    std::uint8_t* p = picture + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x, p += 3) p[0] = p[1] = p[2] = GrayLevel(p);
  }
}

// Writes one grey byte per three-byte pixel of a single row, so levels must hold width bytes.
void GrayLevels(const std::uint8_t* bgr, int width, std::uint8_t* levels) {
  for (int x = 0; x < width; ++x, bgr += 3) levels[x] = GrayLevel(bgr);
}

}  // namespace core
