// JSON string literals as the service writes them in every text a client parses.
#pragma once

#include <string>
#include <string_view>

namespace config {

// Appends `text` as a JSON string literal: quotes, backslashes, control characters and DEL
// escaped (as picojson writes them, which clients of the barcode results compare byte for
// byte); bytes 0x80-0xFF are copied as they are.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace config
