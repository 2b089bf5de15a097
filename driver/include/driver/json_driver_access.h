// The driver side of the JSON commands and information: the driver context and the current
// camera behind the JSON layer's narrow interface.
#pragma once

#include <memory>

#include "json/JsonDriverAccess.h"

namespace core {
class DriverContext;
}  // namespace core

namespace driver {

// Reads and writes `context` (shared, so it outlives every call); thread-safe.
std::unique_ptr<config::JsonDriverAccess> MakeJsonDriverAccess(
    std::shared_ptr<core::DriverContext> context);

}  // namespace driver
