// The host's message boxes: there is no desktop, so they go to standard error
// and to the system log, captioned with the service name.
#pragma once

#include <string_view>

namespace service {

// With `captioned` false the text stands alone, as a box without a caption does.
void MessageBox(std::string_view text, bool captioned = true);

}  // namespace service
