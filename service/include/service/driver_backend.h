// The driver the service program runs on.
#pragma once

#include <memory>

#include "service/DriverPort.h"

namespace service {

// The driver core on a driver context of its own, with the service backend.
std::unique_ptr<DriverPort> CreateDriver();

}  // namespace service
