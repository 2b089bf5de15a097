// The driver the service program runs on.
#pragma once

#include <memory>

#include "service/driver_port.h"

namespace service {

std::unique_ptr<DriverPort> CreateDriver();
// False while the program is built without the camera driver core.
bool HasCameraDriver();

}  // namespace service
