// Turns a JSON text into the members of a flat parameter set, keeping what was read before an
// error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct ParsedMember {
  // kObject: a nested object, kept as the scalar text "object".
  enum class Kind { kScalar, kObject, kArray, kDropped };
  Kind kind = Kind::kScalar;
  std::string text;                // kScalar, kObject
  std::vector<std::string> items;  // kArray
};

struct ParsedText {
  int32_t state = 0;  // kJsonOk, kJsonNotObject or kJsonNoMembers
  std::map<std::string, ParsedMember, std::less<>> members;
};

// `text` as the JSON parser can read it: a leading byte-order mark dropped and 8-bit
// bytes 0x80-0xFF widened to UTF-8 (into `storage`, which the result may point at).
std::string_view ParserInput(std::string_view text, std::string& storage);

// `text` must not be empty (the caller reports kJsonEmpty for it).
// Reentrant; never throws except std::bad_alloc.
ParsedText ParseFlatObject(std::string_view text);

// Scalar value texts for JSON numbers: "%.f" for integral values below 2^53
// in magnitude, "%.17g" otherwise, always with "." as decimal mark.
std::string FormatJsonNumber(double value);

}  // namespace config
