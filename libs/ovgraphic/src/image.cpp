// Image objects: creation over owned or wrapped buffers, queries, resize, grey range and
// conversion, debug pictures.
#include <filesystem>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "handle_table.h"
#include "image_object.h"
#include "ovgraphic/ovgraphic.h"

namespace ovgraphic {
namespace {

// Built on first call and shared by every entry point below, so a handle made by any function can
// be found by all the others.
HandleTable<ImageObject>& Images() {
  static HandleTable<ImageObject> table;
  return table;
}

// Decides whether a layout and bit depth go together. Grey and Bayer need 8 bits and BGR needs 24;
// the open layout takes 8, 16, 24 or 32. Any other layout gives false, which create reports as
// kOVGErrorFormat.
bool LayoutFits(int layout, int bitsPerPixel) {
  switch (layout) {
    case kOVGLayoutGray:
    case kOVGLayoutBayer:
      return bitsPerPixel == 8;
    case kOVGLayoutBGR:
      return bitsPerPixel == 24;
    case kOVGLayoutAny:
      return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
    default:
      return false;
  }
}

}  // namespace

// Handles count up from a fixed starting value. If the counter ever wraps to zero, that value is
// skipped, so zero is not handed out from here.
uint32_t NextHandle() {
  static std::atomic<uint32_t> next{0x4F560001u};
  uint32_t handle = next.fetch_add(1);
  if (handle == 0) handle = next.fetch_add(1);
  return handle;
}

std::shared_ptr<ImageObject> FindImage(uint32_t handle) { return Images().Get(handle); }

// The result shares the image's pixels when the image has one channel; every other case returns a
// new matrix. A 16-bit image (two byte channels) keeps only the first byte of each pixel.
cv::Mat GrayOf(const ImageObject& image) {
  cv::Mat view = image.View();
  cv::Mat gray;
  if (image.layout == kOVGLayoutBayer) {
    cv::cvtColor(view, gray, cv::COLOR_BayerGB2GRAY);
  } else if (image.Channels() == 3) {
    cv::cvtColor(view, gray, cv::COLOR_BGR2GRAY);
  } else if (image.Channels() == 4) {
    cv::cvtColor(view, gray, cv::COLOR_BGRA2GRAY);
  } else if (image.Channels() == 1) {
    gray = view;
  } else {
    cv::extractChannel(view, gray, 0);
  }
  return gray;
}

// Images with one or two channels go through GrayOf and have their grey copied into all three
// channels. Only a three-channel view comes back without a copy.
cv::Mat ColorOf(const ImageObject& image) {
  cv::Mat view = image.View();
  cv::Mat color;
  if (image.layout == kOVGLayoutBayer) {
    cv::cvtColor(view, color, cv::COLOR_BayerGB2BGR);
  } else if (image.Channels() == 3) {
    color = view;
  } else if (image.Channels() == 4) {
    cv::cvtColor(view, color, cv::COLOR_BGRA2BGR);
  } else {
    cv::cvtColor(GrayOf(image), color, cv::COLOR_GRAY2BGR);
  }
  return color;
}

// The error from creating the folder is ignored on purpose. A folder that could not be made shows
// up as imwrite returning false or throwing, and both cases give false.
bool WritePng(const std::string& folder, const std::string& name, const cv::Mat& picture) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  try {
    return cv::imwrite((std::filesystem::path(folder) / name).string(), picture);
  } catch (const cv::Exception&) {
    return false;
  }
}

}  // namespace ovgraphic

using ovgraphic::FindImage;
using ovgraphic::Guarded;
using ovgraphic::ImageObject;

extern "C" {

// The 1 to 65535 limits on width and height let the uint16 getters return the size unchanged. Row
// bytes come from whole bytes per pixel; for example, width 640 at 24 bits gives 1920. A line
// stride of 0 means rows are packed at exactly that width.
int OVGraphicImageCreate(OVGHandle* image, int width, int height, int lineStride, int bitsPerPixel,
                         int layout, void* buffer, const char* debugFolder) {
  return Guarded([&]() -> int {
    if (image == nullptr || width < 1 || width > 65535 || height < 1 || height > 65535)
      return kOVGErrorArgument;
    if (!ovgraphic::LayoutFits(layout, bitsPerPixel)) return kOVGErrorFormat;
    const int rowBytes = width * (bitsPerPixel / 8);
    if (lineStride != 0 && lineStride < rowBytes) return kOVGErrorArgument;
    auto object = std::make_shared<ImageObject>();
    object->width = width;
    object->height = height;
    object->bitsPerPixel = bitsPerPixel;
    object->layout = layout;
    object->stride = lineStride == 0 ? rowBytes : lineStride;
    // A wrapped buffer is only pointed at, so the caller must keep it alive for as long as the
    // handle exists. Without a buffer, the object gets a zero-filled block of stride × height
    // bytes.
    if (buffer != nullptr) {
      object->data = static_cast<uint8_t*>(buffer);
    } else {
      object->owned.assign(static_cast<size_t>(object->stride) * height, 0);
      object->data = object->owned.data();
    }
    if (debugFolder != nullptr) object->debugFolder = debugFolder;
    *image = ovgraphic::Images().Add(std::move(object));
    return kOVGOk;
  });
}

// Returns kOVGErrorHandle when the table has no such handle, for example on a second free of the
// same handle.
int OVGraphicImageFree(OVGHandle image) {
  return ovgraphic::Images().Remove(image) ? kOVGOk : kOVGErrorHandle;
}

int OVGraphicImageGetWidth(OVGHandle image, std::uint16_t* width) {
  auto object = FindImage(image);
  if (!object) return kOVGErrorHandle;
  if (width == nullptr) return kOVGErrorArgument;
  *width = static_cast<std::uint16_t>(object->width);
  return kOVGOk;
}

int OVGraphicImageGetHeight(OVGHandle image, std::uint16_t* height) {
  auto object = FindImage(image);
  if (!object) return kOVGErrorHandle;
  if (height == nullptr) return kOVGErrorArgument;
  *height = static_cast<std::uint16_t>(object->height);
  return kOVGOk;
}

int OVGraphicImageGetLineStride(OVGHandle image, int* lineStride) {
  auto object = FindImage(image);
  if (!object) return kOVGErrorHandle;
  if (lineStride == nullptr) return kOVGErrorArgument;
  *lineStride = object->stride;
  return kOVGOk;
}

int OVGraphicImageGetBuffer(OVGHandle image, std::uint8_t** buffer) {
  auto object = FindImage(image);
  if (!object) return kOVGErrorHandle;
  if (buffer == nullptr) return kOVGErrorArgument;
  *buffer = object->data;
  return kOVGOk;
}

int OVGraphicImageGetBitPerPixel(OVGHandle image, int* bitsPerPixel) {
  auto object = FindImage(image);
  if (!object) return kOVGErrorHandle;
  if (bitsPerPixel == nullptr) return kOVGErrorArgument;
  *bitsPerPixel = object->bitsPerPixel;
  return kOVGOk;
}

int OVGraphicImageGetPixelLayout(OVGHandle image, int* layout) {
  auto object = FindImage(image);
  if (!object) return kOVGErrorHandle;
  if (layout == nullptr) return kOVGErrorArgument;
  *layout = object->layout;
  return kOVGOk;
}

// The destination must have one or three channels and must not be Bayer. The source is first made
// grey or BGR to match it. Area interpolation is used when either side shrinks: 1280x960 to
// 640x960 takes the area path even though the height stays the same.
int OVGraphicImageResize(OVGHandle source, OVGHandle destination) {
  return Guarded([&]() -> int {
    auto from = FindImage(source);
    auto to = FindImage(destination);
    if (!from || !to) return kOVGErrorHandle;
    const int toChannels = to->Channels();
    if (toChannels != 1 && toChannels != 3) return kOVGErrorFormat;
    if (to->layout == kOVGLayoutBayer) return kOVGErrorFormat;
    cv::Mat input = toChannels == 1 ? ovgraphic::GrayOf(*from) : ovgraphic::ColorOf(*from);
    cv::Mat output = to->View();
    const bool shrinking = to->width < from->width || to->height < from->height;
    cv::Mat scaled;
    cv::resize(input, scaled, output.size(), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    // Copying into the header keeps the destination's own buffer and line stride instead of
    // letting resize allocate a new one.
    scaled.copyTo(output);
    return kOVGOk;
  });
}

// The range is measured on the grey picture, so a Bayer image is demosaiced first, and a 16-bit
// image counts only its first byte.
int OVGraphicImageGetMinMax(OVGHandle image, int* minimum, int* maximum) {
  return Guarded([&]() -> int {
    auto object = FindImage(image);
    if (!object) return kOVGErrorHandle;
    if (minimum == nullptr || maximum == nullptr) return kOVGErrorArgument;
    double low = 0;
    double high = 0;
    cv::minMaxLoc(ovgraphic::GrayOf(*object), &low, &high);
    *minimum = static_cast<int>(low);
    *maximum = static_cast<int>(high);
    return kOVGOk;
  });
}

int OVGraphicImageColor2Gray(OVGHandle source, OVGHandle destination) {
  return Guarded([&]() -> int {
    auto from = FindImage(source);
    auto to = FindImage(destination);
    if (!from || !to) return kOVGErrorHandle;
    if (from->width != to->width || from->height != to->height) return kOVGErrorFormat;
    // The clone separates the grey picture from the source's pixels, so a destination sharing them
    // is never read while it is being written.
    cv::Mat gray = ovgraphic::GrayOf(*from).clone();
    cv::Mat output = to->View();
    if (to->Channels() == 1) {
      gray.copyTo(output);
    } else if (to->Channels() == 3) {
      cv::cvtColor(gray, output, cv::COLOR_GRAY2BGR);
    } else {
      return kOVGErrorFormat;
    }
    return kOVGOk;
  });
}

// With no debug folder this succeeds without writing anything. Mode 0 overwrites "number.png".
// Mode 1 takes the first free suffix: if 7_1.png and 7_2.png exist, number 7 is written to
// 7_3.png.
int OVGraphicImageWriteDebugBitmap(OVGHandle image, int number, int mode) {
  return Guarded([&]() -> int {
    auto object = FindImage(image);
    if (!object) return kOVGErrorHandle;
    if (mode != 0 && mode != 1) return kOVGErrorArgument;
    if (object->debugFolder.empty()) return kOVGOk;
    std::string name = std::to_string(number) + ".png";
    if (mode == 1) {
      for (int n = 1;; ++n) {
        name = std::to_string(number) + "_" + std::to_string(n) + ".png";
        if (!std::filesystem::exists(std::filesystem::path(object->debugFolder) / name)) break;
      }
    }
    cv::Mat picture = object->View();
    // Two- and four-channel images are saved as BGR through ColorOf, so a fourth channel is not
    // written.
    if (object->Channels() == 2 || object->Channels() == 4) picture = ovgraphic::ColorOf(*object);
    return ovgraphic::WritePng(object->debugFolder, name, picture) ? kOVGOk : kOVGErrorIo;
  });
}

}  // extern "C"
