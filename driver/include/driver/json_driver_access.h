// The driver side of the JSON commands and information: the driver state and the current
// camera behind the JSON layer's narrow interface.
#pragma once

#include <memory>

#include "json/JsonDriverAccess.h"

namespace driver {

// Reads and writes the process's driver state; thread-safe.
std::unique_ptr<config::JsonDriverAccess> MakeJsonDriverAccess();

}  // namespace driver
