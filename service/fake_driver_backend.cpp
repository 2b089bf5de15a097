// The service program's driver while the camera driver core is not built in.
#include "driver_backend.h"
#include "service/fake_driver.h"

namespace service {

std::unique_ptr<DriverPort> CreateDriver() { return std::make_unique<FakeDriver>(); }
bool HasCameraDriver() { return false; }

}  // namespace service
