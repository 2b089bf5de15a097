// The snapshot's geometric chain: choosing the library's region processing or the own chain,
// the white border, and the time records of a run.
#include "capture/full_image_chain.h"

#include <cmath>
#include <sstream>

#include <opencv2/core.hpp>

#include "capture/GraphicLib.h"
#include "core/DriverContext.h"
#include "diagnostics/OVGlobalTimeMeasurement.h"
#include "platform/debug.h"
#include "platform/large_pages.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace capture {
namespace {

// An imaging-library image over borrowed pixels, freed with the wrapper.
class WrappedImage {
 public:
  // Wraps the matrix's own pixels, row stride and bit depth (elemSize times 8) without copying
  // them. An empty matrix leaves the handle at 0, and so does a failed create after its warning,
  // so Handle() can pass 0 on to the library calls.
  WrappedImage(const cv::Mat& mat, int layout, const std::string& debugFolder) {
    if (mat.empty()) return;
    const int bits = static_cast<int>(mat.elemSize()) * 8;
    const int result =
        OVGraphicImageCreate(&handle_, mat.cols, mat.rows, static_cast<int>(mat.step[0]), bits,
                             layout, mat.data, debugFolder.empty() ? nullptr : debugFolder.c_str());
    if (result != kOVGOk) {
      VLOG(Capture, Warning) << "cannot wrap a " << mat.cols << " x " << mat.rows << " x " << bits
                             << " bit image for the imaging library: " << result;
      handle_ = 0;
    }
  }
  // Only a handle that was created is freed. The pixels stay with their owner, so the matrix must
  // outlive the wrapper.
  ~WrappedImage() {
    if (handle_ != 0) OVGraphicImageFree(handle_);
  }
  // Copying is forbidden so that one handle is never freed twice.
  WrappedImage(const WrappedImage&) = delete;
  WrappedImage& operator=(const WrappedImage&) = delete;
  OVGHandle Handle() const { return handle_; }

 private:
  OVGHandle handle_ = 0;
};

// The own chain runs only for lens versions 2 and 3, and only when the request asks for the
// graphic library; every other case goes to the imaging library.
bool UsesOwnChain(const FullImageChainRequest& request) {
  return (request.lensVersion == 2 || request.lensVersion == 3) && request.useGraphicLib;
}

// A map the library can take: 8-bit grey or BGR. Others (a PNG with alpha) go through BGR.
cv::Mat LibraryLensMap(const cv::Mat* map) {
  // No map, an empty map, a map that is not 8-bit, or a channel count other than 1, 3 or 4 gives
  // an empty matrix, which wraps to handle 0. Grey and BGR maps come back sharing their pixels.
  if (map == nullptr || map->empty() || map->depth() != CV_8U) return {};
  if (map->channels() == 1 || map->channels() == 3) return *map;
  if (map->channels() == 4) {
    cv::Mat bgr(map->size(), CV_8UC3);
    // Channels 0, 1 and 2 go into the three BGR channels; channel 3 (alpha) is dropped.
    const int fromTo[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(map, 1, &bgr, 1, fromTo, 3);
    return bgr;
  }
  return {};
}

// The bordered copy the library chain works on; released after each run (see RunFullImageChain).
// Made afresh for every snapshot: on large pages its first touch is a handful of faults
// instead of thousands.
struct BorderedCopy {
  platform::Mutex mutex;
  platform::LargePageBuffer pages VIDORA_GUARDED_BY(mutex);
  cv::Mat frame VIDORA_GUARDED_BY(mutex);
};

// One copy serves the whole process and is created on first use. Its mutex serialises the library
// run and the release in RunFullImageChain.
BorderedCopy& Bordered() {
  static BorderedCopy copy;
  return copy;
}

void RunLibraryChain(const FullImageChainRequest& request) {
  const std::string& folder = request.debugFolder;
  WrappedImage full(request.full, kOVGLayoutBGR, folder);
  int result = 0;
  if (request.lensVersion == 2 || request.lensVersion == 3) {
    BorderedCopy& copy = Bordered();
    platform::MutexLocker lock(copy.mutex);
    // The frame is rebuilt when the bordered size or pixel type differs from what it holds. Since
    // RunFullImageChain empties it after every library run, each run rebuilds it. The old frame is
    // released before the new pages are taken.
    const cv::Size size = WhiteBorderSize(request.raw.size());
    const std::size_t bytes = static_cast<std::size_t>(size.area()) * request.raw.elemSize();
    if (copy.frame.size() != size || copy.frame.type() != request.raw.type()) {
      copy.frame.release();
      copy.pages = platform::LargePageBuffer(bytes);
      // When the large-page allocation gives no memory, the frame is left empty.
      if (copy.pages.Data() != nullptr) {
        copy.frame = cv::Mat(size, request.raw.type(), copy.pages.Data());
      }
    }
    AddWhiteBorder(request.raw, copy.frame);
    // For lens versions 2 and 3 the region processing reads this bordered copy, not the caller's
    // raw frame.
    WrappedImage raw(copy.frame, kOVGLayoutBayer, folder);
    const cv::Mat mapPixels = LibraryLensMap(request.lensMap);
    // A one-channel map is wrapped as grey and anything else as BGR; an empty map gives handle 0
    // either way.
    WrappedImage map(mapPixels, mapPixels.channels() == 1 ? kOVGLayoutGray : kOVGLayoutBGR, folder);
    const auto& c = request.corners;
    result = OVGraphicProcessImageROI2(raw.Handle(), full.Handle(), request.calibration.data(),
                                       request.model, request.left, request.top, request.width,
                                       request.height, folder.c_str(), 0, request.brightness, 0,
                                       request.geometrySection, request.lensVersion, c[0], c[1],
                                       c[2], c[3], c[4], c[5], c[6], c[7], map.Handle());
  } else {
    // Lens versions other than 2 and 3 use the older entry point on the raw frame itself, with no
    // border, lens map or corners.
    WrappedImage raw(request.raw, kOVGLayoutBayer, folder);
    result = OVGraphicProcessImageROI(raw.Handle(), full.Handle(), request.calibration.data(),
                                      request.model, request.left, request.top, request.width,
                                      request.height, folder.c_str(), 0, request.brightness,
                                      request.geometrySection);
  }
  // A failed call leaves the full image as it was; the snapshot goes on with it.
  if (result != kOVGOk) {
    VLOG(Capture, Warning) << "region processing of lens version " << request.lensVersion
                           << " failed: " << result;
  }
}

void RunOwnChain(core::DriverContext& context, const FullImageChainRequest& request,
                 std::array<double, 10>* durations) {
  GraphicLib& lib = GraphicLib::Shared();
  PerspectiveParameters p;
  // Only lens version 3 takes its source from the graphic library's bordered buffer; lens version
  // 2 reads the raw frame as it is.
  p.source = request.lensVersion == 3 ? lib.BorderedInBufferA(request.raw) : request.raw;
  p.destination = request.full;
  p.lensMap = request.lensMap;
  p.brightness = request.brightness;
  p.lensVersion = request.lensVersion;
  p.corners = request.corners;
  p.model = request.model;
  p.fastMode = request.fastMode != 0;
  p.preview = false;
  p.colorCorrection = {0, 0, 0, 0, 0};
  p.monochrome = IsMonochromeModel(request.model);
  // A model that is not a landscape-sensor model gets the quarter turn; colour correction is all
  // zero for snapshots.
  p.quarterTurn = !IsLandscapeSensorModel(request.model);
  p.log = &context;
  const int result = lib.ProcessImagePerspective(p);
  if (result != 0) {
    VLOG(Capture, Warning) << "own full-image chain failed: " << result;
  }
  *durations = lib.Durations();
}

// Both chains need a non-empty 8-bit one-channel raw frame and a non-empty 8-bit three-channel
// full image. Anything else skips processing and leaves every duration at zero.
bool Usable(const FullImageChainRequest& request) {
  return !request.raw.empty() && request.raw.type() == CV_8UC1 && !request.full.empty() &&
         request.full.type() == CV_8UC3;
}

}  // namespace

std::array<double, 10> RunFullImageChain(core::DriverContext& context,
                                         const FullImageChainRequest& request) {
  context.LogText("GetFullImage: ProcessImage 0");
  {
    std::ostringstream line;
    line << "Service: GetFullImage: roiWidth " << request.width << ", roiHeight " << request.height
         << ", ratio "
         << (request.height != 0 ? static_cast<double>(request.width) / request.height : 0.0);
    platform::DebugOutput(line.str());
  }
  OVGraphicProcessImageSetFastMode(request.fastMode);

  // Zero-filled, so a skipped run reports 0 for every step.
  std::array<double, 10> durations{};
  const bool own = UsesOwnChain(request);
  if (!Usable(request)) {
    VLOG(Capture, Warning) << "full-image chain skipped: raw " << request.raw.cols << " x "
                           << request.raw.rows << " type " << request.raw.type() << ", full "
                           << request.full.cols << " x " << request.full.rows << " type "
                           << request.full.type();
  } else if (own) {
    RunOwnChain(context, request, &durations);
  } else {
    RunLibraryChain(request);
    // A snapshot is rare beside the preview; between two of them the library's full-frame work
    // buffers (and our bordered copy) would only sit in memory while phase 3 needs room.
    OVGraphicProcessImageReleaseBuffers();
    // Emptying the frame here makes the next library run allocate a fresh bordered copy.
    BorderedCopy& copy = Bordered();
    platform::MutexLocker lock(copy.mutex);
    copy.frame.release();
    copy.pages = platform::LargePageBuffer();
  }
  context.LogText("GetFullImage: ProcessImage 1");
  // Only a library run that actually happened has measurements to fetch; the own chain has already
  // filled its durations.
  if (!own && Usable(request)) OVGraphicGetTimeMeasurements(durations.data());

  {
    // Slots 2 to 11 of the service status take the ten durations rounded to whole numbers; slot 0
    // is written by phase 1.
    platform::MutexLocker lock(context.StatusLock);
    for (int i = 0; i < 10; ++i) {
      context.ServiceStatus.SnapshotValues[2 + i] =
          static_cast<std::int32_t>(std::lround(durations[i]));
    }
  }
  return durations;
}

void RecordChainTimes(diag::OVGlobalTimeMeasurement& times, int lensVersion,
                      const std::array<double, 10>& durations) {
  struct Entry {
    int slot;
    const char* label;
  };
  // Each entry names which of the ten duration slots a step number shows. For lens version 1 the
  // steps follow slot order.
  static constexpr Entry kLensVersion1[5] = {
      {0, "GetFullImage_ProcessImage_WhiteBalance"},
      {1, "GetFullImage_ProcessImage_Convert8to24_or_BayerConversion"},
      {2, "GetFullImage_ProcessImage_Undistort"},
      {3, "GetFullImage_ProcessImage_Rotate_A4"},
      {4, "GetFullImage_ProcessImage_Resize(ROI)"},
  };
  // For lens versions 2 and 3 the slots are listed out of order: step 670 shows slot 1 and step
  // 671 shows slot 0.
  static constexpr Entry kLensVersion2[5] = {
      {1, "GetFullImage_ProcessImage_Convert8to24_or_BayerConversion"},
      {0, "GetFullImage_ProcessImage_Default_Trapezoid_Correction"},
      {2, "GetFullImage_ProcessImage_Undistort_LensVersion_2"},
      {4, "GetFullImage_ProcessImage_Trapezoid_ROI"},
      {3, "GetFullImage_ProcessImage_Rotate_A4_Copy_A3"},
  };
  auto ms = [](double value) { return static_cast<int>(std::lround(value)); };
  for (int i = 0; i < 5; ++i) {
    const int number = 670 + i;
    // Lens version 4 and above still records steps 670 to 674, with empty labels and 0 ms.
    if (lensVersion >= 4) {
      times.AddStep(number, "", 0);
    } else {
      const Entry& e = lensVersion >= 2 ? kLensVersion2[i] : kLensVersion1[i];
      times.AddStep(number, e.label, ms(durations[e.slot]));
    }
  }
  // Slot 9 is the total. It is recorded as step 679 for every lens version.
  times.AddStep(679, "GetFullImage_ProcessImage_Total", ms(durations[9]));
}

}  // namespace capture
