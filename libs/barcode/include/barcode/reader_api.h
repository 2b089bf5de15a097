// The C interface of the barcode reader library (libvidora_barcode.so), which the barcode worker
// loads at run time: a grey picture in, one callback per code found.
#pragma once

#include <stdint.h>

extern "C" {

// One code as the reader found it. Position values are the code's bounding box in the pixels
// of the picture handed in; `text` is UTF-8 and `raw` the code's raw bytes, both valid only
// during the callback.
struct VidoraBarcodeFound {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
  int32_t type;  // type value of the barcode type table
  float figure;  // the code's orientation in degrees
  const char* text;
  int32_t textLength;
  const uint8_t* raw;
  int32_t rawLength;
};

typedef void (*VidoraBarcodeSink)(void* user, const struct VidoraBarcodeFound* found);

// Runs one pass of the reading (passes count from 0; each looks in another way: other code
// kinds, parts, smaller or contrast-stretched copies of the picture) for the codes of the given
// types (a sum of type values; 0 = every type the reader knows) in an 8-bit grey picture. A
// code may be found again by a later pass. `foundTypes` sums the types the earlier passes of
// this reading found: the costly passes that search copies at in-between sizes look only for
// the others. Returns the number of codes handed to `sink`, kVidoraBarcodeNoSuchPass when
// `pass` is past the last one, or -1 when the arguments are unusable.
typedef int32_t (*VidoraBarcodeReadPassFn)(const uint8_t* pixels, int32_t width, int32_t height,
                                           int32_t stride, int32_t types, int32_t foundTypes,
                                           int32_t pass, VidoraBarcodeSink sink, void* user);
enum { kVidoraBarcodeNoSuchPass = -2 };
// The sum of the type values the reader can read.
typedef int32_t (*VidoraBarcodeReadableTypesFn)(void);
// Encodes `text` as a code of one type value (QRCode, DataMatrix, Code128, EAN13, ...) into a
// module matrix without quiet zone, one byte a module (1 dark, 0 light), rows of `*width`.
// Returns 0, -1 for a type or text that cannot be written, or the needed byte count when
// `capacity` is too small (nothing written then).
typedef int32_t (*VidoraBarcodeWriteFn)(int32_t type, const char* text, uint8_t* modules,
                                        int32_t capacity, int32_t* width, int32_t* height);
}

namespace barcode {
inline constexpr const char* kReaderLibrary = "libvidora_barcode.so";
inline constexpr const char* kReadPassSymbol = "VidoraBarcodeReadPass";
inline constexpr const char* kReadableTypesSymbol = "VidoraBarcodeReadableTypes";
inline constexpr const char* kWriteSymbol = "VidoraBarcodeWrite";
}  // namespace barcode
