// The encoder the publishers use for compressed sections.
#include "core/picture_encoder.h"

namespace core {

PictureEncoder SectionEncoder() { return {}; }

}  // namespace core
