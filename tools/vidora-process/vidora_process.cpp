// vidora-process: the snapshot's processing without a camera, on a recorded raw frame or on a
// finished picture, for re-processing and for running the chain on any picture.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "analysis/BarcodeWorker.h"
#include "analysis/barcode_reading.h"
#include "camera/CCam_7750.h"
#include "camera/CameraTypes.h"
#include "capture/CImgProcClass.h"
#include "capture/SecondaryFullFrameProcess.h"
#include "capture/SnapshotCamera.h"
#include "capture/full_image_chain.h"
#include "core/Backend.h"
#include "core/DriverContext.h"
#include "core/PublisherSet.h"
#include "core/picture_encoder.h"
#include "json/json_command_processor.h"
#include "ovgraphic/ovgraphic.h"
#include "picture_files.h"
#include "platform/shared_memory.h"
#include "snapshot_options.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Printed to stdout by --help, which main looks for before it checks anything else, so --help
// anywhere in the list wins over errors in the other arguments.
const char* kHelp = R"(usage: vidora-process IN OUT [OPTIONS]

Runs a snapshot's processing on a picture file and writes the delivered picture to OUT
(.png, .jpg, .tif; black and white into .tif as CCITT G4).

IN is a recorded raw frame (the 8-bit grey picture of the Bayer mosaic that the service's
demo recording writes, normally 3664 x 2748): it is normalised, converted and geometrically
corrected as phase 2 of a snapshot does, then processed as phase 3 does. With --finished, IN
is an ordinary picture (PNG, JPEG, TIFF, colour or grey) of the document area and only phase
3's processing runs.

Snapshot options (as vidoractl snapshot):
  --color | --gray | --bw     colour mode (colour by default)
  --dpi 100|200|300|400      resolution (300 by default)
  --contrast 0..100          contrast boost and text filter (off by default)
  --filter -1..3             text filter mode
  --autocrop                 cut to the document found in the picture, deskewed
  --select L,T,R,B           cut to a selection, in thousandths of the picture
  --compress                 write the service's compressed copy when OUT has its format
  --json                     print the snapshot result record
  --barcodes                 read the barcodes of the delivered picture and print them (kinds
                             not found there are looked for in the picture as it came in)
  --barcode-types NAME,...   the types to read (QRCode, DataMatrix, Code128, EAN13, ...;
                             every type the reader knows by default)
  --barcode-region L,T,R,B   the part of the picture read, in percent
Camera (how the frame was taken; the simulated camera's values by default):
  --model 7750..7758         camera model
  --lens 1|2|3               lens version
  --corners X1,Y1,...,X4,Y4  default trapezoid corner offsets
  --region L,T,W,H           sensor region of the document area (portrait orientation)
  --own-chain                the service's own geometric chain instead of the library's
Lens-correction pictures are not applied. Settings are the service's defaults; the running
service and its configuration are not touched.
Exit codes: 0 done, 1 failed, 2 usage.
)";

// How the frame was taken. main fills it from --model, --lens, --corners, --region and
// --own-chain, and takes those options out of the list before the snapshot options are parsed; the
// defaults are the camera library's constants.
struct CameraOptions {
  int model = 7750;
  int lensVersion = 3;
  std::array<std::int16_t, 8> corners = camera::kDefaultCorners;
  // Kept as left, top, right and bottom edges in portrait sensor coordinates; main converts the
  // L,T,W,H argument, and CorrectRawFrame swaps the axes for landscape-sensor models.
  camera::CutOffRectangle region = camera::kDefaultCutOff;
  // Passed unchanged as the chain request's useGraphicLib flag.
  bool ownChain = false;
};

// Returns the usage exit code, so callers can write return Usage(...) after the message has gone
// to stderr.
int Usage(const std::string& message) {
  std::fprintf(stderr, "vidora-process: %s\n(try vidora-process --help)\n", message.c_str());
  return kExitUsage;
}

// Accepts exactly count comma-separated base-10 integers, each within lo..hi inclusive; an empty
// item, trailing characters, overflow, a value out of range or a wrong count gives nullopt.
// Example: "10,20,30" with count 3 and range 0..100 gives {10,20,30}, "10,,30" fails on the empty
// item and "10,20" fails on the count.
std::optional<std::vector<long>> Numbers(const std::string& text, std::size_t count, long lo,
                                         long hi) {
  std::vector<long> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    // Cleared so that only an ERANGE set by strtol for this item rejects it.
    errno = 0;
    const long v = std::strtol(item.c_str(), &end, 10);
    // item.empty() is tested on its own because strtol on "" returns 0 with end already on the
    // terminator, which would otherwise pass.
    if (item.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) return std::nullopt;
    out.push_back(v);
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

// Where the document lies in the picture, as the preview's detector reports it: corners in
// preview pixels, angle, found or not.
core::VidoraServiceStatus DetectDocument(const cv::Mat& full, bool landscape) {
  core::VidoraServiceStatus status;
  // The preview is 916 x 687 for landscape models and its transpose otherwise; INTER_AREA averages
  // source pixels as the full image is shrunk to it.
  const cv::Size previewSize = landscape ? cv::Size(916, 687) : cv::Size(687, 916);
  cv::Mat preview;
  cv::resize(full, preview, previewSize, 0, 0, cv::INTER_AREA);
  OVGHandle detector = 0;
  // If the detector cannot be created, the status goes back default-constructed, with nothing
  // filled in from detection.
  if (OVGraphicDetectObjectCreate(&detector, preview.cols, preview.rows) != 0) return status;
  OVGHandle image = 0;
  // Wraps the preview's own buffer with its real row step; 24 bits and the BGR layout match the
  // three-channel picture main passes in.
  if (OVGraphicImageCreate(&image, preview.cols, preview.rows, static_cast<int>(preview.step), 24,
                           kOVGLayoutBGR, preview.data, "") == 0) {
    OVGraphicDetectObjectAnalyse(detector, image);
    int count = 0;
    double angle = 0;
    OVGraphicDetectObjectGetDetectedObjectCount(detector, &count);
    OVGraphicDetectObjectGetAngle(detector, &angle);
    // The four point getters in numbering order; getter i fills Corner(i+1), writing its x and y
    // into fields[2i] and fields[2i+1].
    int (*get[4])(OVGHandle, int*, int*) = {
        OVGraphicDetectObjectGetObjectPoint1, OVGraphicDetectObjectGetObjectPoint2,
        OVGraphicDetectObjectGetObjectPoint3, OVGraphicDetectObjectGetObjectPoint4};
    std::int32_t* fields[8] = {&status.Corner1X, &status.Corner1Y, &status.Corner2X,
                               &status.Corner2Y, &status.Corner3X, &status.Corner3Y,
                               &status.Corner4X, &status.Corner4Y};
    bool corners = true;
    for (int i = 0; i < 4; ++i) {
      int x = 0, y = 0;
      // The call comes first in the &&, so every getter runs even after one has failed; corners
      // stays true only if all four return 0.
      corners = get[i](detector, &x, &y) == 0 && corners;
      *fields[2 * i] = x;
      *fields[2 * i + 1] = y;
    }
    status.DetectedObjectCount = count;
    // Stored in thousandths and truncated toward zero: an angle of 1.2345 becomes 1234.
    status.ObjectAngle = static_cast<std::int32_t>(angle * 1000);
    // Found means at least one object and all four corners read; main's --autocrop path checks
    // this flag against 1.
    status.DetectionFlag = count >= 1 && corners ? 1 : 0;
    OVGraphicImageFree(image);
  }
  OVGraphicDetectObjectFree(detector);
  return status;
}

// Phase 2 without a device: the raw frame into the corrected full image.
std::optional<cv::Mat> CorrectRawFrame(core::DriverContext& context, cv::Mat raw,
                                       const CameraOptions& cam, std::string& error) {
  // Only single-channel 8-bit pictures go on as a raw frame; the message points to --finished for
  // anything else.
  if (raw.type() != CV_8UC1) {
    error =
        "a raw frame is an 8-bit grey picture of the Bayer mosaic (use --finished for an "
        "ordinary picture)";
    return std::nullopt;
  }
  // A 3664 x 2748 frame has 10,068,672 pixels; anything under one million is refused before
  // normalising.
  if (raw.total() < 1'000'000) {
    error = "the raw frame has " + std::to_string(raw.total()) +
            " pixels; a full frame has at least 1,000,000";
    return std::nullopt;
  }
  capture::SnapshotCamera::NormaliseRawFrame(raw);
  // The region is given in portrait orientation, so a landscape-sensor model swaps left with top
  // and width with height. Example: {left 100, top 200, right 2600, bottom 3500} gives left 200,
  // top 100, width 3300, height 2500 on a landscape model, and width 2500, height 3300 otherwise.
  const bool quarterTurn = (camera::IsLandscapeSensorModel(cam.model) != 0);
  capture::FullImageChainRequest request;
  request.raw = raw;
  request.model = cam.model;
  request.lensVersion = cam.lensVersion;
  request.useGraphicLib = cam.ownChain;
  request.corners = cam.corners;
  const camera::CutOffRectangle& r = cam.region;
  request.left = quarterTurn ? r.top : r.left;
  request.top = quarterTurn ? r.left : r.top;
  request.width = quarterTurn ? r.bottom - r.top : r.right - r.left;
  request.height = quarterTurn ? r.right - r.left : r.bottom - r.top;
  // The output is allocated black at the region's size before the chain runs, and this same Mat is
  // what the function returns.
  request.full = cv::Mat(request.height, request.width, CV_8UC3, cv::Scalar::all(0));
  capture::RunFullImageChain(context, request);
  return request.full;
}

// The delivered picture as the publisher left it in its section.
std::optional<vidoractl::Picture> Delivered(const core::VidoraSnapshotResult& result,
                                            std::string& error) {
  // Only a result of kind 8 with a positive width and height is read back; any other result counts
  // as no picture.
  if (result.ResultKind != 8 || result.Width <= 0 || result.Height <= 0) {
    error = "the processing delivered no picture";
    return std::nullopt;
  }
  // The pixels are read from the named shared section, opened read-only; if the open fails,
  // errno's text goes into the message.
  auto section = platform::SharedMemorySection::Open(
      "Global\\vidora_FullImage", platform::SharedMemorySection::Mode::kReadOnly);
  if (!section) {
    error = std::string("the delivered picture's section is missing: ") + std::strerror(errno);
    return std::nullopt;
  }
  vidoractl::Picture picture;
  picture.width = result.Width;
  picture.height = result.Height;
  // Any channel count other than 3 is read as one-channel grey.
  picture.channels = result.Channels == 3 ? 3 : 1;
  // Rows use the stride core::PaddedStride gives, so bytes includes the padding; the size test
  // below keeps the copy inside the section.
  picture.stride = core::PaddedStride(picture.width, picture.channels);
  const std::size_t bytes = picture.stride * static_cast<std::size_t>(picture.height);
  if (bytes > section->Size()) {
    error = "the delivered picture's section is too small";
    return std::nullopt;
  }
  const auto* data = static_cast<const std::uint8_t*>(section->Data());
  // Copied into the picture's own vector, so the result does not depend on the mapping after
  // return.
  picture.pixels.assign(data, data + bytes);
  return picture;
}

// The section holds a 4-byte native-order length followed by that many bytes. An empty vector
// comes back when the section is missing or shorter than 4 bytes, or when the length is not
// positive or runs past the end. Example: in a 1000-byte section a length of 900 returns bytes
// 4..903, while 997 is rejected because only 996 bytes follow.
std::vector<std::uint8_t> CompressedCopy() {
  auto section = platform::SharedMemorySection::Open(
      "Global\\vidora_CompressedImage", platform::SharedMemorySection::Mode::kReadOnly);
  if (!section || section->Size() < 4) return {};
  const auto* data = static_cast<const std::uint8_t*>(section->Data());
  std::int32_t length = 0;
  std::memcpy(&length, data, 4);
  if (length <= 0 || static_cast<std::size_t>(length) > section->Size() - 4) return {};
  return {data + 4, data + 4 + length};
}

// Elapsed seconds as a double, for the %.2f progress lines.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// Order of work: help, IN and OUT checks, camera options taken out, snapshot options parsed, IN
// read, then phase 2 or the framing of a finished picture, phase 3 through
// SecondaryFullFrameProcess, the delivered picture read back and written, and last barcodes and
// JSON.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kHelp, stdout);
      return kExitOk;
    }
  }
  // IN and OUT must be the first two arguments, and neither may start with "--".
  if (args.size() < 3 || args[1].rfind("--", 0) == 0 || args[2].rfind("--", 0) == 0) {
    return Usage("needs IN and OUT");
  }
  const std::string in = args[1];
  vidoractl::SnapshotOptions options;
  options.path = args[2];
  // OUT's extension is checked before any option is parsed, so a wrong OUT fails at once.
  if (!vidoractl::FormatForPath(options.path)) {
    return Usage("unknown picture format for " + options.path + " (use .png, .jpg or .tif)");
  }
  // The camera options come first out of the list; the rest are the snapshot's.
  CameraOptions cam;
  // OUT sits at index 1 of rest, where the parser starts; afterwards index must rest on the last
  // element, and anything past it is reported as unexpected.
  std::vector<std::string> rest{args[0], args[2]};
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Null when the option is the last argument; the numeric options then give nullopt and their
    // usage message.
    const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (a == "--model") {
      const auto v = value ? Numbers(*value, 1, 7750, 7758) : std::nullopt;
      if (!v) return Usage("--model must lie in 7750..7758");
      cam.model = static_cast<int>((*v)[0]);
      ++i;
    } else if (a == "--lens") {
      const auto v = value ? Numbers(*value, 1, 1, 3) : std::nullopt;
      if (!v) return Usage("--lens must be 1, 2 or 3");
      cam.lensVersion = static_cast<int>((*v)[0]);
      ++i;
    } else if (a == "--corners") {
      const auto v = value ? Numbers(*value, 8, -2000, 2000) : std::nullopt;
      if (!v) return Usage("--corners needs eight offsets X1,Y1,...,X4,Y4");
      // The accepted range -2000..2000 fits int16_t, so each offset keeps its value through the
      // narrowing cast.
      for (int k = 0; k < 8; ++k) cam.corners[k] = static_cast<std::int16_t>((*v)[k]);
      ++i;
    } else if (a == "--region") {
      // Each number must first lie in 0..3664; then width and height must be at least 16 and the
      // rectangle must fit 2748 wide by 3664 high. Example: 100,200,2600,3300 passes (100 + 2600 =
      // 2700), while 200,200,2600,3300 fails (2800 > 2748).
      const auto v = value ? Numbers(*value, 4, 0, 3664) : std::nullopt;
      if (!v || (*v)[2] < 16 || (*v)[3] < 16 || (*v)[0] + (*v)[2] > 2748 ||
          (*v)[1] + (*v)[3] > 3664) {
        return Usage("--region needs L,T,W,H inside the 2748 x 3664 sensor");
      }
      // Converted to edges: right = L + W and bottom = T + H.
      cam.region = {static_cast<std::int32_t>((*v)[0]), static_cast<std::int32_t>((*v)[1]),
                    static_cast<std::int32_t>((*v)[0] + (*v)[2]),
                    static_cast<std::int32_t>((*v)[1] + (*v)[3])};
      ++i;
    } else if (a == "--own-chain") {
      cam.ownChain = true;
    } else {
      // Everything else, including the values of snapshot options, passes through in its order.
      rest.push_back(a);
    }
  }
  std::size_t index = 1;
  vidoractl::SnapshotOptionSet allowed;
  // Lets --finished be accepted among the snapshot options.
  allowed.finished = true;
  if (auto error = vidoractl::ParseSnapshotOptions(rest, index, allowed, options)) {
    return Usage(*error);
  }
  if (index + 1 != rest.size()) return Usage("unexpected argument " + rest[index + 1]);

  // IMREAD_UNCHANGED keeps a raw frame single-channel and keeps the bit depth, so the depth test
  // below can refuse 16-bit files.
  cv::Mat input = cv::imread(in, cv::IMREAD_UNCHANGED);
  if (input.empty()) {
    std::fprintf(stderr, "vidora-process: cannot read %s as a picture\n", in.c_str());
    return kExitFailed;
  }
  if (input.depth() != CV_8U) {
    std::fprintf(stderr, "vidora-process: %s has %d-bit samples; 8-bit pictures only\n", in.c_str(),
                 input.depth() == CV_16U ? 16 : 32);
    return kExitFailed;
  }

  // The sections of this run are private to it: its own prefix keeps a running service's apart.
  const std::string prefix = "vidora-process-" + std::to_string(::getpid()) + "_";
  ::setenv("VIDORA_SHM_PREFIX", prefix.c_str(), 1);
  // PublishCompressed decides whether the publisher set also fills the compressed section that
  // CompressedCopy reads later; the prefix was set in the environment before this.
  auto context = std::make_shared<core::DriverContext>(core::MakeDefaultBackend());
  context->PublishCompressed = options.compress;
  context->Publishers.Set(
      std::make_shared<core::PublisherSet>(context->PublishCompressed, core::SectionEncoder()));
  // Declared after context, so when main returns by any path it is destroyed first and clears the
  // publisher set while the context still exists.
  struct Cleanup {
    core::DriverContext& context;
    ~Cleanup() { context.Publishers.Set(nullptr); }
  } cleanup{*context};

  // Progress where it does not mix with the JSON record.
  std::FILE* progress = options.json ? stderr : stdout;
  // Timing from here covers phase 2 or the framing, phase 3 and the writing of OUT.
  const auto start = std::chrono::steady_clock::now();
  cv::Mat full;
  std::string error;
  if (options.finished) {
    // Grey input is expanded to three channels and alpha is dropped; three-channel input is used
    // as it is.
    if (input.channels() == 1) {
      cv::cvtColor(input, full, cv::COLOR_GRAY2BGR);
    } else if (input.channels() == 4) {
      cv::cvtColor(input, full, cv::COLOR_BGRA2BGR);
    } else {
      full = input;
    }
    // Phase 3 scales the whole field to the size table's picture for the resolution, unevenly
    // when the proportions differ: a picture of other proportions would come out stretched
    // (codes and letters distorted), so it is centred on white margins in the delivered
    // picture's proportions first.
    const bool landscape = camera::IsLandscapeSensorModel(cam.model) != 0;
    // Built with the landscape or portrait sensor dimensions and a lookup into the context's
    // settings; only its per-resolution picture size is used here.
    const capture::CImgProcClass table(
        landscape, landscape ? 3664 : 2748, landscape ? 2748 : 3664, 0.0,
        [&context](std::string_view name, int def) { return context->GetSettingInt(name, def); });
    capture::TableSize row = table.SizeFor(options.dpi);
    // Falls back to the 300 dpi row when the requested resolution has no positive size; if that
    // also fails, the preview's proportions are used.
    if (row.width <= 0 || row.height <= 0) row = table.SizeFor(300);
    const double fieldAspect = row.width > 0 && row.height > 0
                                   ? static_cast<double>(row.width) / row.height
                                   : (landscape ? 916.0 / 687.0 : 687.0 / 916.0);
    const double aspect = static_cast<double>(full.cols) / full.rows;
    // Framing happens only when the aspect ratios differ by more than 1%. Example: with
    // fieldAspect 687/916 = 0.75 and a 1000 x 1000 picture, width = max(1000, 750) = 1000 and
    // height = max(1000, 1333) = 1333, so the picture sits 166 rows down in a white 1000 x 1333
    // field.
    if (std::abs(aspect / fieldAspect - 1.0) > 0.01) {
      // One side keeps the picture's size and the other grows, so the picture is padded and never
      // scaled.
      const int width = std::max(full.cols, static_cast<int>(std::lround(full.rows * fieldAspect)));
      const int height =
          std::max(full.rows, static_cast<int>(std::lround(full.cols / fieldAspect)));
      cv::Mat framed(height, width, CV_8UC3, cv::Scalar::all(255));
      full.copyTo(framed(
          cv::Rect((width - full.cols) / 2, (height - full.rows) / 2, full.cols, full.rows)));
      std::fprintf(progress, "%d x %d picture centred in a %d x %d field (delivered proportions)\n",
                   full.cols, full.rows, width, height);
      full = framed;
    }
  } else {
    // Phase 2 is given the camera options; on failure its reason is printed after IN's name.
    const auto corrected = CorrectRawFrame(*context, input, cam, error);
    if (!corrected) {
      std::fprintf(stderr, "vidora-process: %s: %s\n", in.c_str(), error.c_str());
      return kExitFailed;
    }
    full = *corrected;
    std::fprintf(progress, "phase 2: %d x %d corrected full image, %.2f s\n", full.cols, full.rows,
                 Seconds(start));
  }

  capture::SecondaryFullFrameInputs inputs;
  inputs.command = vidoractl::SnapshotCommand(options, 4);
  inputs.model = cam.model;
  // Family 7755 for landscape-sensor models and 7750 otherwise.
  inputs.family = (camera::IsLandscapeSensorModel(cam.model) != 0) ? 7755 : 7750;
  inputs.lensVersion = cam.lensVersion;
  // Detection runs only with --autocrop. Without a found document the status is still handed to
  // phase 3 and processing goes on after the warning.
  if (options.autoCrop) {
    inputs.snapshotStatus = DetectDocument(full, (camera::IsLandscapeSensorModel(cam.model) != 0));
    if (inputs.snapshotStatus.DetectionFlag != 1) {
      std::fprintf(stderr, "vidora-process: no document found in %s; nothing is cut\n", in.c_str());
    }
  }
  capture::SecondaryFullFrameState state;
  // The barcodes are read on the delivered picture just before it is published, as in the
  // service.
  std::string barcodeResult;
  // read stays empty without --barcodes; when set, SecondaryFullFrameProcess calls it and it
  // leaves its text in barcodeResult.
  capture::SnapshotBarcodeReader barcodes;
  if (options.barcodes) {
    // The worker is made once and held by the lambda; options, context and barcodeResult are
    // captured by reference and outlive the call. The time limit is the BarcodeTimeLimit setting,
    // 20000 ms by default.
    barcodes.read = [&, worker = std::make_shared<analysis::BarcodeWorker>()](
                        const cv::Mat& picture, const capture::PictureBeforeProcessing& before) {
      barcodeResult = analysis::ReadSnapshotBarcodes(
          worker, vidoractl::BarcodeConfigurationText(options), picture,
          std::chrono::milliseconds(context->GetSettingInt("BarcodeTimeLimit", 20000)),
          [](std::string_view line) {
            // The reader's log lines reach stderr only when VIDORA_DEBUG is set.
            if (std::getenv("VIDORA_DEBUG"))
              std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
          },
          &before);
    };
  }
  const auto phase3 = std::chrono::steady_clock::now();
  capture::SecondaryFullFrameProcess(*context, full, inputs, state, barcodes);
  // The result record is taken from the context after processing; Delivered then reads the pixels
  // it describes from the section.
  const core::VidoraSnapshotResult result = context->SnapshotResult.Get();
  const auto picture = Delivered(result, error);
  if (!picture) {
    std::fprintf(stderr, "vidora-process: %s\n", error.c_str());
    return kExitFailed;
  }
  std::fprintf(progress, "phase 3: %d x %d delivered, %.2f s\n", picture->width, picture->height,
               Seconds(phase3));

  bool written = false;
  // The service's compressed copy is used only when OUT's format is the one it was made in: TIFF
  // when colourMode is 3, JPEG otherwise.
  if (options.compress) {
    const auto format = vidoractl::FormatForPath(options.path);
    const auto copy = CompressedCopy();
    const vidoractl::FileFormat compressedFormat =
        options.colourMode == 3 ? vidoractl::FileFormat::kTiff : vidoractl::FileFormat::kJpeg;
    if (!copy.empty() && format == compressedFormat) {
      // Written to OUT.part and renamed, so OUT is replaced only by a complete file; a failed
      // write or close removes the part file instead.
      std::FILE* file = std::fopen((options.path + ".part").c_str(), "wb");
      written = file != nullptr && std::fwrite(copy.data(), 1, copy.size(), file) == copy.size();
      if (file != nullptr && std::fclose(file) != 0) written = false;
      if (written) {
        written = std::rename((options.path + ".part").c_str(), options.path.c_str()) == 0;
      } else {
        std::remove((options.path + ".part").c_str());
      }
    }
  }
  // Also reached when no compressed copy was written; colourMode 3 is passed as black and white,
  // with 90 as the further numeric argument.
  if (!written &&
      !vidoractl::WritePicture(options.path, *picture, options.colourMode == 3, 90, error)) {
    std::fprintf(stderr, "vidora-process: %s\n", error.c_str());
    return kExitFailed;
  }
  std::fprintf(progress, "%s: %d x %d, %.2f s\n", options.path.c_str(), picture->width,
               picture->height, Seconds(start));
  if (options.barcodes) {
    // The result text holds one byte a character, as the service stores it.
    const std::string text = config::WidenToUtf8(barcodeResult);
    // The lines are counted and printed, each indented, on the progress stream.
    const std::vector<std::string> lines = vidoractl::BarcodeLines(text);
    std::fprintf(progress, "%zu barcode%s found\n", lines.size(), lines.size() == 1 ? "" : "s");
    for (const std::string& line : lines) std::fprintf(progress, "  %s\n", line.c_str());
    // In JSON mode the record gains BarcodeResult, holding the parsed text, or null when the text
    // is not JSON, and main returns here so the plain record below is not printed as well.
    if (options.json) {
      auto record = nlohmann::ordered_json::parse(vidoractl::ResultJson(result));
      auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
      record["BarcodeResult"] = parsed.is_discarded() ? nlohmann::ordered_json(nullptr) : parsed;
      std::printf("%s\n", record.dump().c_str());
      return kExitOk;
    }
  }
  if (options.json) std::printf("%s\n", vidoractl::ResultJson(result).c_str());
  return kExitOk;
}
