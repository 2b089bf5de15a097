// The host's message boxes on standard error and in the system log.
#include "service/message_box.h"

#include <cstdio>
#include <string>

#include "platform/debug.h"
#include "service/bus_names.h"

namespace service {

void MessageBox(std::string_view text, bool captioned) {
  const std::string line =
      captioned ? std::string(kServiceName) + ": " + std::string(text) : std::string(text);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  platform::SystemLog(platform::LogSeverity::kError, line);
}

}  // namespace service
