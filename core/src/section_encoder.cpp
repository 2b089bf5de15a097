// The encoder the publishers use for compressed sections: JPEG for colour and gray, G4 TIFF for
// black and white.
#include "core/picture_encoder.h"

#include "core/image_encoding.h"
#include "platform/log.h"

namespace core {

PictureEncoder SectionEncoder() {
  return [](const PictureView& picture, int kind, int quality) -> std::vector<std::uint8_t> {
    EncoderImage image;
    image.data = picture.data;
    image.width = picture.width;
    image.height = picture.height;
    image.channels = picture.channels;
    image.stride = picture.stride;
    MemoryStream stream;
    const EncodeResult result = EncodeCompressed(image, kind, quality, stream);
    if (result != EncodeResult::kOk) {
      VLOG(Driver, Warning) << "picture of kind " << kind << " not encoded ("
                            << static_cast<int>(result) << ")";
      return {};
    }
    const auto bytes = stream.Bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
}

}  // namespace core
